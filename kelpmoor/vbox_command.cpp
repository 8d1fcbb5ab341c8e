#include "vbox_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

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
bool vbox_command_starts_directly = true;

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

// The wait status of the ended process.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// --- where a command's output goes ------------------------------------------------------
//
// An unnamed file, made once, takes every command's output and errors in turn (in append
// mode, so both land in the order they were written); a command's answer is what the file
// gained from the command's start to its end. Unlike a pipe it never fills, so the wait
// watches only for the command's end, and it costs no descriptors of its own per command.
// A process the command leaves behind holding the file cannot hold up the wait either, and
// what it writes after the command lies before the next command's start. A forked child
// makes its own on its first command, since the two processes would share one file.

int output_file_fd = -1;
// The process the output file was made for: this one's id, known without asking each time.
pid_t output_file_owner = 0;

void forget_output_file_in_child() {
    if (output_file_fd >= 0) close(output_file_fd);
    output_file_fd = -1;
    output_file_owner = 0;
}

int make_output_file() {
    int fd = -1;
#ifdef MFD_CLOEXEC
    fd = memfd_create("VBoxManage output", MFD_CLOEXEC);
#endif
    if (fd < 0) {
        const char* dir = getenv("TMPDIR");
        std::string name = std::string(dir && *dir == '/' ? dir : "/tmp") + "/kelpmoor.XXXXXX";
        fd = mkstemp(name.data());
        if (fd < 0) return -1;
        unlink(name.c_str());
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_output_file_in_child) == 0;
    (void)registered;
    output_file_owner = getpid();
    return fd;
}

// Where the next command's output begins in the output file: -1 and errno set when there
// is none. The file is emptied only once it has grown past OUTPUT_FILE_ROOM: emptying it
// frees its pages, which the next command then takes again, for every command.
constexpr off_t OUTPUT_FILE_ROOM = 256 * 1024;

off_t output_file_end() {
    struct stat st;
    if (output_file_fd >= 0 && fstat(output_file_fd, &st) == 0) {
        if (st.st_size < OUTPUT_FILE_ROOM) return st.st_size;
        if (ftruncate(output_file_fd, 0) == 0) return 0;
    }
    if (output_file_fd >= 0) close(output_file_fd);
    output_file_fd = make_output_file();
    return output_file_fd < 0 ? -1 : 0;
}

// What the output file holds from `start` on.
void read_output_file(int fd, off_t start, std::string& output) {
    // Most answers fit the first read; a short read of a file is its end.
    size_t have = 0;
    size_t room = 16384;
    for (;;) {
        output.resize(have + room);
        ssize_t n = pread(fd, output.data() + have, room, start + static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room) break;
        room *= 2;
    }
    output.resize(have);
}

// --- starting the command ---------------------------------------------------------------

// The child's file actions where the command starts through posix_spawnp: its output and
// errors into the output file's descriptor `fd`. Built once for each descriptor number, since
// each action added costs system calls to check the descriptors. Commands run on the main
// thread only.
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

// The places PATH names for the program, in order, as the shell looks them up (an empty
// entry is the working directory; no PATH is /bin:/usr/bin), with their texts as the child
// reads them.
struct PROGRAM_PLACES {
    std::string path;  // the PATH they come from
    std::vector<std::string> places;
    std::vector<const char*> texts;
};

