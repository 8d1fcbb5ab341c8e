// The whole state of one clientsim session, kept in one place: what the client holds for
// the slot, what it has sent and seen, and the record of every run of the program. The
// concerns that work on it each have a source file of their own:
//
//   slot.cpp          prepares the slot: directories, task files, the shared-memory file
//   init_data.cpp     builds, rewrites and updates init_data.xml
//   channel_loop.cpp  the 0.1 s tick: application channels, heartbeats, queued requests
//   script_play.cpp   carries out the script's actions when they fall due
//   runs.cpp          starts the program, records how it ended, restarts it
//   report.cpp        the JSON report and the readable summary
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "channels.h"
#include "options.h"
#include "readers.h"
#include "script.h"

// One message the application placed on one of its channels.
struct RECORDED_MESSAGE {
    double time = 0;  // seconds since the session started
    int run = 0;
    std::string channel;
    std::string text;
};

// A trickle-up file read after a notice, or the reason it could not be read.
struct TRICKLE_UP_RECORD {
    double time = 0;
    int run = 0;
    int error = 0;  // 0, or the reader's error code
    TRICKLE_UP_FILE file;
    std::string raw;
};

struct UPLOAD_REQUEST_RECORD {
    double time = 0;
    int run = 0;
    std::string name;  // logical name
};

// What became of one script event.
struct EVENT_RECORD {
    bool taken = false;            // fell due (carried out, queued, or found impossible)
    std::optional<double> played;  // when it was carried out
    int run = 0;                   // the run it was carried out in
    std::string result;            // "" when it went as asked; else what went wrong
};

// A request waiting for its channel to empty; `event` is the script event it carries out,
// or -1.
struct QUEUED_MESSAGE {
    std::string text;
    int event = -1;
};

// One start of the program.
struct RUN_RECORD {
    int index = 0;  // 1 for the first run
    int pid = 0;
    double start = 0, end = 0;  // session seconds
    int start_error = 0;        // the program could not be started (ERR_EXEC, ERR_FORK)
    double wu_cpu_time = 0;     // as written into init_data.xml for this run
    double starting_elapsed_time = 0;
    bool ended = false;
    std::optional<int> exit_status;  // normal exit
    std::optional<int> signal;       // ended by this signal
    double cpu_time = 0;             // user + system seconds of the program, from wait4
    double elapsed = 0;              // seconds run, suspensions excluded
    bool quit_sent = false;
    int finish_error = 0;  // 0 with `finish` set; ERR_NOT_FOUND when there was none; ...
    std::optional<FINISH_FILE> finish;
    std::string finish_raw;
    int temporary_exit_error = 0;
    std::optional<TEMPORARY_EXIT_FILE> temporary_exit;
    std::string temporary_exit_raw;
    bool lock_file_left = false;  // the slot lock file was still there after the end
    std::optional<double> restart_delay;  // set when the run was followed by a restart
    // Progress made safe by the last checkpoint of this run.
    std::optional<double> checkpoint_cpu_time;
    std::optional<double> checkpoint_elapsed_time;
};

// The latest value of each status element over the whole session.
struct LAST_STATUS {
    int messages = 0;
    STATUS_MESSAGE values;
};

struct CLIENT_SESSION {
    CLIENTSIM_OPTIONS opts;
    std::string slot;          // absolute path
    std::string program_path;  // the program as started from the slot
    CLIENT_CHANNELS channels;  // attached once the shared-memory file exists
    APP_INIT_DATA aid;  // as last written into init_data.xml
    std::vector<SCRIPT_EVENT> events;
    std::vector<EVENT_RECORD> event_records;  // one per event
    double start_time = 0;  // dtime() at the start

    // The client's side of the channels.
    bool heartbeats = true;
    bool network_suspended = false;
    double wss = 0, max_wss = 0;
    double last_heartbeat = 0;
    int heartbeats_sent = 0;
    int heartbeats_unread = 0;  // not sent because the previous one was still unread
    std::deque<QUEUED_MESSAGE> control_queue;       // waits for control_request to empty
    std::deque<QUEUED_MESSAGE> trickle_down_queue;  // waits for trickle_down to empty
    bool suspended = false;
    double suspended_since = 0;
    double suspended_total = 0;  // in the current run
    bool dead = false;           // "die" was played
    int stand_in_client_pid = 0; // the process named as client_pid, or 0

    // The current run, when the program is running.
    bool running = false;
    std::vector<RUN_RECORD> runs;

    std::vector<RECORDED_MESSAGE> messages;
    std::vector<TRICKLE_UP_RECORD> trickles;
    std::vector<UPLOAD_REQUEST_RECORD> upload_requests;
    LAST_STATUS status;
    std::string web_graphics_url, remote_desktop_addr;

    bool timed_out = false;
    bool interrupted = false;  // clientsim got SIGINT or SIGTERM
    std::string outcome;       // one line: how the session ended
    std::string setup_error;   // why the session could not start

    double now() const;  // seconds since the session started
    RUN_RECORD* current_run() { return running && !runs.empty() ? &runs.back() : nullptr; }
};

// slot.cpp: the slot directory, the task files and the shared-memory file. 0 or an error
// code, with `setup_error` saying what failed.
int prepare_slot(CLIENT_SESSION& s);

// init_data.cpp.
// The record from the template and the options. 0 or an error code with `setup_error`.
int build_init_data(CLIENT_SESSION& s);
// Writes `s.aid` into the slot, replacing init_data.xml whole so that a reader never sees
// half a file. 0 or ERR_FOPEN / ERR_RENAME.
int write_init_data(CLIENT_SESSION& s);
// The changes of a reread event applied to `s.aid`. "" or what was wrong.
std::string apply_reread_changes(CLIENT_SESSION& s, const SCRIPT_EVENT& ev);

// channel_loop.cpp: one tick of the client's side of the channels.
void channel_tick(CLIENT_SESSION& s);
// Takes and records whatever the application has left on its channels.
void collect_application_messages(CLIENT_SESSION& s);
// Forgets the requests still waiting for a channel, noting `why` on their events.
void drop_queued_messages(CLIENT_SESSION& s, const char* why);
// Empties every channel (before a start of the program).
void reset_channels(CLIENT_SESSION& s);

// script_play.cpp: carries out every event now due.
void play_due_events(CLIENT_SESSION& s);

// runs.cpp: the session from the first start to the end. Returns when it is over.
void run_session(CLIENT_SESSION& s);
// The process named to the application as its client (--client-pid): started before the
// init data is written, ended by "die" and at the end of the session. 0 or ERR_FORK.
int start_stand_in_client(CLIENT_SESSION& s);
void end_stand_in_client(CLIENT_SESSION& s);
// Set from the signal handler; the session ends at the next tick.
void request_interrupt();

// report.cpp.
// Writes the JSON report; 0 or ERR_FOPEN / ERR_FWRITE.
int write_report(const CLIENT_SESSION& s, const std::string& path);
// The readable summary.
void print_summary(const CLIENT_SESSION& s, FILE* out);
