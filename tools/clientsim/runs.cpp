// The program's life in the slot: start it, watch for its end, read what it left, and
// start it again after a temporary exit, as a client does, with the progress its last
// checkpoint made safe.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "error_numbers.h"
#include "filesys.h"
#include "session.h"
#include "util.h"

namespace {

constexpr double TICK = 0.1;

volatile sig_atomic_t interrupt_requested = 0;

// Children should not outlive clientsim if it is itself killed.
void die_with_parent(pid_t parent) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(127);
}

// Starts the program in the slot. An exec failure is reported through a close-on-exec
// pipe, so it is told apart from a program that exits with 127 itself.
int start_program(CLIENT_SESSION& s, RUN_RECORD& run) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(s.program_path.c_str()));
    for (size_t i = 1; i < s.opts.program.size(); i++) {
        argv.push_back(const_cast<char*>(s.opts.program[i].c_str()));
    }
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ERR_FORK;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return ERR_FORK;
    }
    if (pid == 0) {
        close(fds[0]);
        die_with_parent(parent);
        int error = 0;
        if (chdir(s.slot.c_str()) == 0) execvp(argv[0], argv.data());
        error = errno;
        ssize_t ignored = write(fds[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    int error = 0;
    ssize_t n;
    while ((n = read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        return ERR_EXEC;
    }
    run.pid = pid;
    return 0;
}

void record_files(CLIENT_SESSION& s, RUN_RECORD& run) {
    FINISH_FILE finish;
    run.finish_error = read_finish_file(s.slot + "/" + FINISH_FILE_NAME, finish, run.finish_raw);
    if (!run.finish_error) run.finish = finish;
    TEMPORARY_EXIT_FILE temp;
    run.temporary_exit_error = read_temporary_exit_file(s.slot + "/" + TEMPORARY_EXIT_FILE_NAME,
                                                        temp, run.temporary_exit_raw);
    if (!run.temporary_exit_error) run.temporary_exit = temp;
    run.lock_file_left = nuvix_file_or_symlink_exists((s.slot + "/" + LOCK_FILE_NAME).c_str());
}

void end_run(CLIENT_SESSION& s, int status, const rusage& ru) {
    RUN_RECORD& run = s.runs.back();
    run.ended = true;
    run.end = s.now();
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.cpu_time = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                   ru.ru_stime.tv_usec / 1e6;
    const double suspended = s.suspended ? s.now() - s.suspended_since : 0;
    run.elapsed = run.end - run.start - s.suspended_total - suspended;
    // Messages placed just before the end still count.
    collect_application_messages(s);
    drop_queued_messages(s, "not delivered: the program ended first");
    record_files(s, run);
    s.running = false;
    s.suspended = false;
    s.suspended_total = 0;
}

// Polls the program; true when it has ended (and the run is recorded).
bool program_ended(CLIENT_SESSION& s) {
    int status = 0;
    rusage ru{};
    const pid_t pid = wait4(s.runs.back().pid, &status, WNOHANG, &ru);
    if (pid <= 0) return false;
    end_run(s, status, ru);
    return true;
}

// Ends the running program at once and records it.
void stop_program(CLIENT_SESSION& s) {
    if (!s.running) return;
    kill(s.runs.back().pid, SIGKILL);
    int status = 0;
    rusage ru{};
    while (wait4(s.runs.back().pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    end_run(s, status, ru);
}

// After a run: the delay before the next start, or nothing when the task is over, with
// the session's outcome then set.
std::optional<double> next_start_delay(CLIENT_SESSION& s) {
    const RUN_RECORD& run = s.runs.back();
    const char* after_death = s.dead ? " (after the client died)" : "";
    if (run.finish) {
        s.outcome = "finished with status " + std::to_string(run.finish->status) + after_death;
        return std::nullopt;
    }
    const bool temporary = run.temporary_exit.has_value();
    const bool quit = run.quit_sent && run.exit_status && *run.exit_status == 0;
    if ((temporary || quit) && !s.dead) {
        if (static_cast<int>(s.runs.size()) > s.opts.max_restarts) {
            s.outcome = temporary ? "temporary exit; restart limit reached"
                                  : "quit; restart limit reached";
            return std::nullopt;
        }
        double delay = temporary ? std::max(0, run.temporary_exit->delay) : 0;
        if (s.opts.restart_delay) delay = std::min(delay, *s.opts.restart_delay);
        return delay;
    }
    if (temporary) {
        s.outcome = "temporary exit" + std::string(after_death);
    } else if (run.signal) {
        s.outcome = "ended by signal " + std::to_string(*run.signal) + after_death;
    } else {
        s.outcome = "exited with status " + std::to_string(run.exit_status.value_or(-1)) +
                    " without a finish file" + after_death;
    }
    return std::nullopt;
}

// The slot as the client leaves it for the next start: the progress of the last
// checkpoint in the init data, the ending files of the last run gone, channels empty.
int prepare_restart(CLIENT_SESSION& s) {
    const RUN_RECORD& last = s.runs.back();
    if (last.checkpoint_cpu_time) s.aid.wu_cpu_time = *last.checkpoint_cpu_time;
    if (last.checkpoint_elapsed_time) {
        s.aid.starting_elapsed_time = *last.checkpoint_elapsed_time;
    }
    nuvix_delete_file((s.slot + "/" + FINISH_FILE_NAME).c_str());
    nuvix_delete_file((s.slot + "/" + TEMPORARY_EXIT_FILE_NAME).c_str());
    reset_channels(s);
    return write_init_data(s);
}

// Starts run number runs.size() + 1. False when the program could not be started.
bool begin_run(CLIENT_SESSION& s) {
    RUN_RECORD run;
    run.index = static_cast<int>(s.runs.size()) + 1;
    run.start = s.now();
    run.wu_cpu_time = s.aid.wu_cpu_time;
    run.starting_elapsed_time = s.aid.starting_elapsed_time;
    run.start_error = start_program(s, run);
    s.runs.push_back(run);
    if (run.start_error) {
        s.outcome = "the program could not be started (" + s.program_path + ")";
        return false;
    }
    s.running = true;
    s.last_heartbeat = -1;  // the first heartbeat goes out at once
    return true;
}

}  // namespace

double CLIENT_SESSION::now() const { return dtime() - start_time; }

void request_interrupt() { interrupt_requested = 1; }

int start_stand_in_client(CLIENT_SESSION& s) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return ERR_FORK;
    if (pid == 0) {
        die_with_parent(parent);
        for (;;) pause();
    }
    s.stand_in_client_pid = pid;
    return 0;
}

void end_stand_in_client(CLIENT_SESSION& s) {
    if (s.stand_in_client_pid <= 0) return;
    kill(s.stand_in_client_pid, SIGKILL);
    while (waitpid(s.stand_in_client_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    s.stand_in_client_pid = 0;
}

void run_session(CLIENT_SESSION& s) {
    const std::string& program = s.opts.program[0];
    s.program_path = program.find('/') == std::string::npos
                         ? program
                         : std::filesystem::absolute(program).lexically_normal().string();
    s.event_records.assign(s.events.size(), EVENT_RECORD());
    if (!begin_run(s)) return;

    double restart_at = 0;
    for (;;) {
        if (interrupt_requested) {
            s.interrupted = true;
            stop_program(s);
            s.outcome = "interrupted";
            break;
        }
        if (s.now() >= s.opts.timeout) {
            s.timed_out = true;
            stop_program(s);
            s.outcome = "timed out after " + std::to_string(static_cast<int>(s.opts.timeout)) + " s";
            break;
        }
        if (s.running) {
            play_due_events(s);
            channel_tick(s);
            if (program_ended(s)) {
                const auto delay = next_start_delay(s);
                if (!delay) break;
                s.runs.back().restart_delay = *delay;
                restart_at = s.now() + *delay;
            }
        } else if (s.now() >= restart_at) {
            if (prepare_restart(s) != 0) {
                s.outcome = "cannot rewrite init_data.xml for the restart";
                break;
            }
            if (!begin_run(s)) break;
            continue;
        }
        nuvix_sleep(TICK);
    }
    for (size_t i = 0; i < s.events.size(); i++) {
        EVENT_RECORD& r = s.event_records[i];
        if (!r.taken) {
            r.result = s.dead ? "not played: the client died" : "not played: the session ended first";
        }
    }
    end_stand_in_client(s);
}
