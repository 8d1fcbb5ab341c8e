// The client runtime: how an application cooperates with the NUVIX client. It takes the
// slot's lock, reads the init data, attaches the client's shared memory (or runs
// standalone), and runs a timer thread that reads the client's requests every 0.1 s (or
// in step with the application's own loop, read_messages_in_pass) and reports status once
// a second. The application learns the requests from `nuvix_status`,
// tells the runtime when it may checkpoint and when it has, and ends through the runtime.
//
// Every call here is for the application's main thread. Initialise once, before any other
// thread of the application exists.
#pragma once

#include <atomic>

struct APP_INIT_DATA;

// The slot's lock file, held by the task's main process (main_process) while it runs.
inline constexpr const char* NUVIX_LOCKFILE = "nuvix_lockfile";

// The options with which the application initialises the runtime; each field is a flag.
struct NUVIX_OPTIONS {
    int reserved;  // never read
    // Take the slot lock at start, release it at exit, write the finish file.
    int main_process;
    // Read the heartbeat channel and end (or flag no_heartbeat) when the client is gone.
    int watch_heartbeat;
    // Read the control channel: suspend, resume, quit, abort, re-read, network.
    int obey_control_msgs;
    // Send CPU time and progress to the client every second from the timer thread.
    int report_status;
    // Carry out suspend, quit and abort on the main thread; when 0 they are only recorded
    // in nuvix_status for the application to act on.
    int act_directly;
    // Parallel mode: this process becomes a master that talks to the client and a forked
    // child runs the application.
    int fork_worker;
    // Suspend, resume and kill the application's descendant processes along with it.
    int manage_descendants;
    // For an application that acts on the requests itself (act_directly 0) in a loop of
    // its own: the client's channels are read when the application calls
    // nuvix_read_client_messages (at the start of each pass) instead of every 0.1 s, and
    // the timer thread wakes once a second, reading them itself only when no call did
    // since its last wake. Times stay as they are: the heartbeat is given up after 30 s,
    // a known client is probed every 10 s, the checkpoint countdown, status, notices and
    // announcements go once a second. Ignored with act_directly.
    int read_messages_in_pass;
};

// The client's requests and readings as the application sees them. The timer thread
// writes the global `nuvix_status` at any moment: read it through nuvix_get_status (or
// std::atomic_ref), never as plain fields.
struct NUVIX_STATUS {
    int no_heartbeat;     // the client has been found dead
    int suspended;        // suspend asked and not yet resumed
    int quit_request;     // quit asked (the task is to be restarted later)
    int reread_app_info;  // re-read the init data
    int abort_request;    // abort asked
    alignas(std::atomic_ref<double>::required_alignment) double wss;      // bytes
    alignas(std::atomic_ref<double>::required_alignment) double max_wss;  // bytes
    int network_suspended;
};

extern NUVIX_STATUS nuvix_status;

// --- Initialisation ---

// Initialises diagnostics if they are not, then nuvix_init_options with the defaults:
// every flag set except fork_worker and manage_descendants. 0 or an error.
int nuvix_init();
// The full initialisation: slot lock (a busy lock is tried again after 35 s, then the
// process leaves through a temporary exit), init data, shared memory or standalone, the
// timer thread and, with act_directly, the 0.1 s interval signal of the main thread (an
// application that acts on the requests itself is never interrupted). With fork_worker only the
// child returns; ERR_FORK when no child can be made (then nothing is started). 0 or an error.
int nuvix_init_options(NUVIX_OPTIONS* opts);
// nuvix_init_options with the defaults plus fork_worker.
int nuvix_init_parallel();
// Takes the slot lock as nuvix_init_options does (a busy lock is tried again after 35 s,
// then the process leaves through a temporary exit), for a main process that must hold it
// before its diagnostics send standard error into the slot's log: until then another
// instance may own that log. A later nuvix_init_options keeps the lock. 0 or an error.
int nuvix_lock_slot();
// Everything of nuvix_init_options except the timer thread and the interval signal.
int nuvix_init_options_general(NUVIX_OPTIONS& opts);

// With read_messages_in_pass: reads the client's heartbeat, trickle-down and control
// channels now, as the timer thread does every 0.1 s otherwise, so that nuvix_status read
// right after holds every request the client had placed. Does nothing without the option.
// 0.
int nuvix_read_client_messages();

// (Re)reads "init_data.xml" into the runtime's record; the attachment to shared memory is
// not touched. 0, ERR_FOPEN when the file is missing, or the reader's error.
int nuvix_parse_init_data_file();
// Copies the runtime's init data into the caller's record. 0.
int nuvix_get_init_data(APP_INIT_DATA& app_init_data);
int nuvix_get_init_data_p(APP_INIT_DATA* app_init_data);
// 1 when there is no client to talk to (no init data or no shared memory).
int nuvix_is_standalone();
// Copies nuvix_status, field by field, into *status. 0.
int nuvix_get_status(NUVIX_STATUS* status);
// The prefix of the runtime's log lines, "HH:MM:SS (pid):", into buf (len bytes, always
// NUL-terminated, truncated to fit). Returns buf.
char* nuvix_msg_prefix(char* buf, int len);
// User plus system CPU seconds of the whole process.
double nuvix_worker_thread_cpu_time();

// --- Checkpoints, progress and status ---

// 1 when a checkpoint is allowed now; that also opens a critical section, which
// nuvix_checkpoint_completed closes. 0 otherwise.
int nuvix_time_to_checkpoint();
// Records the checkpoint and restarts the countdown; may suspend or end the process when
// a request waited for the checkpoint to end. 0.
int nuvix_checkpoint_completed();
// While a critical section is open the runtime neither suspends nor ends the main thread.
void nuvix_begin_critical_section();
// Closes one section; at the outermost end carries out a deferred quit, abort or suspend
// (with act_directly). An unmatched end leaves the depth at 0.
void nuvix_end_critical_section();
// Progress, 0 to 1, for the timer thread's status. 0.
int nuvix_fraction_done(double fraction);
// The last progress given; -1 until one was.
double nuvix_get_fraction_done();
// The application's own minimum seconds between checkpoints; a shorter running countdown
// is raised to it. 0.
int nuvix_set_min_checkpoint_period(int seconds);
// The task's CPU seconds as last computed. 0.
int nuvix_wu_cpu_time(double& cpu_time);
// Seconds the task has run, not suspended, since this start.
double nuvix_elapsed_time();
// Sends one status message on the app_status channel: 0 when placed, ERR_WRITE while the
// previous one is unread; 0 without sending in standalone mode.
int nuvix_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int nuvix_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// --- Ending ---

// nuvix_finish_message without a message.
[[noreturn]] void nuvix_finish(int status);
// Ends the task for good: a last status, the finish file "nuvix_finish_called" (status,
// then message and "notice" or an empty line when a message is given), exit with status.
[[noreturn]] void nuvix_finish_message(int status, const char* msg, bool is_notice);
// Asks the client to restart the task after `delay` seconds: writes "nuvix_temporary_exit"
// and exits with 0. Returns ERR_FOPEN, still running, when the file cannot be created.
int nuvix_temporary_exit(int delay, const char* reason, bool is_notice);
// Ends the process at once: releases the slot lock, kills descendants when managed,
// flushes output and _exits with status, running no exit handlers.
[[noreturn]] void nuvix_exit(int status);
// Has nuvix_exit call `callback` once, on the thread that ends the process, before it
// releases the slot lock: the last word of a process that ends by its own choice. Null
// removes it.
void nuvix_register_exit_callback(void (*callback)());
