// A full disk for the code under test, as root too: while a FULL_DISK lives, the process
// cannot write any file past `bytes` (the soft RLIMIT_FSIZE, with SIGXFSZ ignored, so a
// write past it fails with EFBIG). Pipes and terminals are not limited. Links to /dev/full
// would do the same for one file, but the slot's files are never written through links.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

class FULL_DISK {
public:
    explicit FULL_DISK(size_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = before;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FULL_DISK() {
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, old_handler);
    }
    FULL_DISK(const FULL_DISK&) = delete;
    FULL_DISK& operator=(const FULL_DISK&) = delete;

    bool set = false;  // whether the limit took

private:
    struct rlimit before {};
    void (*old_handler)(int) = SIG_DFL;
};
