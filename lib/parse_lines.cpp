/*
 * Handles XML-like text by substring search over strings and lines, without building on the item
 * parser's stream. Some functions look values up in a NUL-terminated buffer, some edit such a
 * buffer in place, and others take an element's contents from a file. Those that read one element
 * expect its start tag to have been consumed, and on success leave the stream past the end tag.
 * Results handed out through a char** are heap memory that the caller must free. Nothing is kept
 * between calls.
 */
#include "parse_lines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "error_numbers.h"
#include "parse.h"
#include "str_util.h"

namespace {

// Lines are read in pieces of at most 255 characters.
constexpr int line_piece = 256;
// How much of a buffer's tail the in-place replacements keep.
constexpr size_t kept_tail = 4095;
// Starting capacity of dup_element_contents in bytes. It is held only during the call, since the
// result is a copy of the right size.
constexpr size_t dup_contents_start = 4000000;

// Copies at most len - 1 of the n bytes at p to out and NUL-terminates it.
void copy_cut(char* out, int len, const char* p, size_t n) {
    if (!out || len < 1) return;
    // With len 4 and n 10, three bytes are copied and the fourth is the NUL.
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = 0;
}

// Puts `replacement` at `at`, followed by up to 4095 characters of `tail`.
void splice(char* at, const char* tail, const char* replacement) {
    // The tail lies in the buffer that is about to be overwritten, so it is saved first. The
    // caller's buffer must have room for the replacement and the kept tail.
    size_t n = strnlen(tail, kept_tail);
    std::unique_ptr<char[]> kept(new char[n + 1]);
    memcpy(kept.get(), tail, n);
    kept[n] = 0;
    size_t r = strlen(replacement);
    memmove(at, replacement, r);
    memcpy(at + r, kept.get(), n + 1);
}

}  // namespace

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    // Going on to the next '>' passes over attributes and lets tag be given with or without its
    // brackets.
    p = strchr(p, '>');
    if (!p) return false;
    const char* q = strchr(p + 1, '<');
    if (!q) return false;
    if (!out || len < 1) return false;
    // The cut comes before decoding, so len limits the raw text: "&amp;" needs five characters of
    // room although it yields one.
    copy_cut(out, len, p + 1, static_cast<size_t>(q - (p + 1)));
    // Stripping before decoding keeps white space that was written as a reference.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& s) {
    // Limits the raw text to 1023 characters; longer text is cut, not refused.
    char text[1024];
    if (!parse_str(buf, tag, text, sizeof text)) return false;
    s = text;
    return true;
}

bool parse_bool(const char* buf, const char* name, bool& b) {
    // Settles the usual miss before any string is built.
    if (!strstr(buf, name)) return false;
    std::string empty = std::string("<") + name + "/>";
    std::string spaced = std::string("<") + name + " />";
    // The self-closing form is looked for in the whole buffer first, so it wins over a "<name>N"
    // form that is also present.
    if (strstr(buf, empty.c_str()) || strstr(buf, spaced.c_str())) {
        b = true;
        return true;
    }
    std::string start = std::string("<") + name + ">";
    const char* p = strstr(buf, start.c_str());
    if (!p) return false;
    errno = 0;
    // No end check is needed: conversion stops at the '<' of the end tag.
    long n = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    b = n != 0;
    return true;
}

void parse_attr(const char* buf, const char* attr, char* out, int len) {
    if (!out || len < 1) return;
    // A missing attribute and an empty one both give an empty string. Only double quotes delimit a
    // value, and entities in it are not decoded.
    out[0] = 0;
    const char* p = strstr(buf, attr);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    const char* q = strchr(p + 1, '"');
    if (!q) return;
    copy_cut(out, len, p + 1, static_cast<size_t>(q - (p + 1)));
}

int strcatdup(char*& p, const char* s) {
    size_t old = p ? strlen(p) : 0;
    size_t n = strlen(s);
    // A null p acts as an empty string, because realloc then allocates afresh. On failure the old
    // block stays valid in p and still belongs to the caller.
    char* np = static_cast<char*>(realloc(p, old + n + 1));
    if (!np) return ERR_MALLOC;
    memcpy(np + old, s, n + 1);
    p = np;
    return 0;
}

int dup_element(FILE* in, const char* name, char** pp) {
    std::string start = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">";
    char* s = strdup(start.c_str());
    if (!s) return ERR_MALLOC;
    char line[line_piece];
    while (fgets(line, sizeof line, in)) {
        // The line with the end tag is not copied; a plain end tag and newline take its place.
        if (strstr(line, end.c_str())) {
            if (strcatdup(s, (end + "\n").c_str())) {
                free(s);
                return ERR_MALLOC;
            }
            *pp = s;
            return 0;
        }
        if (strcatdup(s, line)) {
            free(s);
            return ERR_MALLOC;
        }
    }
    free(s);
    return ERR_XML_PARSE;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A short read ends the copy. For 2048 bytes that is a third read of 0 bytes, whose empty
        // write also passes the check above.
        if (n < sizeof buf) return 0;
    }
}

int dup_element_contents(FILE* in, const char* end_tag, char** pp) {
    size_t cap = dup_contents_start;
    size_t n = 0;
    char* buf = static_cast<char*>(malloc(cap));
    if (!buf) return ERR_XML_PARSE;
    buf[0] = 0;
    char line[line_piece];
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, end_tag)) {
            // Copies the text into a block of its own size and releases the large work buffer.
            char* out = strdup(buf);
            free(buf);
            if (!out) return ERR_XML_PARSE;
            *pp = out;
            return 0;
        }
        size_t k = strlen(line);
        // One doubling is always enough, as a piece adds at most 255 characters to a capacity in
        // the millions.
        if (n + k + 1 > cap) {
            char* nb = static_cast<char*>(realloc(buf, cap * 2));
            // buf is still valid after a failed realloc, and leaving the loop frees it below.
            if (!nb) break;
            buf = nb;
            cap *= 2;
        }
        memcpy(buf + n, line, k + 1);
        n += k;
    }
    free(buf);
    return ERR_XML_PARSE;
}

