/*
 * Turns text from the XML parser into numbers and appends formatted text to fixed buffers, without
 * letting a bad value through. The parsing helpers work on a local copy first and store the result
 * only once it has been checked, so a caller's default survives malformed input.
 */
#include "record_io.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parse_uint(XML_PARSER& xp, const char* tag, unsigned int& value) {
    unsigned long long wide = 0;
    if (!xp.parse_ulonglong(tag, wide)) return false;
    if (wide > UINT_MAX) return false;
    value = static_cast<unsigned int>(wide);
    return true;
}

bool parse_int_triple(XML_PARSER& xp, const char* tag, int value[3]) {
    char buf[256];
    if (!xp.parse_str(tag, buf, sizeof(buf))) return false;
    int parsed[3];
    const char* p = buf;
    for (int& n : parsed) {
        char* end = nullptr;
        // strtol reports overflow only through errno and never resets it, so a stale error would
        // reject a good number.
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return true;
        n = static_cast<int>(v);
        p = end;
    }
    // Stored only after three good numbers: "1 2 x" changes nothing.
    for (int i = 0; i < 3; i++) value[i] = parsed[i];
    return true;
}

int whole_megabytes(double bytes) {
    double mb = std::trunc(bytes / 1048576.0);
    // Written as a negated comparison because NaN fails every ordering test; it lands here and
    // becomes 0.
    if (!(mb > INT_MIN)) return mb < 0 ? INT_MIN : 0;  // also NaN
    if (!(mb < INT_MAX)) return INT_MAX;
    return static_cast<int>(mb);
}

void append_format(char* buf, int len, const char* format, ...) {
    size_t used = strlen(buf);
    if (len <= 0 || used + 1 >= static_cast<size_t>(len)) return;
    va_list args;
    va_start(args, format);
    vsnprintf(buf + used, static_cast<size_t>(len) - used, format, args);
    va_end(args);
}

void skip_element(XML_PARSER& xp, const char* where) {
    xp.skip_unexpected(xp.parsed_tag, false, where);
}
