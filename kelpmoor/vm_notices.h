// What tells the wrapper, without asking VirtualBox, that the machine may have changed its
// state: the end of the VM process, and a state line VirtualBox wrote into the VM log.
// Almost every change announces itself one of these ways (the process ends when the machine
// powers off, saves, aborts or is killed; VBox.log records every change of the VM's state,
// a Guru Meditation and the pauses VirtualBox makes itself), so the supervision loop asks
// for the state only when one of them speaks, and otherwise rarely.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// What the controller could tell since the last look.
struct VM_NOTICES {
    // The controller watches both the VM process and the VM log: without that, no notice
    // comes and the state must be asked for on every pass. `missing` then says why.
    bool available = false;
    const char* missing = "";
    // The VM process has ended (it stays ended: every look after the end says so).
    bool process_ended = false;
    // The VM log gained a state line, or more than could be read, since the last look.
    bool state_line = false;
};

// True when `line` (one line of VBox.log, without its end) records a change of the
// machine's state: "Changing the VM state from 'RUNNING' to 'SUSPENDED'" (with or without a
// full stop), "Console: Machine state changed to 'Paused'", the "!!" banner's
// "Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)", "Resuming VM execution, reason 'host
// resume'". A guest's own log line ("Guest Log:") never counts, whatever it says.
bool is_vm_state_line(std::string_view line);

// Follows a log file that is only ever appended to, or rotated (renamed away and a fresh
// file made under its name): each read takes only what was appended since the last, and a
// line is looked at once it is whole. Not copyable: it owns the open file.
class VM_LOG_FOLLOWER {
public:
    // The most a read takes; the rest is skipped and counts as a state line, so a flood of
    // lines cannot hide one nor hold up the pass.
    static constexpr size_t READ_LIMIT = 1 << 20;
    // A line is looked at for its first this many bytes.
    static constexpr size_t LINE_LIMIT = 4096;

    VM_LOG_FOLLOWER() = default;
    ~VM_LOG_FOLLOWER();
    VM_LOG_FOLLOWER(const VM_LOG_FOLLOWER&) = delete;
    VM_LOG_FOLLOWER& operator=(const VM_LOG_FOLLOWER&) = delete;

    // Reads what `path` gained since the last read. The first read of a path starts at its
    // end: what was written before is history the caller learns by asking. A file renamed
    // away is read to its end, then the new file under the name from its start; a file cut
    // shorter is read again from its start. True when the path's file is open after the
    // read (false: none there, or it cannot be opened or read).
    bool read(const std::string& path);
    // Whether a read since the last call found a state line; clears it.
    bool take_state_line();
    // Whether the last read left the file open: the log can be followed.
    bool following() const { return fd_ >= 0; }
    // Forgets the file: the next read starts afresh at the end of whatever is there.
    void reset();

private:
    void close_file();
    // Reads from the open file to its end (at most up to the read limit).
    bool read_to_end();
    void take_lines(const char* data, size_t size);
    void end_line();

    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;  // the start of a line whose end has not been written yet
    bool partial_cut_ = false;
    bool state_line_ = false;
};

// Watches the VM process for its end through a process descriptor, so that no process that
// later gets the same id can pass for it. Not copyable: it owns the descriptor.
class VM_PROCESS_WATCH {
public:
    VM_PROCESS_WATCH() = default;
    ~VM_PROCESS_WATCH();
    VM_PROCESS_WATCH(const VM_PROCESS_WATCH&) = delete;
    VM_PROCESS_WATCH& operator=(const VM_PROCESS_WATCH&) = delete;

    // Starts watching process `pid` (forgetting any earlier one). False when there is no
    // such process, or it cannot be watched: ended() then tells which.
    bool watch(int pid);
    // Whether a process is being watched, or was until it ended.
    bool watching() const { return pid_ > 0; }
    // Whether the watched process has ended; false when none is watched.
    bool ended();
    void reset();

private:
    int pid_ = 0;
    int fd_ = -1;  // -1 where the system has no process descriptors: the id is asked
    bool ended_ = false;
};
