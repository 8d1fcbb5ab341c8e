// clientsim: plays the client's side of one slot. It prepares the slot, runs the program
// in it, talks to it through the shared-memory channels, plays a timed script, restarts
// it after temporary exits, and reports everything it saw.
//
// Exit status: 0 when the session ran (whatever the program did; see the report), 1 when
// the slot could not be prepared, 2 for a bad command line or script.
#include <csignal>
#include <cstdio>

#include "session.h"
#include "util.h"

namespace {

void on_stop_signal(int) { request_interrupt(); }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int read_script(CLIENT_SESSION& s) {
    if (s.opts.script_file.empty()) return 0;
    std::string text, error;
    if (read_file_string(s.opts.script_file.c_str(), text) != 0) {
        fprintf(stderr, "clientsim: cannot read script %s\n", s.opts.script_file.c_str());
        return 2;
    }
    if (parse_script(text, s.events, error) != 0) {
        fprintf(stderr, "clientsim: %s: %s\n", s.opts.script_file.c_str(), error.c_str());
        return 2;
    }
    return 0;
}

int setup(CLIENT_SESSION& s) {
    if (s.opts.client_pid && start_stand_in_client(s) != 0) {
        s.setup_error = "cannot start the stand-in client process";
        return 1;
    }
    if (prepare_slot(s) != 0 || build_init_data(s) != 0) return 1;
    if (write_init_data(s) != 0) {
        s.setup_error = "cannot write init_data.xml into " + s.slot;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLIENT_SESSION s;
    s.start_time = dtime();
    std::string error;
    const int parsed = parse_options(argc, argv, s.opts, error);
    if (parsed == 1) {
        fputs(clientsim_usage(), stdout);
        return 0;
    }
    if (parsed != 0) {
        fprintf(stderr, "clientsim: %s\n%s", error.c_str(), clientsim_usage());
        return 2;
    }
    if (const int retval = read_script(s)) return retval;
    s.heartbeats = s.opts.heartbeats;
    s.wss = s.opts.wss;
    s.max_wss = s.opts.max_wss;
    install_stop_handlers();

    const int failed = setup(s);
    if (failed) {
        end_stand_in_client(s);
        s.outcome = "setup failed";
        fprintf(stderr, "clientsim: %s\n", s.setup_error.c_str());
    } else {
        run_session(s);
    }
    if (write_report(s, s.opts.report_file) != 0) {
        fprintf(stderr, "clientsim: cannot write the report %s\n", s.opts.report_file.c_str());
    }
    if (!s.opts.quiet) print_summary(s, stdout);
    return failed;
}
