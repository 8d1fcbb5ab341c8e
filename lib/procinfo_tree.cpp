// What is computed from the process table: tree totals, outside usage, descendants.
#include <algorithm>
#include <cstring>

#include "procinfo.h"

namespace {

// Adds the descendants of p to pi: CPU times add up, sizes count by maximum.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, const PROCINFO& p) {
    for (int child_id : p.children) {
        auto it = pm.find(child_id);
        if (it == pm.end()) continue;
        PROCINFO& child = it->second;
        if (child.scanned) return;  // a loop in the table
        pi.user_time += child.user_time;
        pi.kernel_time += child.kernel_time;
        pi.swap_size = std::max(pi.swap_size, child.swap_size);
        pi.working_set_size = std::max(pi.working_set_size, child.working_set_size);
        child.scanned = true;
        child.is_platform_process = true;
        add_child_totals(pi, pm, child);
    }
}

void walk_descendants(int pid, PROC_MAP& pm, std::vector<int>& pids) {
    auto it = pm.find(pid);
    if (it == pm.end() || it->second.scanned) return;
    it->second.scanned = true;
    for (int child : it->second.children) {
        pids.push_back(child);
        walk_descendants(child, pm, pids);
    }
}

}  // namespace

void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec) {
    for (auto& [id, p] : pm) {
        bool ours = id == pi.id ||
                    (other_pids &&
                     std::find(other_pids->begin(), other_pids->end(), id) != other_pids->end());
        // A root already counted as another root's descendant would be counted twice.
        if (ours && !p.scanned) {
            pi.user_time += p.user_time;
            pi.kernel_time += p.kernel_time;
            pi.swap_size += p.swap_size;
            pi.working_set_size += p.working_set_size;
            p.is_platform_process = true;
            p.scanned = true;
            add_child_totals(pi, pm, p);
        }
        if (graphics_exec && !strcmp(p.command, graphics_exec)) p.is_platform_process = true;
    }
}

void procinfo_non_nuvix(PROCINFO& pi, const PROC_MAP& pm) {
    pi.clear();
    for (const auto& [id, p] : pm) {
        if (p.is_platform_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        pi.user_time += p.user_time;
        pi.kernel_time += p.kernel_time;
        pi.swap_size += p.swap_size;
        pi.working_set_size += p.working_set_size;
    }
}

double process_tree_cpu_time(int pid, PROC_MAP& pm) {
    PROCINFO pi;
    pi.id = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.user_time + pi.kernel_time;
}

namespace {

// The records a query of pid's tree needs: the tree alone where /proc lists children,
// else the whole table.
int read_tree(int pid, PROC_MAP& pm) {
    return procinfo_tree_readable() ? procinfo_setup_tree(pid, pm) : procinfo_setup(pm);
}

}  // namespace

double process_tree_cpu_time(int pid) {
    PROC_MAP pm;
    if (read_tree(pid, pm)) return 0;
    return process_tree_cpu_time(pid, pm);
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (read_tree(pid, pm)) return;
    walk_descendants(pid, pm, pids);
}
