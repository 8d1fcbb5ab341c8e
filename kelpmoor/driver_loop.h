// The supervision loop: once the machine is online, main watches it about once a second
// until the task ends. Each pass polls the machine, acts on the client's requests, watches
// the guest's heartbeat and trigger files, detects a machine that stopped or ran out of
// memory, reports progress and CPU time, takes checkpoints, applies preference changes and
// counts network traffic. Every way out ends the process through the runtime.
#pragma once

#include "directory_watch.h"
#include "driver_context.h"

// Passes between readings of the machine's network counters.
inline constexpr double NETWORK_READING_PASSES = 600;
// Elapsed seconds between two status reports in the log.
inline constexpr double STATUS_REPORT_INTERVAL = 6000;
// Elapsed seconds between two progress lines in the log (one also follows every checkpoint).
inline constexpr double PROGRESS_LOG_INTERVAL = 600;
// Elapsed seconds after the loop starts before the first heartbeat check.
inline constexpr double FIRST_HEARTBEAT_CHECK = 600;
// Seconds between two state queries of a pass that has no reason to ask sooner: a change
// that left no trace (no process end, no state line) is still found within this time.
inline constexpr double STATE_QUERY_INTERVAL = 60;
// Finish statuses of the loop besides the guest's and the machine's own.
inline constexpr int EXIT_ABORTED = 194;          // aborted, or the guest stopped answering
inline constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;

// The loop's own state, set from the driver's when the loop starts.
struct SUPERVISION_STATE {
    int loop_iteration = 1;
    double starting_cpu_time;             // CPU time of earlier runs
    double last_checkpoint_cpu_time;
    double last_checkpoint_elapsed_time;
    double checkpoint_interval = 0;       // set from the preferences on the first pass
    double last_status_report_time = 0;
    double last_progress_log_time;        // elapsed time of the last progress line
    double heartbeat_base_time;           // elapsed time of the last heartbeat check
    bool first_heartbeat_check = true;
    int last_heartbeat_mtime = 0;
    double bytes_sent = 0;                // last network totals read from the machine
    double bytes_received = 0;
    bool network_report_pending = false;  // new totals the client has not taken yet
    double network_countdown = NETWORK_READING_PASSES;
    DIRECTORY_WATCH shared_watch;         // "shared", so a pass need not look at its files
    bool progress_stale = true;           // "shared" may have changed since the progress read
    // When the machine's state is asked for: see state_query_due in driver_loop.cpp.
    double state_query_interval;          // 0: on every pass
    double last_state_query_time;         // by the driver's clock; none yet at first
    bool state_query_wanted = false;      // the next pass asks, whatever else it finds
    bool no_notice_logged = false;        // the log has said that no notice comes

    explicit SUPERVISION_STATE(const DRIVER_CONTEXT& ctx);
};

// The ending for a machine found down: out of host memory, a temporary exit; otherwise
// it is removed, and a crash or a stop before the job duration finishes with the machine's
// exit code (or 194), a shutdown without one with 0. Also the machine start's ending for
// a machine that stopped right after coming online.
DRIVER_STEP driver_machine_stopped(DRIVER_CONTEXT& ctx);
// The client's abort: the machine is removed, VirtualBox's logs copied, finish 194. Also
// the machine start's ending when it could not go on while the client was aborting.
DRIVER_STEP driver_abort(DRIVER_CONTEXT& ctx);

// One pass of the loop, sleeping out the rest of its second. `ended` when an ending call
// was made (only a stand-in runtime returns from one), else `go_on`.
DRIVER_STEP supervision_pass(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& state);

// Runs passes until one ends the task; returns `ended` only with a stand-in runtime.
DRIVER_STEP driver_supervision_loop(DRIVER_CONTEXT& ctx);
