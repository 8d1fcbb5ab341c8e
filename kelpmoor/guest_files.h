// The files through which the guest reports back. The guest writes them into the directory
// "shared" of the slot, which the machine sees as a shared folder; the job names them without
// a directory. These functions read them and turn them into reports to the client.
//
// The guest controls everything in "shared", symbolic links included. Every file there is
// reached from a descriptor of "shared" itself (opened as a directory without following a
// link), one path component at a time, each without following a link; it is read only
// when it is a regular file with one link, and up to GUEST_FILE_SIZE_LIMIT bytes. So a
// guest cannot make the wrapper read (and send on), write or delete a file of the host,
// stall it on a FIFO, or make it read without end. A file with more than one link is
// another name of a file that may live outside "shared" (a host file hard-linked there) and
// is no more the guest's than a symbolic link. A link of either kind, a path through a link,
// a "." or ".." component, any other kind of entry and a file past the limit all read as a
// file that cannot be read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "driver_context.h"
#include "vboxjob.h"

// The directory shared with the guest, relative to the slot directory.
inline constexpr const char* SHARED_DIRECTORY = "shared";

// The most bytes read from one guest file; a larger one is logged and read as unreadable.
inline constexpr size_t GUEST_FILE_SIZE_LIMIT = 65536;

// While one is alive, the functions below reach "shared" through one descriptor of it (opened
// as a directory, without following a link, when the first of them needs it), instead of
// opening "shared" anew for every file: a pass that looks at several files opens it once,
// one that looks at none not at all. A visit made while another is alive changes nothing;
// when "shared" cannot be opened so, each file is looked for as without a visit.
// Main thread only.
class SHARED_DIRECTORY_VISIT {
public:
    SHARED_DIRECTORY_VISIT();
    ~SHARED_DIRECTORY_VISIT();
    SHARED_DIRECTORY_VISIT(const SHARED_DIRECTORY_VISIT&) = delete;
    SHARED_DIRECTORY_VISIT& operator=(const SHARED_DIRECTORY_VISIT&) = delete;

private:
    bool owner = false;
};

// "shared/" + name.
std::string shared_file_path(const std::string& name);

// True when "shared" is a real directory: not a link, whatever it points to.
bool is_shared_directory();

// True when `name` is not empty and "shared/" + name exists (a link counts as existing
// without being followed; a path through a link does not exist).
bool shared_file_exists(const std::string& name);

// The status of "shared/" + name itself, a link not followed: 0, or the system error
// number (ENOENT for a path through a link or an empty name).
int shared_file_status(const std::string& name, struct stat& st);

// True when `st` is the status of a file the guest owns: a regular file with no other name
// (one link).
bool is_guest_own_file(const struct stat& st);

// Deletes "shared/" + name itself (a link, not its target): true when it is gone.
bool delete_shared_file(const std::string& name);

// Copies the slot file `source` to "shared/" + name, replacing whatever is there: the copy
// is made beside the destination and renamed over it, so a link there is replaced, never
// written through. 0, or an error code with nothing changed.
int copy_to_shared_file(const std::string& source, const std::string& name);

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

// The longest delay of a temporary exit the guest may ask for: one week.
inline constexpr int GUEST_TEMPORARY_EXIT_DELAY_LIMIT = 7 * 24 * 3600;

// The same for the temporary-exit trigger file, whose first line is the delay in seconds.
// A delay outside 0 to GUEST_TEMPORARY_EXIT_DELAY_LIMIT is none to hand the client (a
// negative one, a task parked for years): it is held at the nearer end, with a warning.
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   const VBOX_JOB& job);

// For each trickle trigger file of the job that exists, in job order: sends its whole
// content as a trickle-up of the variety named by the file, then deletes the file, so each
// appearance sends at most one trickle-up and a failed one is not retried. A trigger that
// cannot be read (a link or a file past the limit among them) is deleted without sending
// anything.
void check_trickle_triggers(const VBOX_JOB& job, DRIVER_RUNTIME& runtime);

// For each intermediate upload of the job whose file exists: asks the client once to
// upload it (under its bare name), then polls the upload's status until it is done. A
// request that fails is marked `ignore` and never repeated; the flags live in memory only.
// An upload file that is not the guest's own (a link, a file with another name) is logged
// once and never requested.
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
