// A tree of real processes for tests. Node 0 is forked from the test; every other node is
// forked by its parent node. Each node does its work (CPU, memory), reports, then ticks a
// shared counter about once a millisecond until the tree is released.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

enum class OnSigterm {
    die,         // the default action
    record,      // note the signal and carry on
    record_end,  // note it, end the node's children, wait for them and end
};

struct TreeNode {
    int parent = -1;  // index of the parent node; -1 for the root
    double cpu_seconds = 0;
    size_t resident_bytes = 0;
    OnSigterm on_sigterm = OnSigterm::die;
};

namespace process_tree_detail {
inline int signal_fd = -1;
inline volatile sig_atomic_t sigterm_seen = 0;
inline void on_sigterm(int) {
    pid_t self = getpid();
    if (write(signal_fd, &self, sizeof self) < 0) {
    }
    sigterm_seen = 1;
}
inline double process_cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
}  // namespace process_tree_detail

class ProcessTree {
public:
    explicit ProcessTree(std::vector<TreeNode> nodes) : nodes_(std::move(nodes)) {
        counters_ = static_cast<std::atomic<long>*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (pipe(report_) != 0 || pipe(release_) != 0 || pipe(signals_) != 0) abort();
        pid_t root = fork();
        if (root == 0) run_node(0);
        close(report_[1]);
        close(release_[0]);
        close(signals_[1]);
        pids_.resize(nodes_.size());
        cpu_.resize(nodes_.size());
        for (size_t i = 0; i < nodes_.size(); i++) {
            Report r;
            if (read(report_[0], &r, sizeof r) != sizeof r) abort();
            pids_[r.index] = r.pid;
            cpu_[r.index] = r.cpu;
        }
        root_ = root;
    }
    ~ProcessTree() {
        for (int pid : pids_) kill(pid, SIGCONT);
        close(release_[1]);
        waitpid(root_, nullptr, 0);
        close(report_[0]);
        close(signals_[0]);
        munmap(counters_, 4096);
    }
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    int pid(size_t i) const { return pids_[i]; }
    const std::vector<int>& pids() const { return pids_; }
    double cpu(size_t i) const { return cpu_[i]; }
    long ticks(size_t i) const { return counters_[i].load(); }
    // The SIGTERMs the nodes have noted so far, counted per process id.
    std::map<int, int> sigterms() {
        std::map<int, int> count;
        pollfd p{signals_[0], POLLIN, 0};
        pid_t pid;
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) &&
               read(signals_[0], &pid, sizeof pid) == sizeof pid) {
            count[pid]++;
        }
        return count;
    }

private:
    struct Report {
        size_t index;
        int pid;
        double cpu;
    };

    [[noreturn]] void run_node(size_t index) {
        using namespace process_tree_detail;
        close(report_[0]);
        close(release_[1]);
        close(signals_[0]);
        const TreeNode& node = nodes_[index];
        signal_fd = signals_[1];
        if (node.on_sigterm != OnSigterm::die) {
            struct sigaction sa {};
            sa.sa_handler = on_sigterm;
            sigaction(SIGTERM, &sa, nullptr);
        }
        // Children first, so that they share none of this node's memory.
        std::vector<pid_t> children;
        for (size_t i = 0; i < nodes_.size(); i++) {
            if (nodes_[i].parent != static_cast<int>(index)) continue;
            pid_t child = fork();
            if (child == 0) run_node(i);
            children.push_back(child);
        }
        volatile double sink = 0;
        while (process_cpu() < node.cpu_seconds) sink = sink + 1;
        if (node.resident_bytes) {
            char* mem = static_cast<char*>(malloc(node.resident_bytes));
            memset(mem, 1, node.resident_bytes);
            sink = sink + mem[node.resident_bytes / 2];
        }
        Report r{index, getpid(), process_cpu()};
        if (write(report_[1], &r, sizeof r) != sizeof r) _exit(1);
        pollfd p{release_[0], POLLIN, 0};
        while (poll(&p, 1, 1) == 0 || (p.revents == 0)) {
            counters_[index]++;
            if (sigterm_seen && node.on_sigterm == OnSigterm::record_end) break;
        }
        for (pid_t child : children) {
            if (sigterm_seen && node.on_sigterm == OnSigterm::record_end) kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
        _exit(0);
    }

    std::vector<TreeNode> nodes_;
    std::vector<int> pids_;
    std::vector<double> cpu_;
    std::atomic<long>* counters_;
    int report_[2], release_[2], signals_[2];
    pid_t root_ = -1;
};
