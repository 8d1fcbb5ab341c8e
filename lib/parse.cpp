#include "parse.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"
#include "util.h"

namespace {

// White space of the C locale (space, \t \n \v \f \r), for bytes 0-127 only.
inline bool is_blank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Scratch space of parse_string: string elements may be this long, less the NUL.
constexpr int string_element_size = 262144;
// Buffer for end tags and numeric values.
constexpr int value_size = 256;
// Window of copy_element: content and end tag together.
constexpr int copy_window = 1024;

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && !strcmp(tag + 1, name);
}

// "<name/>" (also "<name />", which scans to the same name).
bool is_empty_element_of(const char* tag, const char* name) {
    // A shorter tag ends the loop too, because its NUL differs from the next character of name.
    while (*name && *tag == *name) {
        tag++;
        name++;
    }
    // The whole name must match and the slash must be last: for "flag", the tag "flag/" passes,
    // while "flags/" and "flag" do not.
    return !*name && tag[0] == '/' && !tag[1];
}

// Records offer every tag to one field parser after another, so most comparisons fail:
// settle those on the first character without a call.
inline bool same_name(const char* tag, const char* name) {
    return tag[0] == name[0] && !strcmp(tag, name);
}

}  // namespace

// parsed_tag starts as an empty string, so comparing it before the first get_tag is defined.
XML_PARSER::XML_PARSER(MIOFILE* mf) : is_tag(false), miofile(mf) { parsed_tag[0] = 0; }

// Called with "<!--" consumed. Only dashes read here count towards the end, so "<!-->" does not
// close the comment; a full "-->" must follow.
int XML_PARSER::skip_comment() {
    int c1 = 0, c2 = 0;
    for (;;) {
        int c = next_char();
        if (!c) return XML_PARSE_EOF;
        if (c == '>' && c1 == '-' && c2 == '-') return XML_PARSE_COMMENT;
        c2 = c1;
        c1 = c;
    }
}

// The section's text overwrites the "![CDATA[" prefix. The end is looked for only at a
// stored '>', so a section too long for the buffer runs to the end of input.
int XML_PARSER::scan_cdata(char* buf, int len) {
    // The eight prefix characters and a NUL had to fit for the prefix to be recognized, so len is
    // at least 9 and cap is not negative. Stopping at cap also keeps the final buf[n] in bounds.
    int cap = len - 9;
    int n = 0;
    for (;;) {
        int c = next_char();
        if (!c) {
            buf[n] = 0;
            return XML_PARSE_EOF;
        }
        if (n >= cap) continue;
        buf[n++] = static_cast<char>(c);
        if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
            // Cuts off the stored "]]>": for "a]]>" n is 4 and the NUL goes to index 1, which
            // leaves "a".
            buf[n - 3] = 0;
            return XML_PARSE_CDATA;
        }
    }
}

