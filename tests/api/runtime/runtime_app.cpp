// A small application linked against the runtime, driven by a script on its command line,
// so that tests can watch the runtime from outside: exit statuses, slot files, channels.
//
//   runtime_app [flag=value ...] step ...
//
// Flags are the NUVIX_OPTIONS fields (main_process=1 ...). Steps run in order:
//   init                 nuvix_init_options with the flags
//   init_default         nuvix_init
//   report               appends one line of observations to "app_report" in the slot
//   sleep:S              sleeps S seconds
//   spin:S               keeps the main thread busy for S seconds, counting in "app_ticks"
//   count:N              the same for N counts 0.05 s apart, so time spent stopped does not
//                        use up the work
//   wait:FIELD:S         waits up to S seconds for a nuvix_status field to become non-zero
//                        (reports "seen FIELD" or exits with 3)
//   wait_checkpoint:S    waits up to S seconds for nuvix_time_to_checkpoint to say 1
//   time_to_checkpoint   nuvix_time_to_checkpoint, its result reported
//   checkpoint_done      nuvix_checkpoint_completed
//   begin_cs, end_cs     critical sections
//   min_cp:N             nuvix_set_min_checkpoint_period
//   fraction:X           nuvix_fraction_done
//   status:CPU:CP:FD     nuvix_report_app_status, its result reported
//   reread               nuvix_parse_init_data_file
//   finish:N             nuvix_finish
//   finish_msg:N:TEXT:NOTICE    nuvix_finish_message
//   temp_exit:D:TEXT:NOTICE     nuvix_temporary_exit (TEXT "-" for none); reports a failure
//   wait_clear:FIELD:S   the same for the field to become 0
//   watch:N              reports each of N changes of `suspended` with the time it was seen
//   flag:NAME            sets one of the runtime's notice flags (handle_trickle_downs,
//                        have_new_trickle_up, have_new_upload_file, want_network,
//                        awaiting_network), as the trickle and network calls do
//   web_graphics_url:URL nuvix_web_graphics_url (URL the rest of the step, colons and all)
//   remote_desktop_addr:ADDR    nuvix_remote_desktop_addr, likewise
//   announcements        reports the announcements waiting to be sent
//   trickle_up:VARIETY:TEXT     nuvix_send_trickle_up (TEXT the rest, may be empty), reported
//   receive_trickle_down nuvix_receive_trickle_down, reported; a file found is read (first
//                        line) and removed, as an application does
//   wait_trickle_down:S  the same every 0.05 s until a file is found (at most S seconds)
//   touch:NAME           creates the file NAME in the slot
//   cut:NAME:BYTES       cuts the file NAME to its first BYTES bytes
//   disk_full:BYTES      no file can grow past BYTES from now on (a full disk)
//   upload:NAME          nuvix_upload_file, reported
//   upload_status:NAME   nuvix_upload_status, reported
//   need_network, network_done, network_usage:SENT:RECEIVED    the network calls
//   network_poll         nuvix_network_poll, reported
//   wait_network:S       polls nuvix_network_poll until it says 0 (at most S seconds)
//   timer_callback       registers a callback that counts its calls
//   callback_count       reports that count
//   graphics_write:CPU:ELAPSED:FD  nuvix_write_graphics_status, reported
//   graphics_read        nuvix_parse_graphics_status into values preset to -1 and 7, reported
//   wait_upload:NAME:S   waits up to S seconds for an upload result for NAME, reports it
//   no_fork              becomes user and group 65534 with a process limit of 0, so that
//                        fork fails (reports "no_fork 0", or exits with 5 when refused)
//   passes:S             an application's loop for S seconds: each pass (one a second)
//                        starts with nuvix_read_client_messages and reports "pass T" (the
//                        time it started) with the requests it then sees
//   itimer               reports the interval timer and whether SIGALRM has a handler
//   exit:N               nuvix_exit(N)
// Every observation goes to "app_report"; standard error belongs to the runtime's log.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics_status.h"
#include "nuvix_api.h"
#include "nuvix_trickle.h"
#include "runtime_state.h"
#include "util.h"

