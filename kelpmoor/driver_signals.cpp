#include "driver_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>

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
// Every signal whose default action would end the process and that nothing in it raises by
// itself: someone asks the task to stop (the client, a person, the system at a limit or a
// power failure). The real-time signals the C library leaves to programs are quits too.
// The faults the program raises itself (SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV,
// SIGSYS) are the fatal ones of the diagnostics; SIGPIPE is reported and survived there.
constexpr QUIT_SIGNAL quit_signals[] = {
    {SIGTERM, "SIGTERM"},     {SIGINT, "SIGINT"},       {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"},     {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},     {SIGIO, "SIGIO"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// The real-time signals' numbers, where the system has them.
template <typename EACH>
void for_each_real_time_signal(EACH each) {
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) each(sig);
#else
    (void)each;
#endif
}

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
    struct sigaction action = {};
    action.sa_handler = record_quit_signal;
    sigemptyset(&action.sa_mask);
    // Whatever the main thread was doing goes on; the loop notices within its pass.
    action.sa_flags = SA_RESTART;
    for (const auto& s : quit_signals) sigaction(s.sig, &action, nullptr);
    for_each_real_time_signal([&action](int sig) { sigaction(sig, &action, nullptr); });
}

void driver_reset_quit_signals() {
    for (const auto& s : quit_signals) signal(s.sig, SIG_DFL);
    for_each_real_time_signal([](int sig) { signal(sig, SIG_DFL); });
}

int driver_quit_signal() { return quit_signal.load(); }

std::string driver_quit_signal_name(int sig) {
    for (const auto& s : quit_signals) {
        if (s.sig == sig) return s.name;
    }
#ifdef SIGRTMIN
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
#endif
    return "signal " + std::to_string(sig);
}

void driver_watch_client_endings() { nuvix_register_timer_callback(interrupt_on_client_ending); }
