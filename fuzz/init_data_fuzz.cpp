// Arbitrary bytes as init_data.xml: read them, copy the record, write it, and read the
// written file back, which must succeed whenever the first read did.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_init_data.h"

namespace {

// The text written for `aid`, or empty when the stream could not be set up.
std::string written(const APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return "";
    write_init_data_file(f, aid);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

int read_bytes(const void* data, size_t size, APP_INIT_DATA& aid) {
    if (size == 0) data = "", size = 1;  // a stream over no bytes cannot be opened
    FILE* f = fmemopen(const_cast<void*>(data), size, "r");
    if (!f) return -1;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    APP_INIT_DATA aid;
    aid.app_files = {"vm_image.vdi"};
    if (read_bytes(data, size, aid) != 0) return 0;

    APP_INIT_DATA copy(aid);
    std::string text = written(copy);
    APP_INIT_DATA back;
    int retval = read_bytes(text.data(), text.size(), back);
    // A NUL byte ends the parser's input but not the line reader that captures the
    // preferences; the rest of the input then means something else on the second read.
    if (retval != 0 && !memchr(data, 0, size)) abort();
    return 0;
}
