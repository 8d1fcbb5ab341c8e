// The cost of one process-tree CPU query, reading the process table from /proc and, for
// comparison, from `ps` output. Extra idle processes are started when the machine has fewer
// than a few hundred, so that both readers see a realistic table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "procinfo.h"

namespace {

constexpr size_t WANTED_PROCESSES = 300;

template <class F>
double microseconds_per_call(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++) f();
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

}  // namespace

int main() {
    PROC_MAP pm;
    if (procinfo_setup(pm)) {
        fprintf(stderr, "process table cannot be read\n");
        return 1;
    }
    std::vector<pid_t> idle;
    for (size_t n = pm.size(); n < WANTED_PROCESSES; n++) {
        pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        if (pid > 0) idle.push_back(pid);
    }
    pm.clear();
    procinfo_setup(pm);
    printf("processes on the machine: %zu (%zu started for the run)\n", pm.size(), idle.size());

    int self = getpid();
    double sink = 0;
    double proc_us = microseconds_per_call(200, [&] { sink += process_tree_cpu_time(self); });
    printf("process_tree_cpu_time from /proc: %10.1f us per call\n", proc_us);

    bool have_ps = access("/bin/ps", X_OK) == 0;
    if (have_ps) {
        double ps_us = microseconds_per_call(20, [&] {
            PROC_MAP table;
            if (procinfo_setup_ps(table) == 0) sink += process_tree_cpu_time(self, table);
        });
        printf("process_tree_cpu_time from ps:    %10.1f us per call\n", ps_us);
        printf("/proc is %.1f times cheaper\n", ps_us / proc_us);
    } else {
        printf("no /bin/ps here: the ps reader was not measured\n");
    }

    for (pid_t pid : idle) kill(pid, SIGKILL);
    for (pid_t pid : idle) waitpid(pid, nullptr, 0);
    return sink < 0;
}
