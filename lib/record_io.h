// Small helpers shared by the host and coprocessor record readers and writers: value
// conversions that cannot overflow, bounded text copies, and skipping what a record does
// not know. Their elements are written with element_writer.h.
#pragma once

#include <cstddef>
#include <cstring>

#include "miofile.h"
#include "parse.h"
#include "str_util.h"

// Reads an unsigned element that must fit 32 bits; out of range counts as malformed and
// leaves value unchanged. Same contract as the parser's numeric operations.
bool parse_uint(XML_PARSER& xp, const char* tag, unsigned int& value);

// Reads an element holding three blank-separated ints ("%d %d %d"); anything else leaves
// value unchanged (the element is still consumed when its tag matched).
bool parse_int_triple(XML_PARSER& xp, const char* tag, int value[3]);

// Bytes as whole megabytes (divided by 1048576 and truncated), clamped to what an int holds
// so that absurd input cannot make the conversion undefined.
int whole_megabytes(double bytes);

// Copies src into the fixed-size text field dst, truncating; always NUL-terminated.
template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    copy_truncated(dst, N, src, strlen(src));
}

// Appends the formatted text to buf (size len, already NUL-terminated), truncating.
void append_format(char* buf, int len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Skips an element the reader does not know, nested content included.
void skip_element(XML_PARSER& xp, const char* where);
