// Escaping and decoding: unescape(escape(s)) gives back s for any text (control characters
// that escaping drops aside), and every output stays inside its buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "parse.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool dropped_by_escape(unsigned char c) { return c < 32 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));
    int len = static_cast<int>(text.size() * 6 + 8);

    std::unique_ptr<char[]> out(new char[len]);
    xml_escape(text.c_str(), out.get(), len);
    std::string back = out.get();
    xml_unescape(back);
    std::string kept;
    for (char c : text) {
        if (!dropped_by_escape(static_cast<unsigned char>(c))) kept += c;
    }
    check(back == kept);

    non_ascii_escape(text.c_str(), out.get(), len);
    for (const char* p = out.get(); *p; p++) check(static_cast<unsigned char>(*p) < 128);

    // A short output buffer is cut, never overrun.
    int small = size ? data[0] % 40 : 1;
    std::unique_ptr<char[]> cut(new char[small + 1]);
    xml_escape(text.c_str(), cut.get(), small);
    if (small > 0) check(strlen(cut.get()) < static_cast<size_t>(small));
    non_ascii_escape(text.c_str(), cut.get(), small);
    if (small > 0) check(strlen(cut.get()) < static_cast<size_t>(small));

    // Decoding arbitrary text never grows it.
    std::string raw = text;
    xml_unescape(raw);
    check(raw.size() <= text.size());
    return 0;
}
