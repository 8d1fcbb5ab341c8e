// Whether anything in a directory may have changed since the last look, from the kernel's
// change notices: a pass can then leave alone the files nothing touched (the VM log, the
// guest's trigger and progress files) instead of looking at each of them every second.
//
// A watch answers for the entries of the directory itself (created, written, touched,
// renamed or removed), not for those of its subdirectories. It errs on the side of looking:
// its first answer, any notice, a lost notice, a directory renamed or removed, a system
// without notices and every FULL_LOOK_CALLS-th answer even without a notice (a file system
// that gives none) all say "may have changed".
#pragma once

#include <string>

class DIRECTORY_WATCH {
public:
    // Answers without a notice at most this many times in a row.
    static constexpr int FULL_LOOK_CALLS = 10;

    DIRECTORY_WATCH() = default;
    ~DIRECTORY_WATCH();
    // A copy watches afresh: its first answer is "may have changed".
    DIRECTORY_WATCH(const DIRECTORY_WATCH&) {}
    DIRECTORY_WATCH& operator=(const DIRECTORY_WATCH& other);

    // True when an entry of `dir` (relative to the working directory; a link there is not
    // followed) may have changed since the last call that returned true. The watch is set
    // up by the first call, before the look that call asks for, so no change after it is
    // missed. A call for another directory than the last starts afresh.
    bool may_have_changed(const std::string& dir);
    // Whether the kernel's notices are coming for the directory of the last call; false
    // before the first call, after a failed set-up and where the system has none.
    bool watching() const { return fd_ >= 0; }

private:
    void stop();

    std::string dir_;
    int fd_ = -1;
    int quiet_calls_ = 0;
    int retry_in_ = 0;  // calls to wait before trying again to set the watch up
};
