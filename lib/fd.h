// FD: a file descriptor that closes itself when its holder goes.
#pragma once

#include <unistd.h>

class FD {
public:
    explicit FD(int fd = -1) : fd(fd) {}
    FD(FD&& other) noexcept : fd(other.release()) {}
    FD& operator=(FD&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    ~FD() { reset(); }
    int get() const { return fd; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    // Closes the descriptor held, if any, and holds `f`.
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }

private:
    int fd;
};