// Shared by both buffer versions: `strict` ends the call at the first line that does not
// fit instead of leaving it out.
template <typename ReadLine>
static int copy_lines_into(ReadLine read_line, const char* end_tag, char* p, int len,
                           bool strict) {
    if (!p || len < 1) return ERR_XML_PARSE;
    p[0] = 0;
    size_t used = 0;
    bool left_out = false;
    char line[line_piece];
    while (read_line(line, static_cast<int>(sizeof line))) {
        // A line left out earlier turns the result into an error, but only here, so the stream is
        // already past the element when the caller learns of it.
        if (strstr(line, end_tag)) return left_out ? ERR_XML_PARSE : 0;
        int n = static_cast<int>(strlen(line));
        // len is the room still left. With 10 bytes left, a line of 8 characters goes in and
        // leaves 2, while one of 9 is refused.
        if (n >= len - 1) {
            if (strict) return ERR_XML_PARSE;
            left_out = true;
            continue;
        }
        memcpy(p + used, line, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n);
        len -= n;
    }
    return ERR_XML_PARSE;
}

// A line that does not fit is skipped and later, shorter ones are still copied, so p can have gaps
// when an error is returned.
int copy_element_contents(FILE* in, const char* end_tag, char* p, int len) {
    return copy_lines_into([in](char* b, int n) { return fgets(b, n, in) != nullptr; },
                           end_tag, p, len, false);
}

// Stops at the first line that does not fit, leaving the rest of the element unread.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, int len) {
    return copy_lines_into([&in](char* b, int n) { return in.fgets(b, n) != nullptr; },
                           end_tag, p, len, true);
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& s) {
    size_t n = strlen(end_tag);
    std::string text;
    int c;
    while ((c = fgetc(in)) != EOF) {
        text += static_cast<char>(c);
        // Compares the tail after each character, so the end tag may share a line with content and
        // whatever follows it stays in the stream.
        if (text.size() >= n && !text.compare(text.size() - n, n, end_tag)) {
            text.resize(text.size() - n);
            s = std::move(text);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& s) {
    std::string text;
    char line[line_piece];
    while (in.fgets(line, sizeof line)) {
        // Works by line, unlike the FILE version: nothing from the piece that holds the end tag is
        // copied. s changes only on success.
        if (strstr(line, end_tag)) {
            s = std::move(text);
            return 0;
        }
        text += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

void replace_element_contents(char* buf, const char* start, const char* end,
                              const char* replacement) {
    char* p = strstr(buf, start);
    if (!p) return;
    // Both markers stay in the buffer: p moves past start, and q, where the kept tail begins,
    // points at end.
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    splice(p, q, replacement);
}

bool remove_element(char* buf, const char* start, const char* end) {
    char* p = strstr(buf, start);
    if (!p) return false;
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    q += strlen(end);
    // The ranges overlap, hence memmove; the + 1 carries the NUL along.
    memmove(p, q, strlen(q) + 1);
    return true;
}

// Replaces the first occurrence only. A caller that repeats the call until it returns false needs
// a replacement that does not contain the pattern.
bool str_replace(char* buf, const char* pattern, const char* replacement) {
    char* p = strstr(buf, pattern);
    if (!p) return false;
    splice(p, p + strlen(pattern), replacement);
    return true;
}

void extract_venue(const char* in, const char* venue_name, char* out, int len) {
    if (!out || len < 1) return;
    std::string start = std::string("<venue name=\"") + venue_name + "\">";
    const char* p = strstr(in, start.c_str());
    if (p) {
        p += start.size();
        const char* q = strstr(p, "</venue");
        // Without an end tag, everything up to the end of the input is taken.
        copy_cut(out, len, p, q ? static_cast<size_t>(q - p) : strlen(p));
        return;
    }
    // No such venue: the general settings are what lies outside every venue block.
    size_t room = static_cast<size_t>(len - 1);
    size_t n = 0;
    const char* s = in;
    while (*s && n < room) {
        // Copies the text before each venue block, then resumes behind it: "A<venue
        // ...>B</venue>C" gives "AC". An unclosed block drops all that follows it.
        const char* v = strstr(s, "<venue");
        size_t k = v ? static_cast<size_t>(v - s) : strlen(s);
        if (k > room - n) k = room - n;
        memcpy(out + n, s, k);
        n += k;
        if (!v) break;
        const char* e = strstr(v, "</venue>");
        if (!e) break;
        s = e + strlen("</venue>");
    }
    out[n] = 0;
}

char* sgets(char* buf, int len, char*& in) {
    // Without a further newline the result is null and in does not move, so a last unterminated
    // line remains there for the caller. An overlong line is cut in buf, yet in still passes all
    // of it.
    char* nl = strchr(in, '\n');
    if (!nl) return nullptr;
    copy_cut(buf, len, in, static_cast<size_t>(nl - in));
    in = nl + 1;
    return buf;
}

int skip_unrecognized(char* line, MIOFILE& in) {
    char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    // A second '<' is taken as the end tag on the same line, which leaves nothing to skip.
    if (strchr(p + 1, '<')) return 0;
    char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_PARSE;
    if (q[-1] == '/') return 0;
    *q = 0;
    // The caller's line has been cut at its '>', so p + 1 is the tag text alone: "<foo>" leads to
    // a search for "</foo>".
    std::string end_tag = std::string("</") + (p + 1) + ">";
    char buf[line_piece];
    while (in.fgets(buf, sizeof buf)) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}
