// Readable names for the rows of parameterised tests: gtest prints a row with PrintTo, and
// the test list (and ctest) names each case by that text instead of its raw bytes.
#pragma once

#include <cstdio>
#include <string>

// `text` in double quotes with C escapes for line ends, tabs, quotes, backslashes and any
// byte that is not printable ASCII, so a file's content names a case on one line.
inline std::string quoted_text(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