namespace {

// Replaced whole, so a reader never sees a count half written.
void count_tick(long ticks) {
    FILE* f = fopen("app_ticks.new", "w");
    if (!f) return;
    fprintf(f, "%ld\n", ticks);
    fclose(f);
    rename("app_ticks.new", "app_ticks");
}

void report_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void report_line(const char* format, ...) {
    FILE* f = fopen("app_report", "a");
    if (!f) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

void report_state() {
    using namespace nuvix_runtime;
    NUVIX_STATUS s;
    nuvix_get_status(&s);
    report_line(
        "state standalone=%d countdown=%d ready=%d suspended=%d quit=%d abort=%d "
        "no_heartbeat=%d reread=%d network_suspended=%d wss=%g max_wss=%g cs=%d "
        "elapsed=%.1f fraction=%g suspend_request=%d awaiting_network=%d",
        nuvix_is_standalone(), time_until_checkpoint.load(), ready_to_checkpoint.load() ? 1 : 0,
        s.suspended, s.quit_request, s.abort_request, s.no_heartbeat, s.reread_app_info,
        s.network_suspended, s.wss, s.max_wss, in_critical_section.load(), nuvix_elapsed_time(),
        nuvix_get_fraction_done(),
        [] {
            std::lock_guard<std::mutex> lock(mutex);
            return suspend_request ? 1 : 0;
        }(),
        awaiting_network.load() ? 1 : 0);
}

int status_field(const std::string& name) {
    NUVIX_STATUS s;
    nuvix_get_status(&s);
    if (name == "suspended") return s.suspended;
    if (name == "quit_request") return s.quit_request;
    if (name == "abort_request") return s.abort_request;
    if (name == "no_heartbeat") return s.no_heartbeat;
    if (name == "reread_app_info") return s.reread_app_info;
    if (name == "network_suspended") return s.network_suspended;
    return -1;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t colon = s.find(':', start);
        parts.push_back(s.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

std::atomic<int> callback_calls{0};

void count_callback() {
    callback_calls++;
}

// One nuvix_receive_trickle_down; a file found is read and removed. Whether one was found.
bool receive_trickle_down(const char* suffix) {
    char name[256] = "";
    const int found = nuvix_receive_trickle_down(name, sizeof name);
    if (!found) {
        report_line("trickle_down 0%s", suffix);
        return false;
    }
    char line[256] = "";
    if (FILE* f = fopen(name, "r")) {
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
    }
    line[strcspn(line, "\n")] = 0;
    remove(name);
    report_line("trickle_down 1 %s: %s%s", name, line, suffix);
    return true;
}

void report_graphics_status() {
    double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
    NUVIX_STATUS s{7, 7, 7, 7, 7, 7.0, 7.0, 7};
    const int retval = nuvix_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &s);
    report_line(
        "graphics_read %d updated=%f cpu=%f elapsed=%f fraction=%f no_heartbeat=%d "
        "suspended=%d quit=%d abort=%d network_suspended=%d reread=%d wss=%g max_wss=%g",
        retval, updated, cpu, elapsed, fraction, s.no_heartbeat, s.suspended, s.quit_request,
        s.abort_request, s.network_suspended, s.reread_app_info, s.wss, s.max_wss);
}

void set_flag(NUVIX_OPTIONS& o, const std::string& name, int value) {
    if (name == "main_process") o.main_process = value;
    if (name == "watch_heartbeat") o.watch_heartbeat = value;
    if (name == "obey_control_msgs") o.obey_control_msgs = value;
    if (name == "report_status") o.report_status = value;
    if (name == "act_directly") o.act_directly = value;
    if (name == "fork_worker") o.fork_worker = value;
    if (name == "manage_descendants") o.manage_descendants = value;
    if (name == "read_messages_in_pass") o.read_messages_in_pass = value;
}

}  // namespace

int main(int argc, char** argv) {
    NUVIX_OPTIONS options{};
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            set_flag(options, arg.substr(0, eq), atoi(arg.c_str() + eq + 1));
            continue;
        }
        const std::vector<std::string> step = split(arg);
        const std::string& op = step[0];
        auto number = [&](size_t k) { return k < step.size() ? atof(step[k].c_str()) : 0.0; };
        // Step parts k and on, joined again by their colons.
        auto rest = [&](size_t k) {
            std::string joined;
            for (size_t j = k; j < step.size(); j++)
                joined += (j > k ? ":" : "") + step[j];
            return joined;
        };
        auto text = [&](size_t k) -> const char* {
            return k < step.size() && step[k] != "-" ? step[k].c_str() : nullptr;
        };
        if (op == "init" || op == "init_default") {
            // In parallel mode only the worker returns, so the pid is taken afterwards.
            const int retval = op == "init" ? nuvix_init_options(&options) : nuvix_init();
            report_line("init %d pid=%d", retval, getpid());
        } else if (op == "report") {
            report_state();
        } else if (op == "sleep") {
            nuvix_sleep(number(1));
        } else if (op == "spin") {
            const double end = dtime() + number(1);
            long ticks = 0;
            while (dtime() < end) {
                count_tick(++ticks);
                nuvix_sleep(0.05);
            }
        } else if (op == "count") {
            for (long ticks = 1; ticks <= static_cast<long>(number(1)); ticks++) {
                count_tick(ticks);
                nuvix_sleep(0.05);
            }
        } else if (op == "wait") {
            const double start = dtime();
            while (!status_field(step[1])) {
                if (dtime() - start > number(2)) {
                    report_line("timeout %s", step[1].c_str());
                    return 3;
                }
                nuvix_sleep(0.01);
            }
            report_line("seen %s after %.2f", step[1].c_str(), dtime() - start);
        } else if (op == "wait_clear") {
            const double start = dtime();
            while (status_field(step[1])) {
                if (dtime() - start > number(2)) {
                    report_line("timeout clear %s", step[1].c_str());
                    return 3;
                }
                nuvix_sleep(0.01);
            }
            report_line("cleared %s after %.2f", step[1].c_str(), dtime() - start);
        } else if (op == "watch") {
            int last = status_field("suspended");
            for (int n = static_cast<int>(number(1)); n > 0;) {
                const int now = status_field("suspended");
                if (now != last) {
                    report_line("change %d %.6f", now, dtime());
                    last = now;
                    n--;
                }
                usleep(500);
            }
        } else if (op == "wait_checkpoint") {
            const double start = dtime();
            int calls = 0;
            while (!nuvix_time_to_checkpoint()) {
                calls++;
                if (dtime() - start > number(1)) {
                    report_line("timeout checkpoint");
                    return 3;
                }
                nuvix_sleep(0.05);
            }
            report_line("checkpoint after %.2f refused=%d", dtime() - start, calls);
        } else if (op == "time_to_checkpoint") {
            report_line("time_to_checkpoint %d", nuvix_time_to_checkpoint());
        } else if (op == "checkpoint_done") {
            report_line("checkpoint_done %d", nuvix_checkpoint_completed());
        } else if (op == "begin_cs") {
            nuvix_begin_critical_section();
        } else if (op == "end_cs") {
            nuvix_end_critical_section();
        } else if (op == "min_cp") {
            nuvix_set_min_checkpoint_period(static_cast<int>(number(1)));
        } else if (op == "fraction") {
            nuvix_fraction_done(number(1));
        } else if (op == "status") {
            report_line("status %d", nuvix_report_app_status(number(1), number(2), number(3)));
        } else if (op == "reread") {
            report_line("reread %d", nuvix_parse_init_data_file());
        } else if (op == "finish") {
            nuvix_finish(static_cast<int>(number(1)));
        } else if (op == "finish_msg") {
            nuvix_finish_message(static_cast<int>(number(1)), text(2), number(3) != 0);
        } else if (op == "temp_exit") {
            report_line("temp_exit %d",
                        nuvix_temporary_exit(static_cast<int>(number(1)), text(2), number(3) != 0));
        } else if (op == "flag") {
            using namespace nuvix_runtime;
            for (auto [name, flag] : {std::pair{"handle_trickle_downs", &handle_trickle_downs},
                                      std::pair{"have_new_trickle_up", &have_new_trickle_up},
                                      std::pair{"have_new_upload_file", &have_new_upload_file},
                                      std::pair{"want_network", &want_network},
                                      std::pair{"awaiting_network", &awaiting_network}}) {
                if (step[1] == name) *flag = true;
            }
        } else if (op == "web_graphics_url") {
            nuvix_web_graphics_url(rest(1).c_str());
        } else if (op == "remote_desktop_addr") {
            nuvix_remote_desktop_addr(rest(1).c_str());
        } else if (op == "announcements") {
            using namespace nuvix_runtime;
            std::lock_guard<std::mutex> lock(announce_mutex);
            report_line("announcements web=%d:%s remote=%d:%s", send_web_graphics_url.load(),
                        web_graphics_url, send_remote_desktop_addr.load(), remote_desktop_addr);
        } else if (op == "trickle_up") {
            report_line("trickle_up %d", nuvix_send_trickle_up(step[1].c_str(), rest(2).c_str()));
        } else if (op == "receive_trickle_down") {
            receive_trickle_down("");
        } else if (op == "wait_trickle_down") {
            const double start = dtime();
            int refusals = 0;
            char none[] = "";
            while (nuvix_receive_trickle_down(none, 0) == 0) {
                refusals++;
                if (dtime() - start > number(1)) break;
                nuvix_sleep(0.05);
            }
            char suffix[64];
            snprintf(suffix, sizeof suffix, " after %d refusals, %.1f s", refusals,
                     dtime() - start);
            receive_trickle_down(suffix);
        } else if (op == "touch") {
            if (FILE* f = fopen(step[1].c_str(), "w")) fclose(f);
        } else if (op == "cut") {
            if (truncate(step[1].c_str(), static_cast<off_t>(number(2)))) return 4;
        } else if (op == "disk_full") {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(number(1));
            if (setrlimit(RLIMIT_FSIZE, &limit)) return 4;
        } else if (op == "upload") {
            report_line("upload_file %s %d", step[1].c_str(), nuvix_upload_file(step[1]));
        } else if (op == "upload_status") {
            report_line("upload_status %s %d", step[1].c_str(), nuvix_upload_status(step[1]));
        } else if (op == "need_network") {
            nuvix_need_network();
        } else if (op == "network_done") {
            nuvix_network_done();
        } else if (op == "network_usage") {
            nuvix_network_usage(number(1), number(2));
        } else if (op == "network_poll") {
            report_line("network_poll %d", nuvix_network_poll());
        } else if (op == "wait_network") {
            const double start = dtime();
            while (nuvix_network_poll()) {
                if (dtime() - start > number(1)) {
                    report_line("timeout network");
                    return 3;
                }
                nuvix_sleep(0.01);
            }
            report_line("network available after %.2f", dtime() - start);
        } else if (op == "timer_callback") {
            nuvix_register_timer_callback(count_callback);
        } else if (op == "callback_count") {
            report_line("callback_count %d", callback_calls.load());
        } else if (op == "graphics_write") {
            report_line("graphics_write %d",
                        nuvix_write_graphics_status(number(1), number(2), number(3)));
        } else if (op == "graphics_read") {
            report_graphics_status();
        } else if (op == "wait_upload") {
            using namespace nuvix_runtime;
            const double start = dtime();
            while (true) {
                {
                    std::lock_guard<std::mutex> lock(upload_status_mutex);
                    auto it = std::find_if(
                        upload_file_status.begin(), upload_file_status.end(),
                        [&](const UPLOAD_FILE_STATUS& u) { return u.name == step[1]; });
                    if (it != upload_file_status.end()) {
                        report_line("upload %s %d", step[1].c_str(), it->status);
                        break;
                    }
                }
                if (dtime() - start > number(2)) {
                    report_line("timeout upload %s", step[1].c_str());
                    break;
                }
                nuvix_sleep(0.01);
            }
        } else if (op == "no_fork") {
            const rlimit none = {0, 0};
            if (setgid(65534) || setuid(65534) || setrlimit(RLIMIT_NPROC, &none)) return 5;
            report_line("no_fork 0");
        } else if (op == "passes") {
            const double end = dtime() + number(1);
            while (dtime() < end) {
                const double start = dtime();
                nuvix_read_client_messages();
                NUVIX_STATUS st;
                nuvix_get_status(&st);
                report_line("pass %.6f suspended=%d quit=%d abort=%d reread=%d no_heartbeat=%d",
                            start, st.suspended, st.quit_request, st.abort_request,
                            st.reread_app_info, st.no_heartbeat);
                nuvix_sleep(std::max(0.0, 1 - (dtime() - start)));
            }
        } else if (op == "itimer") {
            itimerval timer{};
            getitimer(ITIMER_REAL, &timer);
            struct sigaction sa {};
            sigaction(SIGALRM, nullptr, &sa);
            report_line("itimer %ld %ld handler=%s", static_cast<long>(timer.it_interval.tv_sec),
                        static_cast<long>(timer.it_interval.tv_usec),
                        sa.sa_handler == SIG_DFL ? "default" : "set");
        } else if (op == "exit") {
            nuvix_exit(static_cast<int>(number(1)));
        } else {
            report_line("unknown step %s", arg.c_str());
            return 2;
        }
    }
    return 0;
}
