#include "vbox_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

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

int VBOX_COMMAND::execute(std::string& output, int* exit_status) const {
    output.clear();
    std::vector<std::string> full = argv();
    // Built before the spawn; the child only execs.
    std::vector<char*> cargv;
    for (auto& a : full)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Close-on-exec, so that no other child keeps the pipe open and delays the end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid;
    int spawned = posix_spawnp(&pid, PROGRAM, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return spawned;
    }

    char piece[4096];
    for (;;) {
        ssize_t n = read(fds[0], piece, sizeof piece);
        if (n > 0) {
            output.append(piece, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return 0;
}
