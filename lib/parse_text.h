// Small text helpers shared by the parser and the line-based XML functions.
#pragma once

namespace parse_text {

// White space of the C locale (space, \t \n \v \f \r), for bytes 0-127 only.
inline bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing white space in place.
void strip_blanks(char* s);

}  // namespace parse_text
