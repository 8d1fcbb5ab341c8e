// The guardian's start, kelpmoor's words to it, and its sleep until kelpmoor ends. What it
// does when kelpmoor ends without "done" is guardian_rescue.cpp.
#include "guardian.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <stdio_ext.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "app_init_data.h"
#include "driver_signals.h"
#include "guardian_rescue.h"
#include "nuvix_api.h"
#include "util.h"
#include "vbox_common.h"

namespace {

// Process-wide, kelpmoor's side: the guardian and the write end of its pipe. Set once by
// guardian_start on the main thread; cleared by the first "done".
pid_t guardian = 0;
int guardian_pipe = -1;
std::atomic<bool> done_told{false};

// How long "done" waits for the guardian to go before it is killed.
constexpr double GUARDIAN_EXIT_WAIT = 5;

// Each word as it goes through the pipe, and what it makes of the guardian's task.
struct WORD_TEXT {
    GUARDIAN_WORD word;
    const char* text;
    GUARDIAN_PHASE phase;
};
constexpr WORD_TEXT WORD_TEXTS[] = {
    {GUARDIAN_WORD::creating, "creating", GUARDIAN_PHASE::creating},
    {GUARDIAN_WORD::created, "created", GUARDIAN_PHASE::running},
    {GUARDIAN_WORD::removing, "removing", GUARDIAN_PHASE::removing},
};
constexpr const char* DONE = "done";

// One word, one line, in one write (a pipe takes writes this small whole).
void tell(const char* word) {
    if (guardian_pipe < 0) return;
    std::string line = std::string(word) + "\n";
    while (write(guardian_pipe, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

// The init data as it was at the guardian's start. The runtime's own record sits behind
// a lock that the timer thread may have held at the fork; the guardian never takes it.
APP_INIT_DATA& kept_init_data() {
    static APP_INIT_DATA kept;
    return kept;
}

// The guardian's life: it reads kelpmoor's words until the pipe closes.
[[noreturn]] void guard(VBOX_VM& vm, int words_fd, const GUARDIAN_WATCH& watch) {
    setsid();
    // kelpmoor's quit handlers would only interrupt commands it no longer runs; a terminal
    // or session that goes away is none of the guardian's business.
    driver_reset_quit_signals();
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Nothing the client gave kelpmoor as its standard input and output stays open here: a
    // client reading them to their end must not wait for the guardian.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    vbox_runtime.init_data = [] { return static_cast<const APP_INIT_DATA*>(&kept_init_data()); };
    vbox_runtime.quit_requested = [] { return false; };
    // The heap kelpmoor freed before the fork is given back rather than kept resident for
    // the task's whole life.
#ifdef __GLIBC__
    malloc_trim(0);
    // The fork copied the stream's lock as the timer thread may have held it; alone in its
    // process, the guardian writes its log without it.
    __fsetlocking(stderr, FSETLOCKING_BYCALLER);
#endif

    GUARDIAN_PHASE phase = GUARDIAN_PHASE::running;
    std::string words;
    char buffer[64];
    for (;;) {
        ssize_t n = read(words_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        words.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = words.find('\n')) != std::string::npos; words.erase(0, end + 1)) {
            const std::string word = words.substr(0, end);
            if (word == DONE) _exit(0);
            for (const WORD_TEXT& w : WORD_TEXTS) {
                if (word == w.text) phase = w.phase;
            }
        }
    }
    close(words_fd);
    guardian_rescue(vm, watch, phase);
}

void tell_done_on_exit() { guardian_tell_done(); }

}  // namespace

int guardian_start(VBOX_VM& vm) {
    if (guardian) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    kept_init_data() = *vbox_runtime.init_data();
    GUARDIAN_WATCH watch;
    watch.wrapper = getpid();
    watch.since = dtime();
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(fds[0]);
        close(fds[1]);
        return error;
    }
    if (pid == 0) {
        close(fds[1]);
        guard(vm, fds[0], watch);
    }
    close(fds[0]);
    guardian = pid;
    guardian_pipe = fds[1];
    nuvix_register_exit_callback(tell_done_on_exit);
    return 0;
}

void guardian_tell(GUARDIAN_WORD word) {
    for (const WORD_TEXT& w : WORD_TEXTS) {
        if (w.word == word) tell(w.text);
    }
}

void guardian_tell_done() {
    if (!guardian || done_told.exchange(true)) return;
    tell(DONE);
    close(guardian_pipe);
    guardian_pipe = -1;
    // The guardian is this process's child: once it is reaped, it is gone.
    const double deadline = dtime() + GUARDIAN_EXIT_WAIT;
    for (;;) {
        pid_t reaped = waitpid(guardian, nullptr, WNOHANG);
        if (reaped == guardian || (reaped < 0 && errno != EINTR)) break;
        if (dtime() >= deadline) {
            kill(guardian, SIGKILL);
            while (waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        nuvix_sleep(0.001);
    }
    guardian = 0;
}

pid_t guardian_pid() { return guardian; }
