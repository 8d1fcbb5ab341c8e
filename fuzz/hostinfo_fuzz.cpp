// Arbitrary text as the host record of the init data: read it (also in the static-CPU-only
// mode), use every derived value and description, write it, and read the written text back,
// which must always succeed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "hostinfo.h"

namespace {

int read_host(HOST_INFO& host, const char* text, bool static_cpu_only) {
    MIOFILE mf;
    mf.init_buf_read(text);
    XML_PARSER xp(&mf);
    if (xp.get_tag()) return ERR_XML_PARSE;  // the record's start tag
    return host.parse(xp, static_cpu_only);
}

std::string write_host(const HOST_INFO& host, bool net, bool coprocs) {
    static std::vector<char> buf(1 << 20);  // allocated once: far more than a record needs
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    host.write(mf, net, coprocs);
    return buf.data();
}

void describe(const HOST_INFO& host) {
    char buf[2048];
    host.coprocs.summary_string(buf, sizeof(buf));
    host.coprocs.nvidia.description(buf, sizeof(buf));
    host.coprocs.ati.description(buf, sizeof(buf));
    host.coprocs.nvidia.opencl_prop.description(buf, sizeof(buf), "NVIDIA");
    for (int i = 0; i < host.opencl_cpu_prop_count; i++) {
        host.opencl_cpu_prop[i].description(buf, sizeof(buf));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    auto host = std::make_unique<HOST_INFO>();
    read_host(*host, text.c_str(), false);
    describe(*host);
    std::string written = write_host(*host, true, true);
    write_host(*host, false, false);

    auto back = std::make_unique<HOST_INFO>();
    if (read_host(*back, written.c_str(), false) != 0) __builtin_trap();
    describe(*back);

    auto cpu_only = std::make_unique<HOST_INFO>();
    read_host(*cpu_only, text.c_str(), true);
    return 0;
}
