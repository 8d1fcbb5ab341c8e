// A small streaming JSON writer: values are appended in order and commas placed between
// them; the caller keeps objects and arrays balanced.
#pragma once

#include <optional>
#include <string>
#include <vector>

class JSON_WRITER {
public:
    void begin_object(const char* key = nullptr);
    void end_object();
    void begin_array(const char* key = nullptr);
    void end_array();
    // One member (with a key, inside an object) or one element (key null, inside an array).
    void value(const char* key, const std::string& s);
    void value(const char* key, const char* s) { value(key, std::string(s)); }
    void value(const char* key, double d);
    void value(const char* key, int i);
    void value(const char* key, bool b);
    void null(const char* key);
    template <typename T>
    void value(const char* key, const std::optional<T>& v) {
        if (v) value(key, *v);
        else null(key);
    }
    const std::string& text() const { return out; }

private:
    void start_item(const char* key);
    std::string out;
    std::vector<bool> first;  // per open container: no item written yet
};

// s as a JSON string literal, quotes included; bytes that are not valid UTF-8 become
// U+FFFD so the report always parses.
std::string json_quote(const std::string& s);
