// SIGBUS on the client's memory-mapped channels: the file was cut short under the mapping.
// State: the mapped block and whether it was lost, read by the signal handler.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "diagnostics.h"
#include "runtime_state.h"

namespace {

std::atomic<uintptr_t> block_start{0};
std::atomic<size_t> block_size{0};
std::atomic<bool> lost{false};

void on_bus_error(int sig, siginfo_t* info, void*) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t start = block_start.load();
    const size_t size = block_size.load();
    if (start && at >= start && at - start < size) {
        // mmap is a plain system call, safe here; the faulting access is retried on return.
        void* p = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (p != MAP_FAILED) {
            lost = true;
            return;
        }
    }
    nuvix_catch_signal(sig);
}

}  // namespace

namespace nuvix_runtime {

void watch_channel_faults(void* block, size_t size) {
    block_size = size;
    block_start = reinterpret_cast<uintptr_t>(block);
}

void install_channel_fault_handler() {
    if (!block_start.load()) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigaction(SIGBUS, &action, nullptr);
}

bool channels_lost() { return lost.load(); }

}  // namespace nuvix_runtime
