// The checkpoint file lies in the slot directory, where a crash, a full disk or another
// hand may have left anything. Any bytes must parse without a fault and give one of the
// reader's two results; a file the reader accepts must read the same when read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "vboxcheckpoint.h"

namespace {

int parse_text(const std::string& text, VBOX_CHECKPOINT& cp) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return cp.parse(xp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    VBOX_CHECKPOINT cp;
    int retval = parse_text(text, cp);
    if (retval != 0 && retval != ERR_XML_PARSE) abort();
    VBOX_CHECKPOINT again;
    if (parse_text(text, again) != retval) abort();
    if (memcmp(&cp, &again, sizeof cp)) abort();
    return 0;
}
