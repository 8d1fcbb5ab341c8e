// The driver's context: the state that main keeps for the whole run and that the start-up,
// the machine start, the supervision loop and the guest-file readers work on, together with
// the three things they act through: the VM controller (as a VBOX_VM), the client runtime
// and the clock. Production wires the real controller, the nuvix_ runtime calls and
// dtime/nuvix_sleep; tests wire a fake controller, a recording runtime and a fake clock, and
// so run every path of the driver in milliseconds.
//
// Endings. The real runtime's finish calls never return and its temporary exit returns only
// when it could not write its request file. A stand-in runtime returns from all of them;
// every stage therefore stops as soon as an ending call returns "ended" (see the helpers
// below), which in production is never reached.
#pragma once

#include <string>

#include "vboxcheckpoint.h"

class VBOX_VM;
struct APP_INIT_DATA;

// A reading of the client's requests as the runtime's timer thread recorded them
// (nuvix_status), taken at the moment of the call.
struct DRIVER_STATUS {
    bool no_heartbeat = false;
    bool suspended = false;
    bool quit_request = false;
    bool reread_app_info = false;
    bool abort_request = false;
    bool network_suspended = false;
    // A terminating signal that arrived (SIGTERM, SIGINT, SIGHUP): a quit like the client's.
    int quit_signal = 0;
};

// The client-runtime calls the driver makes, one method per nuvix_ call.
class DRIVER_RUNTIME {
public:
    virtual ~DRIVER_RUNTIME() = default;

    // Diagnostics with flag set 551, then the runtime with main_process, watch_heartbeat,
    // obey_control_msgs and read_messages_in_pass set and every other option off: 0 or the
    // runtime's error.
    virtual int init() = 0;
    // Re-reads init_data.xml into the runtime's record: 0, ERR_FOPEN or the reader's error.
    virtual int parse_init_data_file() = 0;
    // Copies the runtime's init data into `init_data`: 0.
    virtual int get_init_data(APP_INIT_DATA& init_data) = 0;
    virtual bool is_standalone() = 0;

    // Reads the client's channels now (the runtime's read_messages_in_pass), so that the
    // status read after it holds every request the client had placed. Once at the start of
    // each pass.
    virtual void read_client_messages() = 0;
    virtual DRIVER_STATUS status() = 0;
    virtual void set_reread_app_info(bool value) = 0;

    // Status message to the client: 0, or ERR_WRITE when the channel still held one.
    virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) = 0;
    virtual int report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                      double fraction_done, int other_pid, double bytes_sent,
                                      double bytes_received) = 0;
    // True when the client allows a checkpoint now (a critical section is then open).
    virtual bool time_to_checkpoint() = 0;
    virtual int checkpoint_completed() = 0;

    // Ends the task with `status` (and a message for the user when not null). The real call
    // does not return.
    virtual void finish(int status) = 0;
    virtual void finish_message(int status, const char* message, bool notice) = 0;
    // Asks the client to restart the task after `delay` seconds; `reason` may be null. The
    // real call returns only on failure, with ERR_FOPEN, and the driver then carries on;
    // a stand-in returns 0 to say that the process would have ended here.
    virtual int temporary_exit(int delay, const char* reason, bool notice) = 0;

    virtual int send_trickle_up(const char* variety, const char* text) = 0;
    virtual int upload_file(const std::string& name) = 0;
    virtual int upload_status(const std::string& name) = 0;
    virtual void web_graphics_url(const char* url) = 0;
    virtual void remote_desktop_addr(const char* addr) = 0;
    virtual int write_graphics_status(double cpu_time, double elapsed_time,
                                      double fraction_done) = 0;
    // Moves the log to its archive when it has outgrown its size limit, so that a long task
    // or a chatty guest cannot fill the slot's disk: 0 or ERR_FOPEN.
    virtual int cycle_logs() = 0;
};

