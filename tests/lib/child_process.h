// Runs a piece of a test in a forked child, for code that redirects the process's own
// streams, installs signal handlers or ends the process. The child works in a given
// directory and reports a failed check by writing it to "child_failures" there (its stderr
// may be a log under test) and exiting with CHILD_CHECK_FAILED.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

inline constexpr int CHILD_CHECK_FAILED = 99;

// Inside a child: records the failed condition and ends the child.
inline void child_fail(const char* condition, int line) {
    int fd = open("child_failures", O_WRONLY | O_CREAT | O_APPEND, 0644);
    char text[512];
    int n = snprintf(text, sizeof text, "line %d: %s\n", line, condition);
    if (fd >= 0 && n > 0 && write(fd, text, static_cast<size_t>(n)) < 0) {
    }
    _exit(CHILD_CHECK_FAILED);
}

#define CHILD_CHECK(cond)                         \
    do {                                          \
        if (!(cond)) child_fail(#cond, __LINE__); \
    } while (0)

struct ChildResult {
    int status = -1;       // the raw wait status
    std::string failures;  // the checks that failed in the child

    bool exited() const { return WIFEXITED(status); }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Forks; the child changes to `dir`, runs `body` and exits with what it returns (body may
// also end the process itself). The parent waits for it.
inline ChildResult run_in_child(const std::string& dir, const std::function<int()>& body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(98);
        int code = body();
        fflush(nullptr);
        _exit(code);
    }
    ChildResult result;
    if (pid < 0) return result;
    waitpid(pid, &result.status, 0);
    std::ifstream in(dir + "/child_failures");
    std::stringstream ss;
    ss << in.rdbuf();
    result.failures = ss.str();
    return result;
}
