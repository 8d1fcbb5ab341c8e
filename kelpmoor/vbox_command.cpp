#include "vbox_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

extern char** environ;

std::vector<VBOX_COMMAND_LIMIT> vbox_command_limits = {
    // Long operations that VirtualBox carries out while the command waits for them: starting
    // the machine, writing its memory out, taking, restoring and deleting (merging disks)
    // snapshots. Cutting one short leaves the machine in a state nobody chose.
    {"startvm", "", 300, false},
    {"controlvm", "savestate", 900, false},
    {"snapshot", "list", 20, true},
    {"snapshot", "", 1800, false},
    // Questions, answered in well under a second by a VirtualBox that works.
    {"showvminfo", "", 20, true},
    {"showhdinfo", "", 20, true},
    {"list", "", 20, true},
    {"--version", "", 20, true},
    {"debugvm", "", 20, true},
    // Every other change to a machine or medium.
    {"", "", 120, false},
};

bool vbox_command_uses_process_descriptor = true;

namespace {

// Process-wide state of the interrupt: the flag, and a pipe whose read end turns readable
// once it is raised, so that a command's wait wakes at once. Made before main runs, so the
// signal handler that raises it only writes.
std::atomic<bool> interrupt_raised{false};

struct INTERRUPT_PIPE {
    int read_fd = -1;
    int write_fd = -1;
    INTERRUPT_PIPE() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_fd = fds[0];
            write_fd = fds[1];
        }
    }
};
INTERRUPT_PIPE interrupt_pipe;

// Without a process descriptor, how often at most the wait looks for the process's end.
constexpr double FALLBACK_CHECK_PERIOD = 0.1;
// With one, a command's output is left in the pipe for this long while the wait watches
// only for its end: a query ends within milliseconds, its answer well inside the pipe's
// room, and is then read at once, so the wait wakes once rather than for the output and
// again for the end. A command still running after it has its output read as it comes,
// so that a pipe filled by a long answer never holds it up for more than this.
constexpr double END_FIRST_WAIT = 0.25;
// When the table has no row for a command: as long as the longest operation may take.
constexpr double UNLISTED_LIMIT = 1800;

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A descriptor that turns readable when `pid` ends; -1 where the system has none.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    if (vbox_command_uses_process_descriptor) {
        return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
#else
    (void)pid;
#endif
    return -1;
}

// Appends what the pipe holds now: false at its end.
bool drain(int fd, std::string& output) {
    char piece[4096];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0) {
            output.append(piece, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
}

// The wait status of the ended process.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The child's file actions: its output and errors into the pipe's write end `fd`. Built once
// for each descriptor number (the pipe takes the same numbers pass after pass), since each
// action added costs system calls to check the descriptors. Commands run on the main thread
// only.
const posix_spawn_file_actions_t* output_actions(int fd) {
    static posix_spawn_file_actions_t actions;
    static int built_for = -1;
    if (built_for == fd) return &actions;
    if (built_for >= 0) posix_spawn_file_actions_destroy(&actions);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    built_for = fd;
    return &actions;
}

const VBOX_COMMAND_LIMIT* limit_of(const std::vector<std::string>& args,
                                   std::string_view action) {
    std::string_view subcommand = args.empty() ? std::string_view() : args[0];
    for (const auto& row : vbox_command_limits) {
        if (!row.subcommand.empty() && row.subcommand != subcommand) continue;
        if (!row.action.empty() && row.action != action) continue;
        return &row;
    }
    return nullptr;
}

}  // namespace

void VBOX_COMMAND::interrupt() {
    if (interrupt_raised.exchange(true)) return;
    if (interrupt_pipe.write_fd >= 0) {
        char byte = 1;
        ssize_t n = write(interrupt_pipe.write_fd, &byte, 1);
        (void)n;
    }
}

bool VBOX_COMMAND::interrupted() { return interrupt_raised.load(); }

