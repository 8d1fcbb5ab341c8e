// Drives a record-parsing loop over arbitrary bytes, from a string and from a stream, using
// every parse operation. Any out-of-bounds access, leak or broken invariant is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parse.h"

namespace {

void check(bool ok) {
    // A trap stops the run even in a build with NDEBUG defined, where an assert would vanish.
    if (!ok) __builtin_trap();
}

// Reads items until the closing rec tag or until get_tag returns nonzero. The result of
// parse_start is not looked at, so the loop also runs on input that has no rec tag.
void parse_record(MIOFILE& mf) {
    XML_PARSER xp(&mf);
    xp.parse_start("rec");
    char attr[32] = "";
    char small[16];
    // The reset of attr sits in the loop's increment so that every continue below passes through
    // it and no item shows the attributes of the one before.
    for (int items = 0; !xp.get_tag(attr, sizeof attr); items++, attr[0] = 0) {
        check(strlen(xp.parsed_tag) <= XML_PARSER_TAG_KEEP);
        check(strlen(attr) < sizeof attr);
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/rec")) break;
        std::string s;
        int i = 0;
        long l = 0;
        unsigned long ul = 0;
        unsigned long long ull = 0;
        double d = 0;
        bool b = false;
        if (xp.parse_str("s", small, sizeof small)) {
            check(strlen(small) < sizeof small);
            continue;
        }
        if (xp.parse_string("t", s)) continue;
        if (xp.parse_int("i", i)) continue;
        if (xp.parse_long("l", l)) continue;
        if (xp.parse_ulong("u", ul)) continue;
        if (xp.parse_ulonglong("q", ull)) continue;
        if (xp.parse_double("d", d)) continue;
        if (xp.parse_bool("b", b)) continue;
        if (!strcmp(xp.parsed_tag, "c")) {
            xp.copy_element(s);
            continue;
        }
        // Only tags that no branch above took get here, and of those the ones at positions 3, 10,
        // 17 and so on.
        if (items % 7 == 3) {
            // Tiny buffers reach the overflow paths of every scanner.
            char tiny[10];
            char tiny_attr[3] = "";
            int kind = xp.get_aux(tiny, sizeof tiny, tiny_attr, sizeof tiny_attr);
            // The range test relies on XML_PARSE_EOF being the lowest result code and
            // XML_PARSE_OVERFLOW the highest.
            check(kind >= XML_PARSE_EOF && kind <= XML_PARSE_OVERFLOW);
            check(strlen(tiny) < sizeof tiny && strlen(tiny_attr) < sizeof tiny_attr);
            continue;
        }
        xp.skip_unexpected(xp.parsed_tag, false, "fuzz");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE from_string;
    from_string.init_buf_read(text.c_str());
    parse_record(from_string);

    // The stream holds all size bytes, while the string pass above ends at the first NUL. Empty
    // input is opened with length 1, the string's own terminator, because fmemopen may refuse a
    // length of 0.
    FILE* f = fmemopen(const_cast<char*>(text.data()), size ? size : 1, "r");
    if (f) {
        MIOFILE from_stream;
        from_stream.init_file(f);
        parse_record(from_stream);
        fclose(f);
    }
    return 0;
}
