// A System V shared-memory segment of a test's own, filled with one byte value, removed at
// the end. Where the system has no System V shared memory (or forbids it), `unavailable`
// says why, for the test to skip.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class SYSV_SEGMENT {
public:
    // `tag` keeps the keys of different tests of one process apart.
    SYSV_SEGMENT(int tag, size_t size, char fill) : size(size) {
        key = static_cast<key_t>(0x4b000000 | (tag & 0xf) << 20 | (getpid() & 0xfffff));
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno == ENOSYS || errno == EPERM || errno == EACCES) {
                unavailable = std::string("System V shared memory is not available here: ") +
                              strerror(errno);
            }
            return;
        }
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) return;
        bytes = static_cast<char*>(p);
        memset(bytes, fill, size);
    }
    ~SYSV_SEGMENT() {
        if (bytes) shmdt(bytes);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    SYSV_SEGMENT(const SYSV_SEGMENT&) = delete;
    SYSV_SEGMENT& operator=(const SYSV_SEGMENT&) = delete;

    bool ready() const { return bytes != nullptr; }
    std::string content() const { return bytes ? std::string(bytes, size) : ""; }

    key_t key = 0;
    std::string unavailable;  // non-empty when the system offers no segments

private:
    size_t size;
    int id = -1;
    char* bytes = nullptr;
};