// The places for the PATH of now: made again only when PATH changed since the last command.
// A launch holds on to the ones it started with until its command has ended.
std::shared_ptr<const PROGRAM_PLACES> program_places() {
    static std::shared_ptr<const PROGRAM_PLACES> last;
    const char* path = getenv("PATH");
    const std::string_view now = path ? path : "/bin:/usr/bin";
    if (last && last->path == now) return last;
    auto made = std::make_shared<PROGRAM_PLACES>();
    made->path = now;
    std::string_view rest = now;
    for (;;) {
        size_t colon = rest.find(':');
        std::string name(rest.substr(0, colon));
        if (!name.empty() && name.back() != '/') name += '/';
        name += VBOX_COMMAND::PROGRAM;
        made->places.push_back(std::move(name));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    for (const auto& place : made->places)
        made->texts.push_back(place.c_str());
    last = made;
    return last;
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define KELPMOOR_OWN_LAUNCH 1

// The start of a command without posix_spawn's costs. posix_spawn maps and unmaps a fresh
// stack for each child (the unmapping flushes the address space on every processor), and
// the caller sleeps until the child has exec'd, a wake-up of its own. Here the child runs
// on a stack that is part of the launch's own record, the caller goes on at once, and the
// kernel hands back the process descriptor as it makes the child.
//
// Until it execs, the child shares the caller's memory, thread-local storage included, and
// runs beside it. So it touches nothing but its record and its stack, makes its system
// calls directly (the C library's wrapper would write the caller's errno), and runs no
// sanitizer's code. Everything it reads stays unchanged until the command has ended: the
// record lives until then, and holds its own copies of the program's places and of the
// environment's pointers (setenv may move the array; glibc never frees the strings).

// The kernel's own layout of a signal action, for the direct call.
struct KERNEL_SIGACTION {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

struct LAUNCH {
    std::shared_ptr<const PROGRAM_PLACES> places;  // where to look for the program, in order
    std::vector<char*> environment;   // the environment's pointers as they were at the start
    // What the child reads of the above, as plain pointers: it calls no code of the
    // library's (in a sanitized build, that code calls into the sanitizer).
    const char* const* path_texts = nullptr;
    size_t path_count = 0;
    char* const* envp = nullptr;
    char* const* argv = nullptr;
    int out_fd = -1;
    pid_t caller = 0;  // the wrapper's process id
    sigset_t mask{};  // the caller's, restored in the child before it execs
    KERNEL_SIGACTION default_action{};
    // The child's reason for not running the program (an errno value); written just before
    // it exits, read once it has ended.
    int error = 0;
    alignas(64) char stack[32 * 1024];
};

// Whether starting with the kernel's clone works here (not under some emulators); once it
// fails, commands start with posix_spawnp.
bool own_launch_works = true;
// Whether the kernel hands back process descriptors at the start (Linux 5.2 and later).
bool clone_gives_process_descriptor = true;

// A system call made directly: the result, or minus the error number.
__attribute__((always_inline)) inline long direct_call(long number, long a = 0, long b = 0,
                                                       long c = 0, long d = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
#else
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

template <typename T>
__attribute__((always_inline)) inline long arg(T value) {
    return (long)value;
}

__attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector)) int
launch_child(void* record) {
    LAUNCH* l = static_cast<LAUNCH*>(record);
    // The command does not outlive the wrapper: a wrapper killed outright cannot stop it
    // itself. (The wrapper may have ended before this took hold.)
    direct_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (direct_call(SYS_getppid) != l->caller) direct_call(SYS_exit, 127);
    // The caller's handlers are its code, not the program's: a signal arriving before the
    // exec must not run one in this child. Ignored signals stay ignored, as with exec.
    for (int sig = 1; sig <= 64; sig++) {
        KERNEL_SIGACTION old;
        if (direct_call(SYS_rt_sigaction, sig, 0, arg(&old), 8) != 0) continue;
        if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
        direct_call(SYS_rt_sigaction, sig, arg(&l->default_action), 0, 8);
    }
    for (int target = STDOUT_FILENO; target <= STDERR_FILENO; target++) {
        long done = l->out_fd == target ? direct_call(SYS_fcntl, target, F_SETFD, 0)
                                        : direct_call(SYS_dup3, l->out_fd, target, 0);
        if (done < 0) {
            l->error = static_cast<int>(-done);
            direct_call(SYS_exit, 127);
        }
    }
    direct_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&l->mask), 0, 8);
    int error = ENOENT;
    bool denied = false;
    for (size_t i = 0; i < l->path_count; i++) {
        error = static_cast<int>(
            -direct_call(SYS_execve, arg(l->path_texts[i]), arg(l->argv), arg(l->envp)));
        // As the shell's search: a place without the program, or one not allowed, is passed
        // over; any other failure ends the search.
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ELOOP &&
                   error != ENAMETOOLONG && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;
        }
    }
    l->error = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
    direct_call(SYS_exit, 127);
    return 0;
}

