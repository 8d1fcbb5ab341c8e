#include "driver_main.h"

#include <atomic>
#include <string>

#include "app_init_data.h"
#include "diagnostics.h"
#include "driver_signals.h"
#include "graphics_status.h"
#include "nuvix_api.h"
#include "nuvix_trickle.h"
#include "util.h"

namespace {

// The wrapper's diagnostics: standard error appended to the slot's stderr log, trace lines
// there too; the three low bits are only recorded (551 in all).
constexpr int WRAPPER_DIAGNOSTICS = DIAG_TRACE_TO_STDERR | DIAG_REDIRECT_STDERR | 0x7;
// The named flags give 544 and the low bits 7; a changed flag value stops the build here.
static_assert(WRAPPER_DIAGNOSTICS == 551);

}  // namespace

int NUVIX_DRIVER_RUNTIME::init() {
    // The lock first: a second kelpmoor in a live slot logs to its own standard error, not
    // into the log of the instance that owns the slot.
    if (int retval = nuvix_lock_slot()) return retval;
    int retval = nuvix_init_diagnostics(WRAPPER_DIAGNOSTICS);
    // The driver reports status and acts on the client's requests itself, once a pass: the
    // runtime reads the client's channels when the pass asks (read_client_messages) rather
    // than ten times a second, and never interrupts the main thread.
    NUVIX_OPTIONS options{};
    options.main_process = 1;
    options.watch_heartbeat = 1;
    options.obey_control_msgs = 1;
    options.read_messages_in_pass = 1;
    int init_retval = nuvix_init_options(&options);
    return retval ? retval : init_retval;
}

int NUVIX_DRIVER_RUNTIME::parse_init_data_file() { return nuvix_parse_init_data_file(); }

// Fills the caller's record once; later preference changes show in it only after another call.
int NUVIX_DRIVER_RUNTIME::get_init_data(APP_INIT_DATA& init_data) {
    return nuvix_get_init_data(init_data);
}

bool NUVIX_DRIVER_RUNTIME::is_standalone() { return nuvix_is_standalone() != 0; }

// Because init() sets read_messages_in_pass, a loop that leaves this call out would miss the
// client's requests.
void NUVIX_DRIVER_RUNTIME::read_client_messages() { nuvix_read_client_messages(); }

DRIVER_STATUS NUVIX_DRIVER_RUNTIME::status() {
    NUVIX_STATUS now;
    nuvix_get_status(&now);
    DRIVER_STATUS status;
    status.no_heartbeat = now.no_heartbeat;
    status.suspended = now.suspended;
    status.quit_request = now.quit_request;
    status.reread_app_info = now.reread_app_info;
    status.abort_request = now.abort_request;
    status.network_suspended = now.network_suspended;
    // Kept apart from quit_request, so the caller can tell a signal from the client's own quit and
    // name it in the log.
    status.quit_signal = driver_quit_signal();
    return status;
}

void NUVIX_DRIVER_RUNTIME::set_reread_app_info(bool value) {
    // Writes to the runtime's shared record, because a change to the copy that status() returns
    // would not reach it.
    std::atomic_ref<int>(nuvix_status.reread_app_info).store(value ? 1 : 0);
}

int NUVIX_DRIVER_RUNTIME::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                            double fraction_done) {
    return nuvix_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int NUVIX_DRIVER_RUNTIME::report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                                double fraction_done, int other_pid,
                                                double bytes_sent, double bytes_received) {
    return nuvix_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                       bytes_sent, bytes_received);
}

bool NUVIX_DRIVER_RUNTIME::time_to_checkpoint() { return nuvix_time_to_checkpoint() != 0; }

int NUVIX_DRIVER_RUNTIME::checkpoint_completed() { return nuvix_checkpoint_completed(); }

void NUVIX_DRIVER_RUNTIME::finish(int status) { nuvix_finish(status); }

void NUVIX_DRIVER_RUNTIME::finish_message(int status, const char* message, bool notice) {
    nuvix_finish_message(status, message, notice);
}

int NUVIX_DRIVER_RUNTIME::temporary_exit(int delay, const char* reason, bool notice) {
    return nuvix_temporary_exit(delay, reason, notice);
}

int NUVIX_DRIVER_RUNTIME::send_trickle_up(const char* variety, const char* text) {
    return nuvix_send_trickle_up(variety, text);
}

int NUVIX_DRIVER_RUNTIME::upload_file(const std::string& name) {
    return nuvix_upload_file(name);
}

int NUVIX_DRIVER_RUNTIME::upload_status(const std::string& name) {
    return nuvix_upload_status(name);
}

void NUVIX_DRIVER_RUNTIME::web_graphics_url(const char* url) { nuvix_web_graphics_url(url); }

void NUVIX_DRIVER_RUNTIME::remote_desktop_addr(const char* addr) {
    nuvix_remote_desktop_addr(addr);
}

int NUVIX_DRIVER_RUNTIME::write_graphics_status(double cpu_time, double elapsed_time,
                                                double fraction_done) {
    return nuvix_write_graphics_status(cpu_time, elapsed_time, fraction_done);
}

int NUVIX_DRIVER_RUNTIME::cycle_logs() { return diagnostics_cycle_logs(); }

double SYSTEM_CLOCK::now() { return dtime(); }

// The controller's waits arrive here too, through the hooks that wire_controller sets.
void SYSTEM_CLOCK::sleep(double seconds) { nuvix_sleep(seconds); }
