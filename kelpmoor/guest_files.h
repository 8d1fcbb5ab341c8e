// The files through which the guest reports back. The guest writes them into the directory
// "shared" of the slot, which the machine sees as a shared folder; the job names them without
// a directory. These functions read them and turn them into reports to the client.
//
// The guest controls everything in "shared", symbolic links included: every file there is
// opened without following a final link and only when it is a regular file, so a guest
// cannot make the wrapper read (and send on) a file of the host, nor stall it on a FIFO. A
// link or any other kind of entry reads as a file that cannot be read.
#pragma once

#include <string>

#include "vboxjob.h"

// The directory shared with the guest, relative to the slot directory.
inline constexpr const char* SHARED_DIRECTORY = "shared";

// "shared/" + name.
std::string shared_file_path(const std::string& name);

// True when `name` is not empty and "shared/" + name exists (a link counts as existing
// without being followed).
bool shared_file_exists(const std::string& name);

// Reads the job's progress file: the last number that begins a line within its final 32
// bytes, clamped to 0..1 (0 when there is none). False, with `fraction_done` untouched,
// when the file cannot be opened.
bool read_fraction_done(double& fraction_done, const VBOX_JOB& job);

// Reads the completion trigger file: line 1 the exit status, line 2 the notice flag
// (non-zero: show the message to the user), the rest the message with its line ends.
// `exit_code` becomes 0 and `message` empty first; an unreadable file leaves them so and
// `is_notice` as it was.
void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               const VBOX_JOB& job);

// The same for the temporary-exit trigger file, whose first line is the delay in seconds.
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   const VBOX_JOB& job);
