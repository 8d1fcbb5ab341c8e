// What the client leaves for the application about trickle-downs and uploads: any text on
// the trickle_down channel, and any bytes in an upload status file. The input is the
// channel's text up to the first NUL byte and the status file's content after it. One
// timer tick reads the channel; the result found for the file must be what its first line
// says, and only when the text announced new results.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_ipc.h"
#include "error_numbers.h"
#include "fuzz_slot.h"
#include "nuvix_trickle.h"
#include "runtime_state.h"

using namespace nuvix_runtime;

namespace {

// Client channels in plain memory.
bool set_up() {
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = new SHARED_CHANNELS;
    app_client_shm->reset_msgs();
    handle_trickle_downs = true;
    return true;
}

// The status of a line as an independent reading gives it; false when it has none.
bool expected_status(const std::string& content, int& status) {
    std::string line = content.substr(0, content.find('\n'));
    line = line.substr(0, 255);
    line = line.substr(0, strlen(line.c_str()));
    const size_t at = line.find("<status>");
    if (at == std::string::npos) return false;
    const char* p = line.c_str() + at + strlen("<status>");
    char* end;
    errno = 0;
    const long v = strtol(p, &end, 0);
    if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
    status = static_cast<int>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    if (!ready) abort();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string message = input.substr(0, nul).substr(0, MSG_CHANNEL_MAX_TEXT);
    const std::string content = nul == std::string::npos ? "" : input.substr(nul + 1);
    FUZZ_SLOT slot;

    FILE* f = fopen("nuvix_ufs_fuzz", "wb");
    if (!f) abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    have_trickle_down = false;
    interrupt_count = 0;
    upload_file_status.clear();
    app_client_shm->shm->trickle_down.send_msg(message.c_str());

    timer_tick();
    if (app_client_shm->shm->trickle_down.has_msg()) abort();
    if (have_trickle_down != (message.find("<have_trickle_down/>") != std::string::npos)) abort();

    int status = 0;
    const bool announced = message.find("<upload_file_status/>") != std::string::npos;
    const bool readable = expected_status(content, status);
    const size_t entries = announced && readable ? 1 : 0;
    if (upload_file_status.size() != entries) abort();
    if (nuvix_upload_status("fuzz") != (entries ? status : ERR_NOT_FOUND)) abort();
    if (entries && upload_file_status[0].name != "fuzz") abort();
    return 0;
}
