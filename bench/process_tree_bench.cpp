// The cost of one process-tree CPU query with a few hundred processes on the machine: the
// query as the wrapper makes it (a small tree, like a VM process and its helper, read alone
// from /proc), the same query over the whole table from /proc, and, for comparison, over the
// whole table from `ps` output. Idle processes are started when the machine has fewer than
// a few hundred, so that every reader sees a realistic table; they are the bench's children,
// so a query of the bench's own tree shows the tree reading at its dearest.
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

// A process with one child, both idle until killed: the shape of a VM's tree.
pid_t start_small_tree() {
    pid_t root = fork();
    if (root == 0) {
        setpgid(0, 0);  // a group of its own, ended as one
        if (fork() == 0) {
            pause();
            _exit(0);
        }
        pause();
        _exit(0);
    }
    if (root > 0) setpgid(root, root);
    return root;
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

    pid_t small = start_small_tree();
    usleep(100000);  // its child is started
    PROC_MAP tree;
    procinfo_setup_tree(small, tree);
    printf("the queried tree: %zu processes\n", tree.size());

    double sink = 0;
    const bool tree_readable = procinfo_tree_readable();
    double tree_us = 0;
    if (tree_readable) {
        tree_us = microseconds_per_call(2000, [&] { sink += process_tree_cpu_time(small); });
        printf("process_tree_cpu_time, the tree from /proc:  %10.1f us per call\n", tree_us);
        double own_us = microseconds_per_call(50, [&] { sink += process_tree_cpu_time(getpid()); });
        printf("  (the bench's own tree of %zu processes:      %10.1f us per call)\n", idle.size() + 3,
               own_us);
    } else {
        printf("this kernel lists no children in /proc: queries read the whole table\n");
    }
    double whole_us = microseconds_per_call(200, [&] {
        PROC_MAP table;
        if (procinfo_setup(table) == 0) sink += process_tree_cpu_time(small, table);
    });
    printf("process_tree_cpu_time, whole table from /proc:%9.1f us per call\n", whole_us);

    bool have_ps = access("/bin/ps", X_OK) == 0;
    if (have_ps) {
        double ps_us = microseconds_per_call(20, [&] {
            PROC_MAP table;
            if (procinfo_setup_ps(table) == 0) sink += process_tree_cpu_time(small, table);
        });
        printf("process_tree_cpu_time, whole table from ps:  %10.1f us per call\n", ps_us);
        if (tree_readable) printf("the query from /proc is %.1f times cheaper than from ps\n", ps_us / tree_us);
        printf("the whole table from /proc is %.1f times cheaper than from ps\n", ps_us / whole_us);
    } else {
        printf("no /bin/ps here: the ps reader was not measured\n");
    }

    kill(-small, SIGKILL);
    waitpid(small, nullptr, 0);
    for (pid_t pid : idle) kill(pid, SIGKILL);
    for (pid_t pid : idle) waitpid(pid, nullptr, 0);
    return sink < 0;
}