// Starts the program with `argv` writing into `out_fd`, the record `l` kept until the
// command has ended (its `error` then tells whether the program ran): 0 with `pid` and, when
// asked for and the kernel gives it, `process_fd` set; -1 when this way of starting does not
// work here (nothing started); otherwise the errno value of the failed start.
int launch(LAUNCH& l, char* const* argv, int out_fd, bool want_process_fd, pid_t& pid,
           int& process_fd) {
    l.places = program_places();
    for (char** e = environ; e && *e; e++)
        l.environment.push_back(*e);
    l.environment.push_back(nullptr);
    l.path_texts = l.places->texts.data();
    l.path_count = l.places->texts.size();
    l.envp = l.environment.data();
    l.argv = argv;
    l.out_fd = out_fd;
    l.caller = output_file_owner ? output_file_owner : getpid();
    l.default_action.handler = SIG_DFL;
    l.error = 0;

    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &l.mask);
    int flags = CLONE_VM | SIGCHLD;
    const bool ask_descriptor = want_process_fd && clone_gives_process_descriptor;
    if (ask_descriptor) flags |= CLONE_PIDFD;
    char* stack_top = l.stack + sizeof l.stack;
    process_fd = -1;
    pid = clone(launch_child, stack_top, flags, &l, &process_fd);
    int clone_error = pid < 0 ? errno : 0;
    if (pid < 0 && ask_descriptor && clone_error == EINVAL) {
        clone_gives_process_descriptor = false;
        pid = clone(launch_child, stack_top, flags & ~CLONE_PIDFD, &l, nullptr);
        clone_error = pid < 0 ? errno : 0;
    }
    pthread_sigmask(SIG_SETMASK, &l.mask, nullptr);
    if (pid < 0) {
        process_fd = -1;
        if (clone_error == EAGAIN || clone_error == ENOMEM) return clone_error;
        own_launch_works = false;
        return -1;
    }
    if (want_process_fd && process_fd < 0) process_fd = open_process_descriptor(pid);
    return 0;
}
#endif

// A started command: its process, the descriptor that tells its end, and what the start
// keeps until then.
struct STARTED {
    pid_t pid = -1;
    int process_fd = -1;
#ifdef KELPMOOR_OWN_LAUNCH
    std::unique_ptr<LAUNCH> launched;
#endif
    // The errno value of a program that could not be run, once the process has ended.
    int failure() const {
#ifdef KELPMOOR_OWN_LAUNCH
        if (launched) return launched->error;
#endif
        return 0;
    }
};

// Starts the program as `launch` does, through posix_spawnp where the own start is missing
// or does not work: 0, or the errno value of a start that failed (nothing ran).
int start_program(char* const* argv, int out_fd, STARTED& started) {
    const bool want_process_fd = vbox_command_uses_process_descriptor;
#ifdef KELPMOOR_OWN_LAUNCH
    if (own_launch_works && vbox_command_starts_directly) {
        started.launched.reset(new LAUNCH);
        int done = launch(*started.launched, argv, out_fd, want_process_fd, started.pid,
                          started.process_fd);
        if (done >= 0) return done;
        started.launched.reset();
    }
#endif
    started.process_fd = -1;
    int spawned = posix_spawnp(&started.pid, VBOX_COMMAND::PROGRAM, output_actions(out_fd),
                               nullptr, argv, environ);
    if (spawned != 0) return spawned;
    if (want_process_fd) started.process_fd = open_process_descriptor(started.pid);
    return 0;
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

int VBOX_COMMAND::execute(std::string& output, bool& timed_out, int* exit_status) const {
    output.clear();
    timed_out = false;
    // Built before the start; the child only execs (which reads, never writes, the texts).
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 3);
    cargv.push_back(const_cast<char*>(PROGRAM));
    cargv.push_back(const_cast<char*>(QUIET));
    for (const auto& a : args)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    const off_t out_start = output_file_end();
    if (out_start < 0) return errno ? errno : EIO;
    const int out_fd = output_file_fd;
    STARTED started;
    if (int failed = start_program(cargv.data(), out_fd, started)) return failed;
    pid_t pid = started.pid;
    const int process_fd = started.process_fd;

    // One wait over the process's end and the interrupt, with the time left as its timeout:
    // a command that answers at once costs one wake-up, at its end.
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
        pollfd set[2];
        nfds_t count = 0;
        int process_at = -1, interrupt_at = -1;
        if (process_fd >= 0) {
            process_at = static_cast<int>(count);
            set[count++] = {process_fd, POLLIN, 0};
        }
        if (watch_interrupt) {
            interrupt_at = static_cast<int>(count);
            set[count++] = {interrupt_pipe.read_fd, POLLIN, 0};
        }
        double wait = deadline - now;
        if (process_fd < 0) {
            // Look soon, then less and less often.
            wait = std::min(wait, fallback_wait);
            fallback_wait = std::min(fallback_wait * 2, FALLBACK_CHECK_PERIOD);
        }
        int ready = poll(set, count, static_cast<int>(std::ceil(wait * 1000)));
        if (ready < 0 && errno != EINTR) break;  // no wait is possible: ended as past its limit
        if (ready > 0) {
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
    if (process_fd >= 0) close(process_fd);
    // A program that could not be run: nothing ran.
    if (int failure = started.failure()) return failure;
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What the process wrote before it ended.
    read_output_file(out_fd, out_start, output);
    return 0;
}
