// Process control. Process-wide state: the client lock held by wait_client_mutex.
#include "proc_control.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "procinfo.h"
#include "util.h"

namespace {

// The client platform's lock, once wait_client_mutex has taken it; kept until the process ends.
FILE_LOCK client_lock;

// How long kill_descendants gives a signalled child's tree to end by itself.
constexpr int KILL_CHECKS = 10;

// Whether any of the processes is still there. Our own children are reaped on the way, so an
// ended child does not linger as a zombie that a signal probe would still find.
bool any_process_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0) return true;
        if (r < 0 && process_exists(pid)) return true;
    }
    return false;
}

void send_each(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        if (pid > 0) kill(pid, sig);
    }
}

}  // namespace

int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid) {
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        if (dir && chdir(dir) != 0) _exit(126);
        execv(file, args.data());
        int error = errno;
        perror("execv");
        _exit(error ? error : 127);
    }
    if (wait != 0) {
        nuvix_sleep(3);
        if (waitpid(child, nullptr, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

int kill_program(int pid) {
    if (pid <= 0) return ERR_INVALID_PARAM;
    if (kill(pid, SIGKILL) == 0 || errno == ESRCH) return 0;
    return ERR_KILL;
}

int get_exit_status(int pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool process_exists(int pid) { return !(kill(pid, 0) == -1 && errno == ESRCH); }

int wait_client_mutex(const char* dir, double timeout) {
    std::string path = std::string(dir) + "/lockfile";
    double start = dtime();
    for (;;) {
        int retval = client_lock.lock(path.c_str());
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        nuvix_sleep(1);
        if (dtime() - start > timeout) return retval;
    }
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        send_each(descendants, SIGTERM);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int i = 0; i < KILL_CHECKS; i++) {
        if (!any_process_exists(descendants)) return;
        nuvix_sleep(1);
    }
    send_each(descendants, SIGTERM);
    get_descendants(getpid(), descendants);
    send_each(descendants, SIGTERM);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    send_each(descendants, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

int process_priority_value(int priority) {
    switch (priority) {
        case 1: return 19;
        case 2: return 10;
        case 3: return 0;
        case 4: return -10;
        case 5: return -16;
        default: return 0;
    }
}
