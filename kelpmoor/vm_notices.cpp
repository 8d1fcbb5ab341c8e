#include "vm_notices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "procinfo.h"

namespace {

// How much one pread takes while following the log.
constexpr size_t READ_CHUNK = 64 * 1024;

// True when `marker` occurs in `line` before `limit` (the start of a guest's text).
bool written_by_virtualbox(std::string_view line, std::string_view marker, size_t limit) {
    size_t at = line.find(marker);
    return at != std::string_view::npos && at < limit;
}

}  // namespace

bool is_vm_state_line(std::string_view line) {
    // Whatever the guest writes comes after this marker; only what precedes it is
    // VirtualBox's own.
    const size_t guest = std::min(line.find("Guest Log:"), line.size());
    if (written_by_virtualbox(line, "Changing the VM state from '", guest) ||
        written_by_virtualbox(line, "Console: Machine state changed to '", guest) ||
        written_by_virtualbox(line, "Resuming VM execution, reason '", guest)) {
        return true;
    }
    // The Guru Meditation banner: "!!  Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)", and
    // from later versions on "!! VCPU0: Guru Meditation ...".
    size_t bang = line.find("!!");
    if (bang >= guest) return false;
    size_t guru = line.find("Guru Meditation ", bang);
    return guru != std::string_view::npos && guru < guest;
}

VM_LOG_FOLLOWER::~VM_LOG_FOLLOWER() { close_file(); }

void VM_LOG_FOLLOWER::close_file() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    partial_.clear();
    partial_cut_ = false;
}

void VM_LOG_FOLLOWER::reset() {
    close_file();
    path_.clear();
}

bool VM_LOG_FOLLOWER::take_state_line() {
    bool seen = state_line_;
    state_line_ = false;
    return seen;
}

void VM_LOG_FOLLOWER::end_line() {
    if (is_vm_state_line(partial_)) state_line_ = true;
    partial_.clear();
    partial_cut_ = false;
}

void VM_LOG_FOLLOWER::take_lines(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
        const char* eol = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* stop = eol ? eol : end;
        size_t room = LINE_LIMIT - std::min(LINE_LIMIT, partial_.size());
        size_t take = std::min(room, static_cast<size_t>(stop - data));
        partial_.append(data, take);
        if (take < static_cast<size_t>(stop - data)) partial_cut_ = true;
        if (!eol) break;
        end_line();
        data = eol + 1;
    }
}

bool VM_LOG_FOLLOWER::read_to_end() {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    if (st.st_size < offset_) {
        // Cut shorter: what is there now was written after the cut.
        offset_ = 0;
        partial_.clear();
        partial_cut_ = false;
    }
    if (st.st_size - offset_ > static_cast<off_t>(READ_LIMIT)) {
        // More than a pass should read: what was skipped may have held a state line.
        offset_ = st.st_size;
        partial_.clear();
        partial_cut_ = false;
        state_line_ = true;
        return true;
    }
    char buf[READ_CHUNK];
    for (size_t total = 0; total < READ_LIMIT;) {
        ssize_t n = pread(fd_, buf, sizeof buf, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        offset_ += n;
        total += static_cast<size_t>(n);
        take_lines(buf, static_cast<size_t>(n));
    }
    return true;
}

bool VM_LOG_FOLLOWER::read(const std::string& path) {
    bool first_read = path != path_;
    if (first_read) {
        close_file();
        path_ = path;
    }
    struct stat st;
    const bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (fd_ >= 0) {
        if (present && st.st_dev == device_ && st.st_ino == inode_) {
            if (read_to_end()) return true;
            close_file();
            return false;
        }
        // Renamed away (rotated) or removed: the rest of the old file, whose last line is
        // as whole as it will ever be, then the new file from its start.
        read_to_end();
        if (!partial_.empty()) end_line();
        close_file();
    }
    if (!present) return false;
    // O_NONBLOCK: something other than a file put in the log's place cannot stall a pass.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        close_file();
        return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    offset_ = first_read ? st.st_size : 0;
    if (read_to_end()) return true;
    close_file();
    return false;
}

VM_PROCESS_WATCH::~VM_PROCESS_WATCH() { reset(); }

void VM_PROCESS_WATCH::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pid_ = 0;
    ended_ = false;
}

bool VM_PROCESS_WATCH::watch(int pid) {
    reset();
    if (pid <= 0) return false;
    pid_ = pid;
#ifdef __linux__
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd_ < 0 && errno == ESRCH) ended_ = true;
#endif
    // Without a descriptor (an older kernel, another system) the id is asked each time.
    if (fd_ < 0 && !ended_ && process_has_ended(pid)) ended_ = true;
    return !ended_;
}

bool VM_PROCESS_WATCH::ended() {
    if (ended_ || pid_ <= 0) return ended_;
    if (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ended_ = true;
            close(fd_);
            fd_ = -1;
        }
    } else if (process_has_ended(pid_)) {
        ended_ = true;
    }
    return ended_;
}
