#include "driver_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include "nuvix_api.h"
#include "nuvix_trickle.h"
#include "vbox_command.h"

namespace {

// Process-wide: the first terminating signal received, 0 before.
std::atomic<int> quit_signal{0};

struct QUIT_SIGNAL {
    int sig;
    const char* name;
};
constexpr QUIT_SIGNAL quit_signals[] = {
    {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},
    {SIGHUP, "SIGHUP"},
};

void record_quit_signal(int sig) {
    const int saved_errno = errno;
    int none = 0;
    quit_signal.compare_exchange_strong(none, sig);
    VBOX_COMMAND::interrupt();
    errno = saved_errno;
}

// Runs on the timer thread, once a second.
void interrupt_on_client_ending() {
    NUVIX_STATUS now;
    nuvix_get_status(&now);
    if (now.quit_request || now.abort_request || now.no_heartbeat) VBOX_COMMAND::interrupt();
}

}  // namespace

void driver_install_quit_signals() {
    for (const auto& s : quit_signals) {
        struct sigaction action = {};
        action.sa_handler = record_quit_signal;
        sigemptyset(&action.sa_mask);
        // Whatever the main thread was doing goes on; the loop notices within its pass.
        action.sa_flags = SA_RESTART;
        sigaction(s.sig, &action, nullptr);
    }
}

void driver_reset_quit_signals() {
    for (const auto& s : quit_signals) signal(s.sig, SIG_DFL);
}

int driver_quit_signal() { return quit_signal.load(); }

const char* driver_quit_signal_name(int sig) {
    for (const auto& s : quit_signals) {
        if (s.sig == sig) return s.name;
    }
    return "signal";
}

void driver_watch_client_endings() { nuvix_register_timer_callback(interrupt_on_client_ending); }
