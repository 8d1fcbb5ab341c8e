// The client writes the heartbeat and control channels with any text it likes. One timer
// tick over such a heartbeat and control message must keep the runtime's readings sound:
// working-set sizes finite, every request flag 0 or 1. The application here leaves every
// request to itself, so no message can end the process.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime_state.h"

using namespace nuvix_runtime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SHARED_CHANNELS channels;
    static APP_CLIENT_SHM holder;
    holder.shm = &channels;
    app_client_shm = &holder;
    options = NUVIX_OPTIONS{};
    options.watch_heartbeat = 1;
    options.obey_control_msgs = 1;
    holder.reset_msgs();
    // The client's health is not what is fuzzed here; keep it alive.
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;

    // The first half is the heartbeat, the rest the control message.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t half = size / 2;
    channels.heartbeat.send_msg(text.substr(0, half).c_str());
    channels.control_request.send_msg(text.c_str() + std::min(half, strlen(text.c_str())));

    timer_tick();

    NUVIX_STATUS s;
    nuvix_get_status(&s);
    if (!std::isfinite(s.wss) || !std::isfinite(s.max_wss)) abort();
    for (int flag : {s.suspended, s.quit_request, s.abort_request, s.reread_app_info,
                     s.network_suspended, s.no_heartbeat}) {
        if (flag != 0 && flag != 1) abort();
    }
    if (worker_thread_exit_flag) abort();
    return 0;
}
