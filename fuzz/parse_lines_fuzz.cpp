// Feeds the line-based XML functions. The input's first line is the tag or name searched
// for; the rest is the text searched, as a string and as a stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "parse.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

FILE* stream_of(const std::string& s) {
    return fmemopen(const_cast<char*>(s.data()), s.size() ? s.size() : 1, "r");
}

// Runs f with stderr sent to /dev/null: a missing end tag is logged on every other input.
template <typename F>
void quietly(F f) {
    static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved = dup(2);
    if (null_fd >= 0 && saved >= 0) dup2(null_fd, 2);
    f();
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    input.resize(strlen(input.c_str()));
    size_t nl = input.find('\n');
    std::string name = nl == std::string::npos ? input : input.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : input.substr(nl + 1);
    const char* buf = body.c_str();
    std::string tag = "<" + name + ">";
    std::string end_tag = "</" + name + ">";

    char out[24];
    std::string s;
    bool b;
    if (parse_str(buf, tag.c_str(), out, sizeof out)) check(strlen(out) < sizeof out);
    parse_str(buf, tag.c_str(), s);
    check(s.size() < 1024);
    parse_bool(buf, name.c_str(), b);
    parse_attr(buf, name.c_str(), out, sizeof out);
    check(strlen(out) < sizeof out);
    extract_venue(buf, name.c_str(), out, sizeof out);
    check(strlen(out) < sizeof out);

    std::string lines = body;
    char* cursor = lines.data();
    while (sgets(out, sizeof out, cursor)) check(strlen(out) < sizeof out);

    // The in-place edits, with the room their callers guarantee.
    size_t room = body.size() + name.size() + 4096 + 1;
    std::unique_ptr<char[]> edit_buf(new char[room]);
    auto edited = [&](auto edit) {
        memcpy(edit_buf.get(), buf, body.size() + 1);
        edit(edit_buf.get());
        check(strlen(edit_buf.get()) < room);
    };
    edited([&](char* e) { str_replace(e, tag.c_str(), name.c_str()); });
    edited([&](char* e) { remove_element(e, tag.c_str(), end_tag.c_str()); });
    edited([&](char* e) {
        replace_element_contents(e, tag.c_str(), end_tag.c_str(), name.c_str());
    });

    MIOFILE mf;
    char big[64];
    mf.init_buf_read(buf);
    copy_element_contents(mf, end_tag.c_str(), big, sizeof big);
    check(strlen(big) < sizeof big);
    mf.init_buf_read(buf);
    quietly([&] { copy_element_contents(mf, end_tag.c_str(), s); });
    mf.init_buf_read(buf);
    while (mf.fgets(big, sizeof big)) {
        std::string line = big;
        skip_unrecognized(line.data(), mf);
    }

    if (FILE* f = stream_of(body)) {
        char* p = nullptr;
        if (dup_element(f, name.c_str(), &p) == 0) free(p);
        fclose(f);
    }
    if (FILE* f = stream_of(body)) {
        copy_element_contents(f, end_tag.c_str(), big, sizeof big);
        check(strlen(big) < sizeof big);
        fclose(f);
    }
    if (FILE* f = stream_of(body)) {
        copy_element_contents(f, end_tag.c_str(), s);
        fclose(f);
    }
    // Its 4 MB starting buffer makes this one slow; try it on a few inputs only.
    if (size % 16 == 0) {
        if (FILE* f = stream_of(body)) {
            char* p = nullptr;
            if (dup_element_contents(f, end_tag.c_str(), &p) == 0) free(p);
            fclose(f);
        }
    }
    if (FILE* in = stream_of(body)) {
        if (FILE* sink = fopen("/dev/null", "w")) {
            copy_stream(in, sink);
            fclose(sink);
        }
        fclose(in);
    }
    return 0;
}
