// Just enough JSON to read clientsim's report: objects, arrays, strings (with the escapes
// clientsim writes), numbers, true, false and null. A malformed document reads as null.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Recursive descent parser and the tree it builds, in one value type. parse() starts read() at
// position 0, and read() calls itself for each array item and object member, all of them advancing
// the same position through the text. A false result passes up through every level, so one bad
// element fails the whole parse. Lookups on the finished tree return references into it, or a
// shared null value when nothing matches, so chained lookups need no check at each step.
class JSON_VALUE {
public:
    enum KIND { null_value, boolean, number, string, array, object };

    static JSON_VALUE parse(const std::string& text) {
        size_t pos = 0;
        JSON_VALUE v;
        // A failed read can leave v partly filled, so a fresh null is returned in its place.
        if (!v.read(text, pos)) return JSON_VALUE();
        return v;
    }

    KIND kind() const { return kind_; }
    bool is_null() const { return kind_ == null_value; }
    double num() const { return number_; }
    bool boolean_value() const { return boolean_; }
    const std::string& str() const { return string_; }
    const std::vector<JSON_VALUE>& items() const { return items_; }
    // The member `key` of an object; null when there is none.
    const JSON_VALUE& operator[](const std::string& key) const {
        static const JSON_VALUE none;
        auto it = members_.find(key);
        return it == members_.end() ? none : it->second;
    }
    const JSON_VALUE& operator[](size_t i) const {
        static const JSON_VALUE none;
        return i < items_.size() ? items_[i] : none;
    }
    // Scalars and null have no members, so they give 0.
    size_t size() const { return kind_ == array ? items_.size() : members_.size(); }

private:
    static void skip_blanks(const std::string& t, size_t& p) {
        while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r')) ++p;
    }
    // Expects p on the opening quote and leaves it just past the closing one; the decoded text is
    // appended to out.
    static bool read_string(const std::string& t, size_t& p, std::string& out) {
        if (p >= t.size() || t[p] != '"') return false;
        ++p;
        while (p < t.size() && t[p] != '"') {
            char c = t[p++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= t.size()) return false;
            char e = t[p++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (p + 4 > t.size()) return false;
                long code = strtol(t.substr(p, 4).c_str(), nullptr, 16);
                p += 4;
                // clientsim escapes only control characters and writes U+FFFD for bad bytes.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else {
                    out += "\xef\xbf\xbd";
                }
                break;
            }
            // Covers the escapes that stand for themselves, such as \" and \\.
            default: out += e;
            }
        }
        // The loop also stops at the end of the text, which means the closing quote never came.
        if (p >= t.size()) return false;
        ++p;
        return true;
    }
    // Fills this value, which must be freshly constructed, and leaves p just past what it read.
    bool read(const std::string& t, size_t& p) {
        skip_blanks(t, p);
        if (p >= t.size()) return false;
        char c = t[p];
        if (c == '{') {
            kind_ = object;
            ++p;
            skip_blanks(t, p);
            // The empty object is settled here because the loop below insists on a key, which also
            // makes {"a":1,} fail after its comma.
            if (p < t.size() && t[p] == '}') return ++p, true;
            while (true) {
                skip_blanks(t, p);
                std::string key;
                if (!read_string(t, p, key)) return false;
                skip_blanks(t, p);
                if (p >= t.size() || t[p++] != ':') return false;
                JSON_VALUE v;
                if (!v.read(t, p)) return false;
                // A repeated key keeps its last value.
                members_[key] = std::move(v);
                skip_blanks(t, p);
                if (p >= t.size()) return false;
                if (t[p] == ',') {
                    ++p;
                    continue;
                }
                return t[p++] == '}';
            }
        }
        if (c == '[') {
            kind_ = array;
            ++p;
            skip_blanks(t, p);
            if (p < t.size() && t[p] == ']') return ++p, true;
            while (true) {
                JSON_VALUE v;
                if (!v.read(t, p)) return false;
                items_.push_back(std::move(v));
                skip_blanks(t, p);
                if (p >= t.size()) return false;
                if (t[p] == ',') {
                    ++p;
                    continue;
                }
                return t[p++] == ']';
            }
        }
        if (c == '"') {
            kind_ = string;
            return read_string(t, p, string_);
        }
        // compare() looks at no more than the word's length, so text that ends early just fails to
        // match.
        for (const char* word : {"true", "false", "null"}) {
            if (t.compare(p, strlen(word), word) == 0) {
                p += strlen(word);
                kind_ = word[0] == 'n' ? null_value : boolean;
                boolean_ = word[0] == 't';
                return true;
            }
        }
        char* end = nullptr;
        number_ = strtod(t.c_str() + p, &end);
        // strtod leaves end at its start when it finds no number; for 12.5 it moves end four
        // characters on.
        if (end == t.c_str() + p) return false;
        kind_ = number;
        p = static_cast<size_t>(end - t.c_str());
        return true;
    }

    // These defaults make a new value null, and accessors for a kind the value doesn't have return
    // them.
    KIND kind_ = null_value;
    bool boolean_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<JSON_VALUE> items_;
    std::map<std::string, JSON_VALUE> members_;
};
