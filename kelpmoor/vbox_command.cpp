#include "vbox_command.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <string_view>

#include "fd.h"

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
// signal handler that raises it only writes. Nothing else here outlives a command: each has
// its own output pipe and process descriptor, so commands may run on several threads.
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

// Without a process descriptor, how often at most the wait looks for the process's end; it
// looks after a millisecond first and then less and less often up to this.
constexpr double FALLBACK_CHECK_PERIOD = 0.1;
// When the table has no row for a command: as long as the longest operation may take.
constexpr double UNLISTED_LIMIT = 1800;

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A descriptor that turns readable when `pid` (a child not yet reaped) ends; -1 where the
// system has none.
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

// Ends the command: through its process descriptor where there is one, so the signal can
// only reach that process.
void kill_command(pid_t pid, int process_fd) {
#ifdef SYS_pidfd_send_signal
    if (process_fd >= 0 && syscall(SYS_pidfd_send_signal, process_fd, SIGKILL, nullptr, 0) == 0) {
        return;
    }
#else
    (void)process_fd;
#endif
    kill(pid, SIGKILL);
}

// The wait status of the ended process.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A SIGCHLD inherited as ignored (or with SA_NOCLDWAIT) makes the kernel reap every child
// at once: the wait then finds nothing and every command would read as having exited 0.
// Checked before each start, since any code of the process may change it.
void keep_children_for_the_wait() {
    struct sigaction now;
    if (sigaction(SIGCHLD, nullptr, &now) != 0) return;
    if (now.sa_handler != SIG_IGN && !(now.sa_flags & SA_NOCLDWAIT)) return;
    if (now.sa_handler == SIG_IGN) {
        now.sa_handler = SIG_DFL;
        sigemptyset(&now.sa_mask);
        now.sa_flags = 0;
    }
    now.sa_flags &= ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &now, nullptr);
}

// --- a command's output -----------------------------------------------------------------
//
// Each command writes its output and errors into a pipe of its own, read while it runs and
// once more when it has ended; then the pipe is closed. A process the command leaves behind
// holding the pipe neither holds up the wait (the wait ends with the command's process, not
// with the pipe) nor reaches any other answer (it writes into a pipe nobody reads again).

struct OUTPUT_READ {
    std::string& output;
    size_t dropped = 0;
    bool ended = false;  // every writer has closed the pipe
};

// Takes what the pipe holds now (its read end does not block), keeping at most
// VBOX_COMMAND::OUTPUT_LIMIT bytes and counting the rest. Never more than the pipe held on
// entry, so a writer that keeps writing cannot hold the caller here.
void take_output(int fd, OUTPUT_READ& taken) {
    std::string& out = taken.output;
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) != 0) held = 0;
    // One read at least, which tells an ended pipe.
    size_t budget = std::max<size_t>(static_cast<size_t>(std::max(held, 0)), 1);
    char spill[16384];
    while (budget > 0) {
        const size_t room =
            VBOX_COMMAND::OUTPUT_LIMIT - std::min(out.size(), VBOX_COMMAND::OUTPUT_LIMIT);
        ssize_t n;
        if (room > 0) {
            const size_t have = out.size();
            const size_t piece = std::min(room, budget);
            out.resize(have + piece);
            n = read(fd, out.data() + have, piece);
            out.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        } else {
            n = read(fd, spill, std::min(sizeof spill, budget));
            if (n > 0) taken.dropped += static_cast<size_t>(n);
        }
        if (n > 0) {
            budget -= std::min(budget, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) taken.ended = true;
        if (n < 0 && errno == EINTR) continue;
        return;  // empty for now, ended, or unreadable
    }
}

// --- starting the command ---------------------------------------------------------------

// Adds to `actions` the closing of every descriptor above standard error, so the command
// holds none of kelpmoor's files, pipes or sockets (or another command's output pipe, when
// two threads start commands at once), whatever flag they were opened with.
void close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    (void)flags;
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Every descriptor that no action names closes at the exec.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    posix_spawn_file_actions_addinherit_np(&actions, STDIN_FILENO);
#else
    // Those open now; one opened by another thread in between may still slip through.
    (void)flags;
    const long most = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = STDERR_FILENO + 1; fd < most; fd++) {
        const int fd_flags = fcntl(fd, F_GETFD);
        if (fd_flags >= 0 && !(fd_flags & FD_CLOEXEC))
            posix_spawn_file_actions_addclose(&actions, fd);
    }
#endif
}

