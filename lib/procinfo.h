// The process table: one PROCINFO per process, rebuilt for every query (nothing is cached),
// and what is computed from it: the CPU time and memory of a task's process trees, the
// usage of everything outside the client platform, and the descendants of a process.
// On Linux the table is read from /proc; elsewhere from the output of `ps`.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct PROCINFO {
    int id = 0;
    int parentid = 0;
    double swap_size = 0;         // virtual size, bytes
    double working_set_size = 0;  // resident size, bytes
    unsigned long page_fault_count = 0;
    double user_time = 0;         // CPU seconds, user and system together
    double kernel_time = 0;       // 0 from these sources; summed like user_time
    // Belongs to the client platform or to this task's own process tree.
    bool is_platform_process = false;
    bool is_low_priority = false;
    char command[256] = "";       // the executable's name
    bool scanned = false;         // already counted in the current tree walk
    std::vector<int> children;

    void clear() { *this = PROCINFO(); }
};

using PROC_MAP = std::map<int, PROCINFO>;

// Fills pm with every process of the machine. 0, or ERR_OPENDIR (Linux) / ERR_FOPEN and
// ERR_FGETS (ps) when the table cannot be read.
int procinfo_setup(PROC_MAP& pm);
// The same from `ps` on every platform (on Linux for comparison with /proc).
int procinfo_setup_ps(PROC_MAP& pm);
// Fills pm with pid and its descendants only, read from /proc: a fresh reading like the
// whole table's, with the same records and links, at the cost of the tree rather than of
// the machine. 0 (an empty map when pid does not exist), or ERR_OPENDIR.
int procinfo_setup_tree(int pid, PROC_MAP& pm);
// Whether this system lists each thread's children in /proc, which the tree reading needs.
bool procinfo_tree_readable();
// Reads `ps` output (a header line, then pid ppid rss vsz page-ins time command) from f.
// 0, or ERR_FGETS when there is not even a header line.
int procinfo_read_ps(FILE* f, PROC_MAP& pm);

// Adds to pi the usage of the process pi.id and of the processes in other_pids (when given),
// each with its descendants (whose CPU times add up and whose sizes count by maximum), and
// marks them all as the platform's. Processes named graphics_exec (when given) are marked too.
void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec);
// Sets pi to the summed usage of every process outside the platform, VirtualBox's own
// service processes left out.
void procinfo_non_nuvix(PROCINFO& pi, const PROC_MAP& pm);

// CPU seconds of pid and all its descendants; 0 when the table cannot be read. Only the
// tree is read where the system allows it, the whole table elsewhere.
double process_tree_cpu_time(int pid);
// The same from a table already read (its walk marks are used up).
double process_tree_cpu_time(int pid, PROC_MAP& pm);
// The descendants of pid, depth first, parents before their children (siblings in id
// order); empty when the table cannot be read. Read like process_tree_cpu_time.
void get_descendants(int pid, std::vector<int>& pids);

// When the process pid started (seconds since 1970, to within a second) and its command-line
// arguments: true when both could be read. From /proc; false where there is none.
bool process_start_and_arguments(int pid, double& start_time, std::vector<std::string>& args);

// Whether pid names no running process: none at all, or one that has ended and waits to be
// reaped (a zombie, whose command line is gone). From /proc, else only whether it exists.
bool process_has_ended(int pid);

// User plus system CPU seconds of pid from /proc; 0 when that cannot be read.
double linux_cpu_time(int pid);