VBOX_COMMAND& VBOX_COMMAND::add(std::string_view words) {
    size_t pos = 0;
    while (pos < words.size()) {
        size_t start = words.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        size_t end = words.find(' ', start);
        if (end == std::string_view::npos) end = words.size();
        append(words.substr(start, end - start), false);
        pos = end;
    }
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::quoted(std::string_view v) {
    append(v, true);
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::value(std::string_view v) {
    append(v, false);
    return *this;
}

void VBOX_COMMAND::append(std::string_view arg, bool quote) {
    if (!args.empty()) line += ' ';
    if (quote) line += '"';
    line += arg;
    if (quote) line += '"';
    args.emplace_back(arg);
}

std::vector<std::string> VBOX_COMMAND::argv() const {
    std::vector<std::string> v = {PROGRAM, "-q"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::string_view VBOX_COMMAND::action() const {
    if (args.empty()) return {};
    if ((args[0] == "controlvm" || args[0] == "snapshot") && args.size() > 2) return args[2];
    if (args[0] == "list" && args.size() > 1) return args[1];
    return {};
}

double VBOX_COMMAND::time_limit() const {
    const VBOX_COMMAND_LIMIT* row = limit_of(args, action());
    return row ? row->seconds : UNLISTED_LIMIT;
}

bool VBOX_COMMAND::is_query() const {
    const VBOX_COMMAND_LIMIT* row = limit_of(args, action());
    return row && row->query;
}

int VBOX_COMMAND::execute(std::string& output, bool& timed_out, int* exit_status) const {
    output.clear();
    timed_out = false;
    std::vector<std::string> full = argv();
    // Built before the spawn; the child only execs.
    std::vector<char*> cargv;
    for (auto& a : full)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Close-on-exec, so that no other child keeps the pipe open and delays the end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    pid_t pid;
    int spawned = posix_spawnp(&pid, PROGRAM, output_actions(fds[1]), nullptr, cargv.data(),
                               environ);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return spawned;
    }

    // One wait over the output, the process's end and the interrupt, with the time left as
    // its timeout: a command that answers at once costs one wake-up, at its end.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const double started = monotonic_now();
    const bool query = is_query();
    double deadline = started + time_limit();
    if (query && interrupted()) deadline = std::min(deadline, started + INTERRUPT_GRACE);
    bool watch_interrupt = query && !interrupted() && interrupt_pipe.read_fd >= 0;
    const int process_fd = open_process_descriptor(pid);
    bool output_open = true;
    bool exited = false;
    int status = 0;  // the wait status, once reaped
    double fallback_wait = 0.001;
    while (!exited) {
        const double now = monotonic_now();
        if (now >= deadline) break;
        pollfd set[3];
        nfds_t count = 0;
        int output_at = -1, process_at = -1, interrupt_at = -1;
        const bool end_first = process_fd >= 0 && now < started + END_FIRST_WAIT;
        if (output_open && !end_first) {
            output_at = static_cast<int>(count);
            set[count++] = {fds[0], POLLIN, 0};
        }
        if (process_fd >= 0) {
            process_at = static_cast<int>(count);
            set[count++] = {process_fd, POLLIN, 0};
        }
        if (watch_interrupt) {
            interrupt_at = static_cast<int>(count);
            set[count++] = {interrupt_pipe.read_fd, POLLIN, 0};
        }
        double wait = deadline - now;
        if (output_open && end_first) wait = std::min(wait, started + END_FIRST_WAIT - now);
        if (process_fd < 0) {
            // A process that has closed its output is about to end: look again soon, then
            // less and less often.
            wait = std::min(wait, output_open ? FALLBACK_CHECK_PERIOD : fallback_wait);
            if (!output_open) fallback_wait = std::min(fallback_wait * 2, FALLBACK_CHECK_PERIOD);
        }
        int ready = poll(set, count, static_cast<int>(std::ceil(wait * 1000)));
        if (ready < 0 && errno != EINTR) break;  // no wait is possible: ended as past its limit
        if (ready > 0) {
            if (output_at >= 0 && set[output_at].revents) output_open = drain(fds[0], output);
            if (interrupt_at >= 0 && set[interrupt_at].revents) {
                if (interrupted()) {
                    watch_interrupt = false;
                    deadline = std::min(deadline, monotonic_now() + INTERRUPT_GRACE);
                } else {
                    // A byte from a forked child's interrupt (the pipe is shared with it):
                    // not this process's, so it is taken out and the watch goes on.
                    char stray[16];
                    while (read(interrupt_pipe.read_fd, stray, sizeof stray) > 0) {
                    }
                }
            }
            if (process_at >= 0 && set[process_at].revents) exited = true;
        }
        if (process_fd < 0 && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            pid = -1;  // reaped
        }
    }
    if (!exited) {
        timed_out = true;
        kill(pid, SIGKILL);
    }
    if (pid > 0) status = reap(pid);
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What the process wrote before it ended; a process it left behind holding the pipe
    // does not keep the command waiting.
    if (output_open) drain(fds[0], output);
    if (process_fd >= 0) close(process_fd);
    close(fds[0]);
    return 0;
}
