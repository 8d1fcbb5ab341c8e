// Feeds arbitrary bytes to the global-preferences reader (with and without a host venue)
// and to the proxy reader; whatever the preferences reader accepts must be written in a
// form it reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "miofile.h"
#include "parse.h"
#include "prefs.h"
#include "proxy_info.h"

namespace {

int read_prefs(const char* text, const char* venue, GLOBAL_PREFS& prefs, GLOBAL_PREFS_MASK& mask) {
    MIOFILE mf;
    mf.init_buf_read(text);
    XML_PARSER xp(&mf);
    bool found_venue;
    return prefs.parse(xp, venue, found_venue, mask);
}

template <typename Writer>
std::string written(Writer write) {
    static char buf[1 << 17];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof buf);
    write(mf);
    return buf;
}

void check_reads_back(const std::string& xml) {
    GLOBAL_PREFS again;
    GLOBAL_PREFS_MASK mask;
    if (read_prefs(xml.c_str(), "", again, mask) != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser reads a NUL-terminated string; a NUL inside the input ends it early.
    std::string text(reinterpret_cast<const char*>(data), size);

    for (const char* venue : {"", "home"}) {
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        if (read_prefs(text.c_str(), venue, prefs, mask) == 0) {
            check_reads_back(written([&](MIOFILE& f) { prefs.write(f); }));
            std::string subset = written([&](MIOFILE& f) { prefs.write_subset(f, mask); });
            if (!subset.empty()) {
                check_reads_back(subset);
            }
        }
    }

    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    PROXY_INFO proxy;
    if (!xp.get_tag() && proxy.parse_config(xp) == 0) {
        (void)written([&](MIOFILE& f) { proxy.write(f); });
    }
    return 0;
}
