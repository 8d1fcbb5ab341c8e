/*
 * Builds JSON text by appending to one string, guided by a stack of flags, one per open container,
 * that tell whether it is still empty. Values and opening brackets go through start_item, which
 * reads the top flag to place the comma, line break and two-space indent. Closing a container pops
 * its flag, so begin and end calls must pair up. Keys and strings pass through json_quote.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
    const unsigned char c = s[i];
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    }
    return n;
}

}  // namespace

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        const size_t n = utf8_length(s, i);
        // Only one byte is replaced, so reading resumes at the very next byte and a good character
        // after a bad one is kept.
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (n > 1) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        i++;
    }
    return out + "\"";
}

void JSON_WRITER::start_item(const char* key) {
    if (!first.empty()) {
        if (!first.back()) out += ",";
        first.back() = false;
        out += "\n" + std::string(2 * first.size(), ' ');
    }
    if (key) out += json_quote(key) + ": ";
}

void JSON_WRITER::begin_object(const char* key) {
    start_item(key);
    out += "{";
    first.push_back(true);
}

void JSON_WRITER::end_object() {
    // Read before the pop; an empty object then closes as {} on one line.
    const bool empty = first.back();
    first.pop_back();
    if (!empty) out += "\n" + std::string(2 * first.size(), ' ');
    out += "}";
    if (first.empty()) out += "\n";
}

void JSON_WRITER::begin_array(const char* key) {
    start_item(key);
    out += "[";
    first.push_back(true);
}

void JSON_WRITER::end_array() {
    const bool empty = first.back();
    first.pop_back();
    if (!empty) out += "\n" + std::string(2 * first.size(), ' ');
    out += "]";
}

void JSON_WRITER::value(const char* key, const std::string& s) {
    start_item(key);
    out += json_quote(s);
}

void JSON_WRITER::value(const char* key, double d) {
    start_item(key);
    // JSON has no NaN or infinity, so the %g text for them would not parse.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.15g", d);
    out += buf;
}

void JSON_WRITER::value(const char* key, int i) {
    start_item(key);
    out += std::to_string(i);
}

void JSON_WRITER::value(const char* key, bool b) {
    start_item(key);
    out += b ? "true" : "false";
}

void JSON_WRITER::null(const char* key) {
    start_item(key);
    out += "null";
}
