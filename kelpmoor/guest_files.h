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

#include "driver_context.h"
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

// For each trickle trigger file of the job that exists, in job order: sends its whole
// content as a trickle-up of the variety named by the file, then deletes the file, so each
// appearance sends at most one trickle-up and a failed one is not retried. A trigger that
// cannot be read (a link among them) is deleted without sending anything.
void check_trickle_triggers(const VBOX_JOB& job, DRIVER_RUNTIME& runtime);

// For each intermediate upload of the job whose file exists: asks the client once to
// upload it (under its bare name), then polls the upload's status until it is done. A
// request that fails is marked `ignore` and never repeated; the flags live in memory only.
void check_intermediate_uploads(VBOX_JOB& job, DRIVER_RUNTIME& runtime);

// Elapsed time of the last periodic trickle-up; 0 at the start of every run.
extern double last_trickle_report_time;

// Sends the periodic trickle-up ("cpu_time", carrying the elapsed time) once the elapsed
// time is at least `trickle_period` past the last one.
void check_trickle_period(double& elapsed_time, double& trickle_period, DRIVER_RUNTIME& runtime);

// Turns the user's preferences into the machine's limits: the CPU cap from
// cpu_usage_limit (0 means 100, at least 1) and, when either transfer limit is set, the
// network limit in KB/s from the stricter non-zero one. A limit of 0 leaves the last one.
void set_throttles(const APP_INIT_DATA& init_data, VBOX_VM& vm);

// The port announcements report_web_graphics_url and report_remote_desktop_info belong to
// the machine start and are declared with the driver context.
