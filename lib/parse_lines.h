// Older functions that treat XML as plain text: search a string for a tag and take what
// follows, or copy whole elements line by line from a stream. Every "found" test is a plain
// substring search, so a search text that occurs inside a longer tag name matches it.
//
// Tags are passed either as a bare element name ("suspend_network") or as a search text
// with its bracket ("<soft_link>"); each function says which.
#pragma once

#include <cstdio>
#include <string>

#include "miofile.h"

// Text after the search text `tag` (with bracket): from the first '>' at or after the
// match to the next '<', cut to len - 1 characters, stripped and entity-decoded. False (out
// untouched) when the tag, the '>' or the '<' is missing.
bool parse_str(const char* buf, const char* tag, char* out, int len);
// The same, at most 1023 characters; s changes only on success.
bool parse_str(const char* buf, const char* tag, std::string& s);
// Flag element `name` (bare): "<name/>" or "<name />" give true; "<name>N" gives N != 0.
// False when name does not occur, when none of the forms occurs, or N is out of range.
bool parse_bool(const char* buf, const char* name, bool& b);
// The quoted value after the first occurrence of `attr` in buf, cut to len - 1 characters;
// empty when attr or a quote is missing.
void parse_attr(const char* buf, const char* attr, char* out, int len);

// Copies element `name` (bare) from in, whose start line has already been read, into a
// heap string "<name>\n" + the lines + "</name>\n" that the caller frees. 0,
// ERR_XML_PARSE at the end of input, ERR_MALLOC.
int dup_element(FILE* in, const char* name, char** pp);
// Appends s to the heap string p, enlarging it with realloc; ERR_MALLOC (p unchanged).
int strcatdup(char*& p, const char* s);

// Copies in to out in 1024-byte blocks; ERR_FWRITE on a short write.
int copy_stream(FILE* in, FILE* out);
// Collects the lines before the one containing end_tag into a heap string the caller frees.
// 0, or ERR_XML_PARSE at the end of input or when memory runs out.
int dup_element_contents(FILE* in, const char* end_tag, char** pp);
// Copies the lines before the one containing end_tag into p (len bytes). A line that does
// not fit the space left is left out, and the call then ends with ERR_XML_PARSE; so does
// the end of input.
int copy_element_contents(FILE* in, const char* end_tag, char* p, int len);
// Everything read before end_tag, into s. ERR_XML_PARSE at the end of input.
int copy_element_contents(FILE* in, const char* end_tag, std::string& s);
// As the stream version, but a line that does not fit ends the call with ERR_XML_PARSE.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, int len);
// The lines before the one containing end_tag, into s. At the end of input logs
// "copy_element_contents(): no end tag" and returns ERR_XML_PARSE.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& s);

// Replaces what lies between the end of the first `start` and the following `end` with
// `replacement`, keeping up to 4095 characters from `end` on. The caller guarantees room;
// nothing changes when either text is missing.
void replace_element_contents(char* buf, const char* start, const char* end,
                              const char* replacement);
// Removes the first `start` through the end of the following `end`; false (buf unchanged)
// when either is missing.
bool remove_element(char* buf, const char* start, const char* end);
// Replaces the first occurrence of pattern, keeping up to 4095 characters after it. The
// caller guarantees room. False when pattern does not occur.
bool str_replace(char* buf, const char* pattern, const char* replacement);
// The settings of venue `venue_name` when present, else the input without any venue blocks;
// at most len - 1 characters.
void extract_venue(const char* in, const char* venue_name, char* out, int len);
// The next line of the string at the cursor, without its newline, cut to len - 1
// characters; the cursor moves past the newline. Null when no newline is left.
char* sgets(char* buf, int len, char*& in);
// Skips the unrecognised element that starts on `line`, reading further lines from in when
// it is not complete there. 0, or ERR_XML_PARSE (no tag on the line, or no end tag).
// Overwrites the line's first '>' when it reads on.
int skip_unrecognized(char* line, MIOFILE& in);
