#include "directory_watch.h"

#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

// After a failed set-up (no such directory yet, out of notice instances), how many calls go
// by before the next try; each of them says "may have changed".
constexpr int RETRY_CALLS = 10;

}  // namespace

DIRECTORY_WATCH::~DIRECTORY_WATCH() { stop(); }

DIRECTORY_WATCH& DIRECTORY_WATCH::operator=(const DIRECTORY_WATCH& other) {
    if (this != &other) {
        stop();
        dir_.clear();
    }
    return *this;
}

void DIRECTORY_WATCH::stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    quiet_calls_ = 0;
}

bool DIRECTORY_WATCH::may_have_changed(const std::string& dir) {
#ifdef __linux__
    if (dir != dir_) {
        stop();
        retry_in_ = 0;
        dir_ = dir;
    }
    if (fd_ < 0) {
        if (retry_in_ > 0) {
            --retry_in_;
            return true;
        }
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        if (fd_ >= 0 && inotify_add_watch(fd_, dir_.c_str(), events | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
            stop();
        }
        if (fd_ < 0) retry_in_ = RETRY_CALLS;
        return true;
    }
    // Every notice that came counts the same: something changed. A notice that the watch
    // itself is gone (the directory removed or renamed, the queue overflowed) ends it, and
    // the next call sets it up again on whatever then has the name.
    bool changed = false;
    bool ended = false;
    alignas(inotify_event) char buf[4096];
    for (int reads = 0; reads < 64; reads++) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        changed = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) ended = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    if (ended) stop();
    if (changed || ++quiet_calls_ >= FULL_LOOK_CALLS) {
        quiet_calls_ = 0;
        return true;
    }
    return false;
#else
    (void)dir;
    return true;
#endif
}
