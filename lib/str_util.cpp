// String helpers: white space, substitution, splitting, command lines, file names.
#include "str_util.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// The C locale's white-space class, independent of the process locale and of the
// signedness of char (bytes 128-255 are never white space).
bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_control(char c) {
    // Where char is signed, bytes 128-255 are negative and would pass the test below 0x20; the
    // cast prevents that.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Removes every occurrence of pattern from s in place.
void remove_all(char* s, const char* pattern) {
    // The pattern must not be empty: strstr would then match at p every time and the loop would
    // never end.
    const size_t n = strlen(pattern);
    char* p = s;
    while ((p = strstr(p, pattern)) != nullptr)
        strcpy_overlap(p, p + n);
}

}  // namespace

void strip_whitespace(char* str) {
    char* start = str;
    while (is_white(*start))
        start++;
    if (start != str) strcpy_overlap(str, start);
    // The length is taken after the move to the front. A string of blanks only is already empty by
    // now, so n is 0 and the loop does not run.
    size_t n = strlen(str);
    while (n > 0 && is_white(str[n - 1]))
        n--;
    str[n] = 0;
}

void strip_whitespace(std::string& str) {
    size_t start = 0;
    while (start < str.size() && is_white(str[start]))
        start++;
    size_t end = str.size();
    // The bound end > start matters for a string of blanks only, where start has reached the end
    // and the result is empty.
    while (end > start && is_white(str[end - 1]))
        end--;
    str = str.substr(start, end - start);
}

// Copies forward one byte at a time, so overlap is fine as long as dst lies before src, a case
// strcpy leaves undefined. With dst inside the string after src, the terminator would be
// overwritten before it is read.
void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

// The check before each step asks for room for the target, a terminator and one byte more. With
// out_len 8 and a 3-byte target it stops at n = 4, even if the next step would copy a single byte.
// On overflow, out holds the terminated result so far.
int string_substitute(const char* haystack, char* out, size_t out_len, const char* needle,
                      const char* target) {
    if (out_len == 0) return ERR_BUFFER_OVERFLOW;
    const size_t needle_len = strlen(needle);
    const size_t target_len = strlen(target);
    size_t n = 0;
    const char* p = haystack;
    while (*p) {
        // The room rule holds for every step, whether it copies target or one byte.
        if (n + target_len + 1 >= out_len) {
            out[n] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // Only the haystack is scanned, so a needle inside the inserted target is not replaced
        // again. An empty needle matches nothing.
        if (needle_len > 0 && strncmp(p, needle, needle_len) == 0) {
            memcpy(out + n, target, target_len);
            n += target_len;
            p += needle_len;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = 0;
    return 0;
}

std::vector<std::string> split(const std::string& s, char delim) {
    std::vector<std::string> pieces;
    std::istringstream in(s);
    std::string piece;
    // Empty pieces between delimiters are kept, but a delimiter at the end adds none: "a,,b,"
    // gives "a", "" and "b". An empty string gives no pieces.
    while (std::getline(in, piece, delim))
        pieces.push_back(piece);
    return pieces;
}

// The arguments point into line, which is cut up in place, so line must outlive argv. The caller
// provides room in argv for every argument plus the closing null.
int parse_command_line(char* line, char** argv) {
    int argc = 0;
    char* p = line;
    while (*p) {
        if (is_white(*p)) {
            p++;
            continue;
        }
        // A quote counts only at the start of an argument: "b c" in quotes is one argument, while
        // x"y z" splits at the blank and keeps its quotes.
        if (*p == '"' || *p == '\'') {
            const char quote = *p++;
            argv[argc++] = p;
            while (*p && *p != quote)
                p++;
        } else {
            argv[argc++] = p;
            while (*p && !is_white(*p))
                p++;
        }
        // Overwrites the blank or closing quote that ended the argument. At the end of the line p
        // stays on the terminator so that the outer loop stops; an unclosed quote thus runs to the
        // end.
        if (*p) *p++ = 0;
    }
    argv[argc] = nullptr;
    return argc;
}

bool is_valid_filename(const char* name) {
    if (name[0] == '/') return false;
    // This is a substring test, so a name such as "a..b" is refused too.
    if (strstr(name, "..")) return false;
    for (const char* p = name; *p; p++) {
        if (is_control(*p)) return false;
    }
    return true;
}

std::string escape_control_characters(std::string_view text, bool keep_line_ends) {
    static const char hex[] = "0123456789abcdef";
    auto escaped_byte = [](std::string& out, unsigned char u) {
        out += "\\x";
        out += hex[u >> 4];
        out += hex[u & 0xf];
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        // Line feed, carriage return and tab are tested before is_control, which is true for them
        // as well and would give them the \x form.
        if (u == '\n' && keep_line_ends) {
            out += '\n';
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u == '\t') {
            out += "\\t";
        } else if (is_control(text[i])) {
            escaped_byte(out, u);
        } else if (u == 0xc2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            // A terminal takes U+0080 to U+009F (CSI among them) as commands, like ESC.
            escaped_byte(out, u);
            // Takes the second byte of the pair too, so c2 9b becomes \xc2\x9b. The mask 0xe0
            // admits 80 to 9f only; c2 a0 is copied unchanged.
            escaped_byte(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string one_line(std::string_view text) {
    // Line ends are dropped before escaping, since afterwards they would be ordinary text such as
    // \n.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return escape_control_characters(text);
}

void copy_truncated(char* dst, size_t len, const char* src, size_t n) {
    if (len == 0) return;
    if (n > len - 1) n = len - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Turns _("Hello") into Hello. The two marks are removed independently, so a closing mark goes
// even without its opening one.
void strip_translation(char* s) {
    remove_all(s, "_(\"");
    remove_all(s, "\")");
}

// The string must come from malloc, because it may be reallocated or freed here. The caller must
// go on with the returned pointer only.
char* lf_terminate(char* s) {
    const size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') return s;
    char* grown = static_cast<char*>(realloc(s, n + 2));
    if (!grown) {
        // A failed realloc leaves the old block allocated, so it is freed here and null means
        // nothing is left to release.
        free(s);
        return nullptr;
    }
    grown[n] = '\n';
    grown[n + 1] = 0;
    return grown;
}

void parse_serialnum(const char* in, char* nuvix_part, char* vbox_part, char* other_part,
                     size_t len) {
    if (len == 0) return;
    nuvix_part[0] = vbox_part[0] = other_part[0] = 0;
    const char* p = in;
    // Reading stops at the first character outside a bracketed group, or at a group that is not
    // closed.
    while (*p == '[') {
        const char* close = strchr(p, ']');
        if (!close) break;
        const std::string group(p, close + 1);
        if (group.find("NUVIX") != std::string::npos) {
            copy_truncated(nuvix_part, len, group.data(), group.size());
        } else if (group.find("vbox") != std::string::npos) {
            copy_truncated(vbox_part, len, group.data(), group.size());
        } else {
            // Other groups are appended, so [a][b] stays [a][b], while a later NUVIX or vbox group
            // replaces the earlier one. As used is at most len - 1, a full buffer just gets its
            // terminator rewritten.
            const size_t used = strlen(other_part);
            copy_truncated(other_part + used, len - used, group.data(), group.size());
        }
        p = close + 1;
    }
}
