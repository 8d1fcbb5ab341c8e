// The timer thread: every 0.1 s the client's messages (or, with read_messages_in_pass, in
// step with the application's own loop), once a second the checkpoint countdown, the
// client's health, status, notices and announcements; with act_directly it also ends the
// process when the client asks. The main thread's interval-signal handler, which holds it
// while suspended. The master loop of parallel mode.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash_backtrace.h"
#include "diagnostics.h"
#include "parse_lines.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "util.h"

namespace nuvix_runtime {

namespace {

char prefix_buf[256];  // the timer thread's own log prefix

const char* prefix() {
    return nuvix_msg_prefix(prefix_buf, sizeof prefix_buf);
}

// The number after `tag` in msg, when it converts whole and is finite.
bool parse_number_after(const char* msg, const char* tag, double& x) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno || !std::isfinite(v)) return false;
    x = v;
    return true;
}

// Control effects, applied with `mutex` held. A quit or abort with act_directly ends the
// process here, with `mutex` still held.
void apply_control_msg(const char* msg) {
    if (strstr(msg, "<suspend/>")) {
        nuvix_info("Received suspend message");
        if (!options.act_directly) {
            status_flag(nuvix_status.suspended) = 1;
        } else if (in_critical_section) {
            suspend_request = true;
        } else {
            status_flag(nuvix_status.suspended) = 1;
            suspend_request = false;
            if (options.manage_descendants) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        nuvix_info("Received resume message");
        if (options.act_directly) {
            if (status_flag(nuvix_status.suspended)) {
                if (options.manage_descendants) suspend_or_resume_descendants(true);
            } else {
                suspend_request = false;
            }
        }
        status_flag(nuvix_status.suspended) = 0;
    }
    // A quit or abort deferred by a critical section is looked at again on every message.
    const bool quit = strstr(msg, "<quit/>");
    if (quit) nuvix_info("Received quit message");
    // Said as it arrives, once: the application may act on it only much later, or never
    // (it was ending anyway). Either thread may be here, so the prefix is made locally.
    char said[256];
    if (quit && !status_flag(nuvix_status.quit_request)) {
        fprintf(stderr, "%s The client asked the task to quit\n",
                nuvix_msg_prefix(said, sizeof said));
    }
    if (quit || status_flag(nuvix_status.quit_request)) {
        status_flag(nuvix_status.quit_request) = 1;
        if (options.act_directly && !in_critical_section) exit_from_timer_thread(0);
    }
    const bool abort = strstr(msg, "<abort/>");
    if (abort) nuvix_info("Received abort message");
    if (abort && !status_flag(nuvix_status.abort_request)) {
        fprintf(stderr, "%s The client asked the task to abort\n",
                nuvix_msg_prefix(said, sizeof said));
    }
    if (abort || status_flag(nuvix_status.abort_request)) {
        status_flag(nuvix_status.abort_request) = 1;
        if (options.act_directly && !in_critical_section) {
            diagnostics_set_aborted_via_gui();
            nuvix_print_backtrace();
            exit_from_timer_thread(EXIT_ABORTED_BY_CLIENT);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) status_flag(nuvix_status.reread_app_info) = 1;
    if (strstr(msg, "<network_available/>")) awaiting_network = false;
}

void handle_trickle_down_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->trickle_down.get_msg(buf)) return;
    nuvix_info("Received Trickle Down Message");
    if (strstr(buf, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

// Notices of new trickles and uploads; the flags stay set until the notice is placed, and
// only the flags the notice carried are cleared. They are taken before the send, so that
// one raised again while the notice goes out waits for the next notice.
void send_trickle_up_notices() {
    if (standalone || !(have_new_trickle_up || have_new_upload_file)) return;
    const bool trickle = have_new_trickle_up.exchange(false);
    const bool upload = have_new_upload_file.exchange(false);
    char buf[MSG_CHANNEL_SIZE] = "";
    if (trickle) strcat(buf, "<have_new_trickle_up/>\n");
    if (upload) strcat(buf, "<have_new_upload_file/>\n");
    if (app_client_shm->shm->trickle_up.send_msg(buf)) {
        nuvix_info("Sending Trickle Up Message");
        return;
    }
    if (trickle) have_new_trickle_up = true;
    if (upload) have_new_upload_file = true;
}

// Sends one waiting announcement while graphics_reply is empty. The flag is cleared with
// the text taken, so a text given meanwhile is announced in its turn.
void send_announcement(std::atomic<bool>& pending, const char* text, const char* tag) {
    if (!pending || standalone) return;
    MSG_CHANNEL& channel = app_client_shm->shm->graphics_reply;
    if (channel.has_msg()) return;
    char buf[MSG_CHANNEL_SIZE];
    {
        std::lock_guard<std::mutex> lock(announce_mutex);
        snprintf(buf, sizeof buf, "<%s>%s</%s>", tag, text, tag);
        pending = false;
    }
    if (!channel.send_msg(buf)) pending = true;
}

}  // namespace

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->heartbeat.get_msg(buf)) return;
    status_flag(nuvix_status.network_suspended) = 0;
    if (strstr(buf, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double x;
    if (parse_number_after(buf, "<wss>", x)) status_value(nuvix_status.wss) = x;
    if (parse_number_after(buf, "<max_wss>", x)) status_value(nuvix_status.max_wss) = x;
    bool b;
    if (parse_bool(buf, "suspend_network", b)) {
        status_flag(nuvix_status.network_suspended) = b ? 1 : 0;
    }
}

bool client_dead() {
    if (channels_lost()) {
        static bool said = false;
        if (!said) {
            fprintf(stderr,
                    "%s The shared-memory file was cut short under the channels: the client is "
                    "gone - exiting\n",
                    prefix());
        }
        said = true;
        return true;
    }
    int client_pid;
    {
        std::lock_guard<std::mutex> lock(aid_mutex);
        client_pid = aid.client_pid;
    }
    if (client_pid) {
        if (interrupt_count % CLIENT_PROBE_TICKS) return false;
        if (kill(client_pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, "%s NUVIX client no longer exists - exiting\n", prefix());
            return true;
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n", prefix());
        return true;
    }
    return false;
}

void update_app_progress(double cpu_t, double cp_cpu_t) {
    if (standalone) return;
    double start, end;
    {
        std::lock_guard<std::mutex> lock(aid_mutex);
        start = aid.fraction_done_start;
        end = aid.fraction_done_end;
    }
    char msg[MSG_CHANNEL_SIZE];
    size_t n = 0;
    // Appends what fits; the message is cut at the buffer's size.
    auto append = [&](const char* format, auto... value) {
        if (n + 1 >= sizeof msg) return;
        int w = snprintf(msg + n, sizeof msg - n, format, value...);
        if (w > 0) n = std::min(sizeof msg - 1, n + static_cast<size_t>(w));
    };
    append(
        "<current_cpu_time>%e</current_cpu_time>\n"
        "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
        cpu_t, cp_cpu_t);
    if (want_network) append("<want_network>1</want_network>\n");
    const double fd = fraction_done;
    if (fd >= 0) append("<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    const double sent = bytes_sent, received = bytes_received;
    if (sent) append("<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) append("<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->shm->app_status.send_msg(msg);
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status = status;
    // Lets a main thread held while suspended go on, so that it cannot sit on a lock the
    // exit needs (a stream it was writing when the signal came).
    worker_thread_exit_flag = true;
    nuvix_exit(status);
}

void read_client_channels() {
    if (!app_client_shm) return;
    if (options.watch_heartbeat) handle_heartbeat_msg();
    if (handle_trickle_downs) handle_trickle_down_msg();
    char buf[MSG_CHANNEL_SIZE];
    if (options.obey_control_msgs && app_client_shm->shm->control_request.get_msg(buf)) {
        std::lock_guard<std::mutex> lock(mutex);
        apply_control_msg(buf);
    }
}

void timer_tick() {
    if (nuvix_disable_timer_thread) return;
    if (finishing) {
        if (options.report_status) {
            double cur_cpu = nuvix_worker_thread_cpu_time();
            last_wu_cpu_time = initial_wu_cpu_time + cur_cpu;
            update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
        }
        nuvix_disable_timer_thread = true;
        return;
    }
    const bool paced = options.read_messages_in_pass;
    const int ticks = paced ? TICKS_PER_SECOND : 1;
    const int count = interrupt_count += ticks;
    if (!status_flag(nuvix_status.suspended)) running_interrupt_count += ticks;

    if (!paced) {
        read_client_channels();
    } else if (!channels_read_in_pass.exchange(false)) {
        // The application's loop made no reading this second (a long pass, or it has not
        // started yet): the channels are read here, so nothing waits longer than a second.
        std::lock_guard<std::mutex> lock(channel_mutex);
        read_client_channels();
    }

    if (count % TICKS_PER_SECOND) return;

    if (!ready_to_checkpoint && --time_until_checkpoint <= 0) ready_to_checkpoint = true;

    if (options.watch_heartbeat && client_dead()) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n", prefix());
        if (options.act_directly) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!in_critical_section) exit_from_timer_thread(0);
        }
        status_flag(nuvix_status.no_heartbeat) = 1;
    }

    if (options.report_status && !status_flag(nuvix_status.suspended)) {
        double cur_cpu = nuvix_worker_thread_cpu_time();
        last_wu_cpu_time = initial_wu_cpu_time + cur_cpu;
        update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
    }

    if (app_client_shm) send_trickle_up_notices();

    if (void (*callback)() = timer_callback) callback();

    if (app_client_shm) {
        send_announcement(send_web_graphics_url, web_graphics_url, "web_graphics_url");
        send_announcement(send_remote_desktop_addr, remote_desktop_addr, "remote_desktop_addr");
    }
}

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    diagnostics_thread_init();
    install_channel_fault_handler();
    const double period = options.read_messages_in_pass ? PACED_TIMER_PERIOD : TIMER_PERIOD;
    while (true) {
        nuvix_sleep(period);
        timer_tick();
    }
}

void worker_signal_handler(int) {
    if (!options.act_directly) return;
    while (status_flag(nuvix_status.suspended) && !in_critical_section &&
           !worker_thread_exit_flag) {
        sleep(1);
    }
}

void parallel_master(int child_pid) {
    char buf[MSG_CHANNEL_SIZE];
    while (true) {
        nuvix_sleep(TIMER_PERIOD);
        const int count = ++interrupt_count;
        if (app_client_shm) {
            handle_heartbeat_msg();
            if (app_client_shm->shm->control_request.get_msg(buf)) {
                if (strstr(buf, "<suspend/>")) {
                    kill(child_pid, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(child_pid, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    break;
                } else if (strstr(buf, "<abort/>")) {
                    kill(child_pid, SIGKILL);
                    nuvix_exit(EXIT_ABORTED_BY_CLIENT);
                }
            }
            if (client_dead()) break;
        }
        if (count % 10 == 0) {
            int wstatus;
            if (waitpid(child_pid, &wstatus, WNOHANG) == child_pid) {
                nuvix_finish(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus));
            }
        }
    }
    kill(child_pid, SIGKILL);
    nuvix_exit(0);
}

}  // namespace nuvix_runtime