// Starts `program` with `argv`, its output and errors into `out_fd`, as the leader of a
// process group of its own: 0 with `pid` set, or the errno value of a start that failed
// (nothing ran then).
int start_program(const std::string& program, char* const* argv, int out_fd, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int failed = posix_spawn_file_actions_init(&actions)) return failed;
    if (int failed = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return failed;
    }
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF;
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    close_other_descriptors(actions, flags);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The program gets SIGCHLD as the system's default, whatever kelpmoor inherited.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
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
    std::vector<std::string> v = {PROGRAM, QUIET};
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

int VBOX_COMMAND::find_program(std::string& path) {
    path.clear();
    const char* search = getenv("PATH");
    const std::string_view places = search ? search : "/bin:/usr/bin";
    std::string here;
    bool denied = false;
    size_t at = 0;
    for (;;) {
        const size_t colon = places.find(':', at);
        std::string place(places.substr(at, colon == std::string_view::npos ? colon : colon - at));
        if (place.empty() || place[0] != '/') {
            // The working directory, or a place below it.
            if (here.empty()) {
                char cwd[PATH_MAX];
                if (getcwd(cwd, sizeof cwd)) here = cwd;
            }
            place = place.empty() ? here : here + "/" + place;
        }
        std::string name = place + (place.empty() || place.back() != '/' ? "/" : "") + PROGRAM;
        struct stat st;
        if (!place.empty() && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(name.c_str(), X_OK) == 0) {
                path = std::move(name);
                return 0;
            }
            denied = true;
        }
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return denied ? EACCES : ENOENT;
}

int VBOX_COMMAND::execute(const std::string& program, std::string& output,
                          VBOX_COMMAND_END& end) const {
    output.clear();
    end = VBOX_COMMAND_END();
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 3);
    cargv.push_back(const_cast<char*>(PROGRAM));
    cargv.push_back(const_cast<char*>(QUIET));
    for (const auto& a : args)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    FD out_read(pipe_fds[0]);
    FD out_write(pipe_fds[1]);
    if (fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0) return errno;

    keep_children_for_the_wait();
    pid_t pid = -1;
    if (int failed = start_program(program, cargv.data(), out_write.get(), pid)) return failed;
    out_write.reset();  // the command holds the only write end now
    FD process(open_process_descriptor(pid));

    // One wait over the output, the process's end and the interrupt, with the time left as
    // its timeout.
    OUTPUT_READ taken{output};
    const double begun = monotonic_now();
    const bool query = is_query();
    double deadline = begun + time_limit();
    if (query && interrupted()) deadline = std::min(deadline, begun + INTERRUPT_GRACE);
    bool watch_interrupt = query && !interrupted() && interrupt_pipe.read_fd >= 0;
    bool exited = false;
    int status = 0;  // the wait status, once reaped
    double fallback_wait = 0.001;
    while (!exited) {
        const double now = monotonic_now();
        if (now >= deadline) break;
        pollfd set[3];
        nfds_t count = 0;
        int output_at = -1, process_at = -1, interrupt_at = -1;
        if (!taken.ended) {
            output_at = static_cast<int>(count);
            set[count++] = {out_read.get(), POLLIN, 0};
        }
        if (process.get() >= 0) {
            process_at = static_cast<int>(count);
            set[count++] = {process.get(), POLLIN, 0};
        }
        if (watch_interrupt) {
            interrupt_at = static_cast<int>(count);
            set[count++] = {interrupt_pipe.read_fd, POLLIN, 0};
        }
        double wait = deadline - now;
        if (process.get() < 0) {
            // Look soon, then less and less often.
            wait = std::min(wait, fallback_wait);
            fallback_wait = std::min(fallback_wait * 2, FALLBACK_CHECK_PERIOD);
        }
        int ready = poll(set, count, static_cast<int>(std::ceil(wait * 1000)));
        if (ready < 0 && errno != EINTR) break;  // no wait is possible: ended as past its limit
        if (ready > 0) {
            if (output_at >= 0 && set[output_at].revents) take_output(out_read.get(), taken);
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
        if (process.get() < 0 && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            pid = -1;  // reaped
        }
    }
    if (!exited) {
        end.timed_out = true;
        kill_command(pid, process.get());
    }
    if (pid > 0) status = reap(pid);
    // What the pipe still holds: the command's last words. What a process it left behind
    // writes from now on goes nowhere.
    if (!taken.ended) take_output(out_read.get(), taken);
    end.dropped = taken.dropped;
    end.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}
