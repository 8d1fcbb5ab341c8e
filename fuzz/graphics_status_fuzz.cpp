// Any bytes as graphics_status.xml: the reader must stay within its records, and whatever
// it read successfully must come back the same (to the six decimals written) when the
// status is written again and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_slot.h"
#include "graphics_status.h"
#include "runtime_state.h"

using nuvix_runtime::status_flag;

namespace {

// Comparing text accepts the rounding of the written form: 0.1234567 and 0.123457 both give
// "0.123457". It also lets a NaN match itself, which == would not. The longest double, about 317
// characters, fits the buffer.
std::string six_decimals(double x) {
    char buf[512];
    snprintf(buf, sizeof buf, "%f", x);
    return buf;
}

// The numbers have no initial values, so they may be used only after read() has returned 0.
struct READING {
    double updated, cpu, elapsed, fraction;
    NUVIX_STATUS status;
    int read() { return nuvix_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Must come before the fopen, which uses a relative name; its destructor restores the old
    // directory on every return.
    FUZZ_SLOT slot;
    FILE* f = fopen(GRAPHICS_STATUS_FILE, "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);

    READING first;
    if (first.read() != 0) return 0;
    // The writer is passed only the three numbers, so the flags have to reach it through the
    // global nuvix_status.
    status_flag(nuvix_status.no_heartbeat) = first.status.no_heartbeat;
    status_flag(nuvix_status.suspended) = first.status.suspended;
    status_flag(nuvix_status.quit_request) = first.status.quit_request;
    status_flag(nuvix_status.abort_request) = first.status.abort_request;
    status_flag(nuvix_status.network_suspended) = first.status.network_suspended;
    if (nuvix_write_graphics_status(first.cpu, first.elapsed, first.fraction) != 0) abort();

    READING again;
    // The input may be refused on the first read, but the writer's own output may not.
    if (again.read() != 0) abort();
    if (six_decimals(again.cpu) != six_decimals(first.cpu)) abort();
    if (six_decimals(again.elapsed) != six_decimals(first.elapsed)) abort();
    if (six_decimals(again.fraction) != six_decimals(first.fraction)) abort();
    const NUVIX_STATUS& a = first.status;
    const NUVIX_STATUS& b = again.status;
    // The last three fields must be zero after reading back, whatever the first read gave. The
    // updated time is not compared, as the writer is never given it.
    if (a.no_heartbeat != b.no_heartbeat || a.suspended != b.suspended ||
        a.quit_request != b.quit_request || a.abort_request != b.abort_request ||
        a.network_suspended != b.network_suspended || b.reread_app_info || b.wss || b.max_wss) {
        abort();
    }
    return 0;
}
