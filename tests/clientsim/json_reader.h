// A minimal JSON reader for the tests: written apart from clientsim's writer so a fault in
// the report's form shows up as a parse failure here.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Turns a text into a tree of JSON values by recursive descent. value() looks at the first
// character, picks the kind, and calls itself for elements and members, while one cursor moves
// forward through the text. Syntax errors found by the reader's own checks end the parse with an
// exception that names the position, so no partial tree is returned.
struct JSON {
    enum KIND { null_value, boolean, number, string, array, object } kind = null_value;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<JSON> items;
    // Sorted by key, so the order in the text is lost; a repeated key keeps its last value.
    std::map<std::string, JSON> members;

    bool is_null() const { return kind == null_value; }
    // Throws for a missing key and for a value that is no object, so a test can chain lookups
    // without checking each step.
    const JSON& operator[](const std::string& key) const {
        auto it = members.find(key);
        if (kind != object || it == members.end()) throw std::runtime_error("no member " + key);
        return it->second;
    }
    const JSON& operator[](size_t i) const {
        if (kind != array || i >= items.size()) throw std::runtime_error("no element");
        return items[i];
    }
    // Scalars have no members and give 0.
    size_t size() const { return kind == array ? items.size() : members.size(); }
};

class JSON_READER {
public:
    // Only a reference is kept, so the text must outlive the reader. The cursor is never reset:
    // use one reader per parse.
    explicit JSON_READER(const std::string& text) : t(text) {}
    JSON parse() {
        JSON v = value();
        space();
        // Without this check, "{} x" would pass as an empty object.
        if (i != t.size()) fail("text after the value");
        return v;
    }

private:
    const std::string& t;
    size_t i = 0;

    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(i));
    }
    void space() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) i++;
    }
    // Leading white space stays consumed even when the character doesn't match.
    bool take(char c) {
        space();
        if (i < t.size() && t[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }
    // A mismatch leaves the cursor in place, so value() can try the next word.
    bool word(const char* w) {
        const std::string s(w);
        if (t.compare(i, s.size(), s) != 0) return false;
        i += s.size();
        return true;
    }
    std::string string_literal() {
        expect('"');
        std::string out;
        while (i < t.size() && t[i] != '"') {
            // Unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and fail the
            // control character test.
            const unsigned char c = t[i++];
            if (c < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= t.size()) fail("cut escape");
            const char e = t[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // substr would quietly return fewer than four digits at the end of the text.
                if (i + 4 > t.size()) fail("cut \\u escape");
                const unsigned code = std::stoul(t.substr(i, 4), nullptr, 16);
                i += 4;
                // Encodes the code as UTF-8 in one, two or three bytes: 00e9 becomes c3 a9, and
                // 20ac becomes e2 82 ac.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xc0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                } else {
                    out += static_cast<char>(0xe0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (code & 0x3f));
                }
                break;
            }
            default: fail("bad escape");
            }
        }
        // The loop also stops at the end of the text; only a closing quote may be stepped over.
        if (i >= t.size()) fail("unterminated string");
        i++;
        return out;
    }
    JSON value() {
        space();
        JSON v;
        if (i >= t.size()) fail("no value");
        if (t[i] == '{') {
            i++;
            v.kind = JSON::object;
            // The empty object returns here because the loop demands a member after each comma,
            // which also rejects "{"a":1,}".
            if (take('}')) return v;
            do {
                space();
                const std::string key = string_literal();
                expect(':');
                v.members[key] = value();
            } while (take(','));
            expect('}');
        } else if (t[i] == '[') {
            i++;
            v.kind = JSON::array;
            if (take(']')) return v;
            do v.items.push_back(value());
            while (take(','));
            expect(']');
        } else if (t[i] == '"') {
            v.kind = JSON::string;
            v.s = string_literal();
        } else if (word("true")) {
            v.kind = JSON::boolean;
            v.b = true;
        } else if (word("false")) {
            v.kind = JSON::boolean;
        } else if (word("null")) {
        } else {
            char* end = nullptr;
            v.kind = JSON::number;
            v.n = strtod(t.c_str() + i, &end);
            // strtod leaves end at its start when it finds no number, as with the "]" in "[1,]".
            if (end == t.c_str() + i) fail("not a value");
            i = end - t.c_str();
        }
        return v;
    }
};