// Called after '<' has been read; len >= 1.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_buf && attr_len < 1) attr_buf = nullptr;
    int n = 0, na = 0;
    bool seen_blank = false;
    // Terminates both buffers on the ordinary exits; the comment and CDATA exits below reset
    // attr_buf themselves.
    auto finish = [&](int kind) {
        buf[n] = 0;
        if (attr_buf) attr_buf[na] = 0;
        return kind;
    };
    for (int i = 0;; i++) {
        int c = next_char();
        if (!c) return finish(XML_PARSE_EOF);
        if (c == '>') return finish(XML_PARSE_TAG);
        if (is_blank(c)) {
            // The first blank only separates name from attributes and is dropped; later ones
            // belong to the attribute text. The tag "a b c" gives name "a" and attributes "b c".
            if (!seen_blank) {
                seen_blank = true;
            } else if (attr_buf && na < attr_len - 1) {
                attr_buf[na++] = static_cast<char>(c);
            }
        } else if (c == '/' || !seen_blank) {
            // A name that does not fit fails the item, with the rest of the tag still unread,
            // whereas attribute text that does not fit is cut silently.
            if (n >= len - 1) return finish(XML_PARSE_OVERFLOW);
            buf[n++] = static_cast<char>(c);
        } else if (attr_buf && na < attr_len - 1) {
            attr_buf[na++] = static_cast<char>(c);
        }
        // i counts characters read and n those stored, so the test holds only when the tag's first
        // three characters are exactly "!--", with no blank among them. The CDATA test below works
        // the same way.
        if (i == 2 && n == 3 && !memcmp(buf, "!--", 3)) {
            if (attr_buf) attr_buf[0] = 0;
            buf[0] = 0;
            return skip_comment();
        }
        if (i == 7 && n == 8 && !memcmp(buf, "![CDATA[", 8)) {
            if (attr_buf) attr_buf[0] = 0;
            return scan_cdata(buf, len);
        }
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (!buf || len < 1) return XML_PARSE_OVERFLOW;
    for (;;) {
        int c;
        do {
            c = next_char();
        } while (c && is_blank(c));
        // The character just read is not a newline, so line is still the one on which the item
        // begins.
        item_line = line;
        if (!c) {
            buf[0] = 0;
            return XML_PARSE_EOF;
        }
        if (c == '<') {
            int kind = scan_tag(buf, len, attr_buf, attr_len);
            if (kind == XML_PARSE_COMMENT) continue;
            if (kind == XML_PARSE_TAG || kind == XML_PARSE_CDATA) strip_whitespace(buf);
            return kind;
        }
        // Character data, kept raw until the next '<', which the next call reads.
        int n = 0;
        for (;;) {
            // Checked before storing, so one byte stays free for the NUL; a buffer of 256 takes
            // 255 characters.
            if (n >= len - 1) {
                buf[n] = 0;
                return XML_PARSE_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
            c = next_char();
            // Text that runs into the end of input is reported as EOF, not as data, although buf
            // holds what was read.
            if (!c) {
                buf[n] = 0;
                return XML_PARSE_EOF;
            }
            if (c == '<') {
                // The '<' goes back so that the next call sees a whole tag. The line count stays
                // right because '<' is not a newline.
                miofile->_ungetc(c);
                buf[n] = 0;
                strip_whitespace(buf);
                return XML_PARSE_DATA;
            }
        }
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    int kind = get_aux(parsed_tag, sizeof parsed_tag, attr_buf, attr_len);
    // is_tag keeps its earlier value here, so callers must test the return value first.
    if (kind == XML_PARSE_EOF || kind == XML_PARSE_OVERFLOW) return true;
    is_tag = kind == XML_PARSE_TAG;
    // The cut happens after reading: an item of up to 4095 characters is consumed whole and then
    // shortened, and only a longer one ends the record.
    if (strlen(parsed_tag) > XML_PARSER_TAG_KEEP) parsed_tag[XML_PARSER_TAG_KEEP] = 0;
    return false;
}

int XML_PARSER::get_document_start(char* buf, int len) {
    int kind = get_aux(buf, len, nullptr, 0);
    if (kind == XML_PARSE_DATA && !strcmp(buf, "\xEF\xBB\xBF")) {
        kind = get_aux(buf, len, nullptr, 0);
    }
    if (kind == XML_PARSE_TAG && strstr(buf, "?xml")) kind = get_aux(buf, len, nullptr, 0);
    return kind;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[value_size];
    is_tag = get_document_start(buf, sizeof buf) == XML_PARSE_TAG;
    return is_tag && !strcmp(buf, name);
}

// Consumes the next item even when it is not the end tag. Comments before the end tag do no harm,
// since get_aux skips them, but further text does: "1<!-- x -->2" is refused at the "2".
bool XML_PARSER::end_tag_follows(const char* name) {
    char buf[value_size];
    int kind = get_aux(buf, sizeof buf, nullptr, 0);
    is_tag = kind == XML_PARSE_TAG;
    return is_tag && is_end_tag_of(buf, name);
}

// The text of the element whose start tag `name` is in parsed_tag: steps after the start
// tag, shared by parse_str and parse_string.
bool XML_PARSER::read_element_text(const char* name, char* buf, int len) {
    int kind = get_aux(buf, len, nullptr, 0);
    if (kind == XML_PARSE_TAG) {
        is_tag = true;
        if (!is_end_tag_of(buf, name)) return false;
        // buf holds the end tag's name at this point, so an empty element needs this reset.
        buf[0] = 0;
        return true;
    }
    if (kind != XML_PARSE_DATA && kind != XML_PARSE_CDATA) return false;
    if (!end_tag_follows(name)) return false;
    // Decoding comes after get_aux has stripped the text, so white space written as a reference,
    // such as "&#10;", survives at the ends. CDATA is literal and is not decoded.
    if (kind == XML_PARSE_DATA) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (!buf || len < 1) return false;
    // This form needs its own test, since "name/" does not equal "name". Nothing more is read, as
    // the element is already complete.
    if (is_empty_element_of(parsed_tag, name)) {
        buf[0] = 0;
        return true;
    }
    if (!same_name(parsed_tag, name)) return false;
    return read_element_text(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (is_empty_element_of(parsed_tag, name)) {
        s.clear();
        return true;
    }
    if (!same_name(parsed_tag, name)) return false;
    // Held on the heap because of its size, and only once the name has matched. A failed
    // allocation returns false without touching the stream or s.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[string_element_size]);
    if (!buf) return false;
    if (!read_element_text(name, buf.get(), string_element_size)) return false;
    s = buf.get();
    return true;
}

// Shared steps of the numeric readers; convert(text, value) supplies the type-specific part. On a
// failed conversion parsed_tag still names the element, so the caller's loop can go on to
// skip_unexpected and pass over the rest of it.
template <typename T, typename Convert>
bool XML_PARSER::parse_number(const char* name, T& x, Convert convert) {
    if (!same_name(parsed_tag, name)) return false;
    char buf[value_size];
    int kind = get_aux(buf, sizeof buf, nullptr, 0);
    if (kind == XML_PARSE_EOF || kind == XML_PARSE_OVERFLOW) return false;
    if (kind == XML_PARSE_TAG) {
        is_tag = true;
        if (!is_end_tag_of(buf, name)) return false;
        x = 0;
        return true;
    }
    is_tag = false;
    T value;
    // The strto... functions set errno on failure but do not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    if (!convert(buf, value)) return false;
    if (!end_tag_follows(name)) return false;
    // Stored only after the end tag is confirmed, so a malformed element leaves the caller's
    // default in place.
    x = value;
    return true;
}

// Each conversion succeeds only when errno stays clear and the whole text is consumed.
bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(name, x, [](const char* s, int& v) {
        char* end;
        long n = strtol(s, &end, 0);
        // Refused rather than silently truncated where long is wider than int.
        if (errno || *end || n < INT_MIN || n > INT_MAX) return false;
        v = static_cast<int>(n);
        return true;
    });
}

bool XML_PARSER::parse_long(const char* name, long& x) {
    return parse_number(name, x, [](const char* s, long& v) {
        char* end;
        v = strtol(s, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(name, x, [](const char* s, unsigned long& v) {
        char* end;
        v = strtoul(s, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(name, x, [](const char* s, unsigned long long& v) {
        char* end;
        v = strtoull(s, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(name, x, [](const char* s, double& v) {
        char* end;
        // strtod uses the decimal point of the current locale. Under one with a decimal comma,
        // "1.5" would stop at the '.' and be refused by the *end test.
        v = strtod(s, &end);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_empty_element_of(parsed_tag, name)) {
        b = true;
        return true;
    }
    if (!same_name(parsed_tag, name)) return false;
    char buf[value_size];
    int kind = get_aux(buf, sizeof buf, nullptr, 0);
    // Unlike the numeric readers, an end tag directly after the start tag is a failure here, and b
    // keeps its value.
    if (kind == XML_PARSE_TAG) {
        is_tag = true;
        return false;
    }
    if (kind == XML_PARSE_EOF || kind == XML_PARSE_OVERFLOW) return false;
    is_tag = false;
    char* end;
    long n = strtol(buf, &end, 0);
    if (*end) return false;
    if (!end_tag_follows(name)) return false;
    b = n != 0;
    return true;
}

// Nested elements are tracked on an explicit stack rather than by recursion, so deeply
// nested input cannot exhaust the call stack.
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        char stamp[LOG_STAMP_SIZE];
        fprintf(stderr, "%s Unrecognized XML tag '<%s>' in %s; skipping\n", log_stamp(stamp),
                tag, where);
    }
    if (strchr(tag, '/')) return;
    std::vector<std::string> open{tag};
    char buf[value_size];
    for (;;) {
        int c = next_char();
        if (!c) return;
        if (c != '<') continue;
        int kind = scan_tag(buf, sizeof buf, nullptr, 0);
        if (kind == XML_PARSE_EOF) return;
        if (kind != XML_PARSE_TAG) continue;
        if (is_end_tag_of(buf, open.back().c_str())) {
            open.pop_back();
            if (open.empty()) return;
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(parsed_tag);
    if (n > 0 && parsed_tag[n - 1] == '/') {
        out = std::string("<") + parsed_tag + ">";
        return 0;
    }
    if (strchr(parsed_tag, '/')) return ERR_XML_PARSE;
    // out is written before the content is read, so on failure it holds just the start tag.
    out = std::string("<") + parsed_tag + ">";
    std::string end_tag = std::string("</") + parsed_tag + ">";
    char window[copy_window];
    size_t w = 0;
    while (w < copy_window - 1) {
        int c = next_char();
        if (!c) return ERR_XML_PARSE;
        window[w++] = static_cast<char>(c);
        // The tail is compared after every character, so reading stops right behind the end tag.
        // Nested markup and entities are copied undecoded.
        if (w >= end_tag.size() &&
            !memcmp(window + w - end_tag.size(), end_tag.data(), end_tag.size())) {
            // For "ab</job>" w is 8 and the end tag has 6 characters, so the NUL goes to index 2
            // and leaves "ab".
            window[w - end_tag.size()] = 0;
            strip_whitespace(window);
            out += window;
            out += end_tag;
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

// Each input character may expand to at most 6 bytes ("&#255;"), so checking before each
// character that no more than len - 8 bytes are written keeps room for it and the NUL.
namespace {

template <typename Escape>
void escape_into(const char* in, char* out, int len, Escape escape) {
    if (!out || len < 1) return;
    char* p = out;
    for (; *in; in++) {
        // Testing before each character means a reference is written whole or not at all. With len
        // below 8 even the first character is refused and the output is empty.
        if (p - out > len - 8) break;
        // Goes through unsigned char so that a high byte is a number from 128 to 255 and not a
        // negative one where char is signed.
        p = escape(static_cast<unsigned char>(*in), p);
    }
    *p = 0;
}

char* numeric_reference(unsigned char c, char* p) {
    return p + snprintf(p, 8, "&#%d;", c);
}

}  // namespace

void xml_escape(const char* in, char* out, int len) {
    escape_into(in, out, len, [](unsigned char c, char* p) {
        if (c == '&') {
            memcpy(p, "&amp;", 5);
            return p + 5;
        }
        if (c == '<') {
            memcpy(p, "&lt;", 4);
            return p + 4;
        }
        // Must precede the test for control characters, which would otherwise drop tab, newline
        // and carriage return. A newline becomes "&#10;".
        if (c >= 128 || c == '\t' || c == '\n' || c == '\r') return numeric_reference(c, p);
        if (c < 32) return p;
        *p = static_cast<char>(c);
        return p + 1;
    });
}

// Leaves '&' and '<' alone, so it can be applied to text that already contains markup.
void non_ascii_escape(const char* in, char* out, int len) {
    escape_into(in, out, len, [](unsigned char c, char* p) {
        if (c >= 128) return numeric_reference(c, p);
        *p = static_cast<char>(c);
        return p + 1;
    });
}

// Works in place because each reference is longer than the character it yields, so out cannot
// overtake in. Output is not scanned again: "&amp;lt;" becomes "&lt;" and stays so.
void xml_unescape(char* s) {
    struct Entity {
        const char* text;
        size_t len;
        char c;
    };
    static const Entity entities[] = {
        {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
        {"&amp;", 5, '&'},
    };
    char* out = s;
    const char* in = s;
    // The next ';' at or after the read position, found at most once per stretch of text,
    // so a run of unterminated references stays linear.
    const char* semicolon = nullptr;
    bool no_semicolon = false;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const Entity& e : entities) {
            if (!strncmp(in, e.text, e.len)) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
            const char* d = in + 2;
            unsigned value = 0;
            // Masking at every digit keeps the low 8 bits without overflow, however many digits
            // there are: "&#321;" goes 3, 32, 65 and gives 'A'.
            for (; *d >= '0' && *d <= '9'; d++) value = (value * 10 + (*d - '0')) & 0xff;
            // A position found earlier is reused while it is not before d. If none is left,
            // reading resumes after the digits, so "&#65x" gives "Ax".
            if (!no_semicolon && (!semicolon || semicolon < d)) {
                semicolon = strchr(d, ';');
                if (!semicolon) no_semicolon = true;
            }
            *out++ = static_cast<char>(value);
            in = no_semicolon ? d : semicolon + 1;
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    std::unique_ptr<char[]> buf(new char[s.size() + 17]);
    memcpy(buf.get(), s.c_str(), s.size() + 1);
    xml_unescape(buf.get());
    s = buf.get();
}