// Wall-clock time and waiting.
class DRIVER_CLOCK {
public:
    virtual ~DRIVER_CLOCK() = default;
    // Seconds since 1970, as dtime gives them.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

// The delay of every temporary exit unless a guest's temporary-exit trigger names another.
inline constexpr int DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY = 86400;
// main's exit status when the job duration was used up before this run started.
inline constexpr int DRIVER_EXIT_JOB_DURATION_USED_UP = 197;

struct DRIVER_CONTEXT {
    DRIVER_CONTEXT(VBOX_VM& vm_, APP_INIT_DATA& init_data_, DRIVER_RUNTIME& runtime_,
                   DRIVER_CLOCK& clock_)
        : vm(vm_), init_data(init_data_), runtime(runtime_), clock(clock_) {}
    DRIVER_CONTEXT(const DRIVER_CONTEXT&) = delete;
    DRIVER_CONTEXT& operator=(const DRIVER_CONTEXT&) = delete;

    VBOX_VM& vm;               // the one controller; it also holds the job description
    APP_INIT_DATA& init_data;  // the driver's own copy; refreshed on preference changes
    DRIVER_RUNTIME& runtime;
    DRIVER_CLOCK& clock;

    VBOX_CHECKPOINT checkpoint;
    double elapsed_time = 0;       // wall-clock seconds of the task over all runs
    double current_cpu_time = 0;   // CPU seconds of the task over all runs
    double fraction_done = 0;
    double trickle_period = 0;     // --trickle; 0: no periodic trickle-ups
    double checkpoint_offset = 0;  // extra delay before the first automatic checkpoint of a run
    int temporary_exit_delay = DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY;
    unsigned long exit_code = 0;   // from a completion trigger file or the VM
    bool is_notice = false;        // the guest wants its message shown as a notice
    std::string message;           // reason or message of an ending

    // Command-line values; 0 when not given.
    double nthreads = 0;
    double memory_size_mb = 0;
    int vmimage = 0;
    // --state_query_interval: seconds between the loop's state queries while nothing says
    // the machine changed; 0 asks on every pass. Below 0 or not given: the loop's default.
    double state_query_interval = -1;

    int runtime_error = 0;         // what the runtime's initialisation returned
};

// How a stage of the driver left the run.
enum class DRIVER_STEP {
    go_on,                  // the next stage follows
    ended,                  // an ending call returned (only a stand-in runtime lets it)
    job_duration_used_up,   // main returns DRIVER_EXIT_JOB_DURATION_USED_UP at once
    runtime_not_started,    // main ends the process with the runtime's error (runtime_error)
};

// Ending helpers for every stage. driver_finish and driver_finish_message always give
// `ended`; driver_temporary_exit gives `ended`, or `go_on` when the runtime could not write
// its request file, so that the caller continues with its next step.
DRIVER_STEP driver_finish(DRIVER_CONTEXT& ctx, int status);
DRIVER_STEP driver_finish_message(DRIVER_CONTEXT& ctx, int status, const char* message,
                                  bool notice);
DRIVER_STEP driver_temporary_exit(DRIVER_CONTEXT& ctx, int delay, const char* reason,
                                  bool notice);

// The start-up of main: diagnostics and runtime, init data, controller discovery, command
// line, feature lines, configuration checks, the job file, directories, names, CPU count,
// memory and the checkpoint state. `go_on` leads to driver_machine_start.
DRIVER_STEP driver_startup(DRIVER_CONTEXT& ctx, int argc, char** argv);

// Starts the machine, waits for it to come online, diagnoses a failed start, hands the init
// data to the guest, announces the ports, records them in the checkpoint and asks for the
// preferences to be applied. `go_on` leads to the supervision loop.
DRIVER_STEP driver_machine_start(DRIVER_CONTEXT& ctx);

// Sends the init data (the NUVIX_ variables, or the whole init_data.xml) to the guest
// through the floppy channel, when the job enables it.
void set_floppy_image(APP_INIT_DATA& init_data, VBOX_VM& vm);

// Announce the web application's and the remote desktop's addresses to the client, when the
// machine has those ports (driver_reports.cpp).
void report_web_graphics_url(DRIVER_CONTEXT& ctx);
void report_remote_desktop_info(DRIVER_CONTEXT& ctx);
