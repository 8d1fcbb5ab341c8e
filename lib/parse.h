// The pull parser with which every structured file of the system is read, and the entity
// escaping used by every writer and reader of those files.
//
// The parser is deliberately small: no namespaces, entity declarations, encodings or
// validation. It hands out a flat stream of items (tags and text); each record parses
// itself with a loop over that stream:
//
//     while (!xp.get_tag()) {
//         if (!xp.is_tag) continue;                       // stray text
//         if (!strcmp(xp.parsed_tag, "/record")) return check_required();
//         if (xp.parse_int("port", port)) continue;
//         ...
//         xp.skip_unexpected(xp.parsed_tag, verbose, "RECORD::parse");
//     }
//     return ERR_XML_PARSE;
//
// Every parse_... operation first compares parsed_tag with its name and returns false at
// once, consuming nothing, when it is not the element asked for.
#pragma once

#include <string>

#include "miofile.h"
#include "parse_lines.h"

// Item kinds returned by XML_PARSER::get_aux.
inline constexpr int XML_PARSE_COMMENT = 1;  // internal: get_aux never returns it
inline constexpr int XML_PARSE_EOF = 2;      // input ended (or a NUL byte) inside the item
inline constexpr int XML_PARSE_CDATA = 3;    // buffer holds the section's content
inline constexpr int XML_PARSE_TAG = 4;      // buffer holds the tag's name
inline constexpr int XML_PARSE_DATA = 5;     // buffer holds raw character data
inline constexpr int XML_PARSE_OVERFLOW = 6; // the item did not fit the buffer

// Longest tag name kept in parsed_tag by get_tag; longer items are cut.
inline constexpr int XML_PARSER_TAG_KEEP = 246;

// A tag's name is its text up to the first white space, plus every '/' anywhere in the tag:
// "</job>" is "/job", "<flag/>" and "<flag a="1"/>" are "flag/", "<?xml ...?>" is "?xml".
// Its attribute text is everything after the first white space except '/' characters.
class XML_PARSER {
public:
    char parsed_tag[4096];  // the item last read by get_tag: a tag name or a run of text
    bool is_tag;            // whether that item was a tag
    MIOFILE* miofile;       // the source; not owned
    // Where the reading is, for messages about a file that does not parse: the line of the
    // next character (counted from 1 where this parser started reading), and the line on
    // which the item last read by get_aux (and so by get_tag) began.
    int line = 1;
    int item_line = 1;

    // The source must be set up for reading and outlive the parser.
    explicit XML_PARSER(MIOFILE* mf);
    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;

    // Reads the next item into buf (len bytes; attribute text into attr_buf when not null)
    // and returns its kind. Comments between items are skipped; text is not decoded.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // Reads the next item into parsed_tag (cut to 246 characters) and sets is_tag. True when
    // the input ended or the item overflowed: the record cannot be read further.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // Reads a document's first item as get_aux does, past a UTF-8 byte-order mark (files
    // written on Windows start with one) and an XML declaration, each optional.
    int get_document_start(char* buf, int len);
    // Whether the document's first tag, after an optional byte-order mark and XML
    // declaration, is `name`.
    bool parse_start(const char* name);

    // Text element `name` into buf (len bytes), entities decoded (CDATA kept as is). On
    // false buf may hold the raw text read so far.
    bool parse_str(const char* name, char* buf, int len);
    // Text element `name` into s, up to 262143 characters; s changes only on success.
    bool parse_string(const char* name, std::string& s);
    // Integer elements: base 0 (decimal, 0x hexadecimal, leading 0 octal); the whole text
    // must convert and fit the type. <name></name> reads as 0; <name/> is refused. The
    // value changes only on success.
    bool parse_int(const char* name, int& x);
    bool parse_long(const char* name, long& x);
    bool parse_ulong(const char* name, unsigned long& x);
    bool parse_ulonglong(const char* name, unsigned long long& x);
    bool parse_double(const char* name, double& x);
    // Flag element: <name/> is true; <name>N</name> is N != 0; <name></name> is refused.
    bool parse_bool(const char* name, bool& b);

    // Skips the element whose start tag `tag` was just read (nested elements of the same
    // name balance); nothing to skip for an end or self-closing tag. When verbose, logs
    // the tag and `where` to stderr first.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // Copies the element whose start tag is in parsed_tag to out as text (attributes are
    // dropped, content stripped). Content and end tag must fit 1023 characters.
    // 0 or ERR_XML_PARSE.
    int copy_element(std::string& out);

private:
    int next_char() {
        int c = miofile ? miofile->_getc() : 0;
        if (c == '\n') line++;
        return c;
    }
    int scan_tag(char* buf, int len, char* attr_buf, int attr_len);
    int skip_comment();
    int scan_cdata(char* buf, int len);
    bool read_element_text(const char* name, char* buf, int len);
    bool end_tag_follows(const char* name);
    template <typename T, typename Convert>
    bool parse_number(const char* name, T& x, Convert convert);
};

// Escapes text for an XML element: & and < become entities; tab, newline, carriage return
// and bytes 128-255 become "&#N;"; other control characters are dropped. Stops before the
// output could exceed len bytes; the output is always NUL-terminated (when len > 0).
void xml_escape(const char* in, char* out, int len);
// Replaces only bytes 128-255 by "&#N;"; the same length rule.
void non_ascii_escape(const char* in, char* out, int len);
// Decodes &lt; &gt; &quot; &apos; &amp; and "&#N;" (low 8 bits) in place; anything else
// after & is kept as it is.
void xml_unescape(char* s);
void xml_unescape(std::string& s);
