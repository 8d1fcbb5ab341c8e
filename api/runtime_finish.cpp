// Checkpoints, critical sections, progress and status, and every way the task ends: the
// finish file, the temporary-exit file and the process exit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "nuvix_api.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "str_util.h"
#include "util.h"

using namespace nuvix_runtime;

int nuvix_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    nuvix_begin_critical_section();
    return 1;
}

int nuvix_checkpoint_completed() {
    double wu_cpu_time;
    {
        std::lock_guard<std::mutex> lock(aid_mutex);
        wu_cpu_time = aid.wu_cpu_time;
    }
    const double cpu = nuvix_worker_thread_cpu_time() + wu_cpu_time;
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    time_until_checkpoint = checkpoint_countdown_start();
    nuvix_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

void nuvix_begin_critical_section() {
    // Under `mutex`, like the timer thread's decision to end the process: a section is
    // either open before that decision, which then waits for its end, or after the end.
    std::lock_guard<std::mutex> lock(mutex);
    ++in_critical_section;
}

void nuvix_end_critical_section() {
    // Only this thread changes the depth, so the read and the store cannot interleave
    // with another change.
    const int depth = std::max(0, in_critical_section - 1);
    in_critical_section = depth;
    if (depth || !options.act_directly) return;

    if (status_flag(nuvix_status.no_heartbeat) || status_flag(nuvix_status.quit_request)) {
        nuvix_exit(0);
    }
    if (status_flag(nuvix_status.abort_request)) nuvix_exit(EXIT_ABORTED_BY_CLIENT);

    std::unique_lock<std::mutex> lock(mutex);
    if (!suspend_request) return;
    suspend_request = false;
    status_flag(nuvix_status.suspended) = 1;
    lock.unlock();
    if (options.manage_descendants) suspend_or_resume_descendants(false);
    while (status_flag(nuvix_status.suspended))
        nuvix_sleep(1);
}

int nuvix_fraction_done(double x) {
    fraction_done = x;
    return 0;
}

double nuvix_get_fraction_done() {
    return fraction_done;
}

int nuvix_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    // The timer thread counts down at the same time; raise the count only if it is still
    // below the new minimum when the store happens.
    int remaining = time_until_checkpoint;
    while (remaining < seconds &&
           !time_until_checkpoint.compare_exchange_weak(remaining, seconds)) {
    }
    return 0;
}

int nuvix_wu_cpu_time(double& cpu_time) {
    cpu_time = last_wu_cpu_time;
    return 0;
}

double nuvix_elapsed_time() {
    return running_interrupt_count * TIMER_PERIOD;
}

int nuvix_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (standalone) return 0;
    char msg[MSG_CHANNEL_SIZE];
    int n = snprintf(msg, sizeof msg,
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction_done);
    auto append = [&](const char* format, auto value) {
        if (n < 0 || static_cast<size_t>(n) + 1 >= sizeof msg) return;
        int w = snprintf(msg + n, sizeof msg - static_cast<size_t>(n), format, value);
        if (w > 0) n = std::min(static_cast<int>(sizeof msg) - 1, n + w);
    };
    if (other_pid) append("<other_pid>%d</other_pid>\n", other_pid);
    if (bytes_sent) append("<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received) append("<bytes_received>%f</bytes_received>\n", bytes_received);
    return app_client_shm->shm->app_status.send_msg(msg) ? 0 : ERR_WRITE;
}

int nuvix_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return nuvix_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

void nuvix_finish(int status) {
    nuvix_finish_message(status, nullptr, false);
}

void nuvix_finish_message(int status, const char* msg, bool is_notice) {
    char prefix[256];
    fraction_done = 1;
    fprintf(stderr, "%s called nuvix_finish(%d)\n", nuvix_msg_prefix(prefix, sizeof prefix),
            status);
    // Time for the timer thread's last status before it stops.
    finishing = true;
    nuvix_sleep(2.0);
    nuvix_disable_timer_thread = true;

    if (options.main_process) {
        FILE_REPLACEMENT out(FINISH_CALLED_FILE);
        if (FILE* f = out.f) {
            fprintf(f, "%d\n", status);
            // The message is one line, or a line of it would be read as the notice line.
            if (msg) fprintf(f, "%s\n%s\n", one_line(msg).c_str(), is_notice ? "notice" : "");
        }
        if (out.commit()) {
            // The exit goes on: its status still tells the client how the task ended.
            fprintf(stderr, "%s Can't write %s: %s\n", nuvix_msg_prefix(prefix, sizeof prefix),
                    FINISH_CALLED_FILE, strerror(errno));
        }
    }
    nuvix_exit(status);
}

int nuvix_temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE_REPLACEMENT out(TEMPORARY_EXIT_FILE);
    if (FILE* f = out.f) {
        fprintf(f, "%d\n", delay);
        if (reason) {
            fprintf(f, "%s\n", one_line(reason).c_str());
            if (is_notice) fputs("notice\n", f);
        }
    }
    if (out.commit()) {
        char prefix[256];
        fprintf(stderr, "%s Can't write %s: %s\n", nuvix_msg_prefix(prefix, sizeof prefix),
                TEMPORARY_EXIT_FILE, strerror(errno));
        return ERR_FOPEN;
    }
    nuvix_exit(0);
}

void nuvix_register_exit_callback(void (*callback)()) { exit_callback = callback; }

void nuvix_exit(int status) {
    // Both threads may end the process at the same moment (the timer thread on a quit
    // while the application finishes): the first one does it, the other waits for the end.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true)) {
        while (true)
            pause();
    }
    if (void (*callback)() = exit_callback) callback();
    if (options.main_process && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE);
        if (retval) {
            char prefix[256];
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n",
                    nuvix_msg_prefix(prefix, sizeof prefix), retval);
            perror("file unlock failed");
        }
    }
    if (options.manage_descendants) kill_descendants();
    diagnostics_finish();
    fflush(nullptr);
    _exit(status);
}
