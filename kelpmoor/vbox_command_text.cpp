#include "vbox_command_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Inert between double quotes: nothing there expands or ends the quote.
bool holds_in_double_quotes(std::string_view v) {
    for (unsigned char c : v) {
        if (is_control(c) || strchr("\"$`\\!", c)) return false;
    }
    return true;
}

// A word the shell takes as it is, unquoted.
bool is_plain_word(std::string_view v) {
    if (v.empty()) return false;
    for (unsigned char c : v) {
        if (!isalnum(c) && !strchr("_@%+=:,./-", c)) return false;
    }
    return true;
}

}  // namespace

std::string shell_quoted(std::string_view value) {
    if (value.empty()) return "''";
    std::string word;
    bool in_quote = false;
    for (unsigned char c : value) {
        if (is_control(c)) {
            if (in_quote) word += '\'';
            in_quote = false;
            char octal[8];
            snprintf(octal, sizeof octal, "$'\\%03o'", c);
            word += octal;
            continue;
        }
        if (!in_quote) word += '\'';
        in_quote = true;
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += static_cast<char>(c);
        }
    }
    if (in_quote) word += '\'';
    return word;
}

std::string replay_line(const VBOX_COMMAND& command) {
    // text() is PREFIX and the arguments joined by blanks, the quoted ones in double quotes;
    // walking both together tells which arguments the template quotes.
    const std::string& text = command.text();
    std::string line = VBOX_COMMAND::PREFIX;
    size_t at = line.size();
    bool first = true;
    for (const std::string& arg : command.arguments()) {
        if (!first) {
            line += ' ';
            at++;
        }
        first = false;
        const bool quoted = text.compare(at, 1, "\"") == 0 &&
                            text.compare(at + 1, arg.size(), arg) == 0 &&
                            text.compare(at + 1 + arg.size(), 1, "\"") == 0;
        at += arg.size() + (quoted ? 2 : 0);
        if (quoted && holds_in_double_quotes(arg)) {
            line += '"' + arg + '"';
        } else if (!quoted && is_plain_word(arg)) {
            line += arg;
        } else {
            line += shell_quoted(arg);
        }
    }
    return line;
}
