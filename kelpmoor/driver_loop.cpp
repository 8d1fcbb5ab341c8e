// The supervision loop. A pass goes through its steps in a fixed order; a step that ends
// the task returns at once. The real runtime's endings do not return (its temporary exit
// returns only when it could not write its request file, and the pass then goes on).
#include "driver_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "app_init_data.h"
#include "driver_signals.h"
#include "filesys.h"
#include "guest_files.h"
#include "str_util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

constexpr const char* UNMANAGEABLE = "VM job unmanageable, restarting later.";
// The "output" file of a job in the tamo data format, written when its duration is reached.
constexpr const char* TAMO_OUTPUT_FILENAME = "output";
constexpr const char TAMO_OUTPUT_TEXT[] = "Work Unit completed!\n";

bool ended(DRIVER_STEP step) { return step == DRIVER_STEP::ended; }

// The client, or a signal, has asked the task to end: quit, abort or lost heartbeat.
bool ending_requested(const DRIVER_STATUS& client) {
    return client.no_heartbeat || client.quit_request || client.quit_signal ||
           client.abort_request;
}

DRIVER_STEP temporary_exit_unmanageable(DRIVER_CONTEXT& ctx) {
    return driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY, UNMANAGEABLE, false);
}

// The machine's state as the controller's flags last saw it.
const char* machine_state(const VBOX_VM& vm) {
    if (vm.crashed()) return "crashed";
    if (vm.saving()) return "saving";
    if (vm.restoring()) return "restoring";
    if (vm.suspended()) return "paused";
    return vm.online() ? "running" : "off";
}

// One line saying how far the task is, for whoever reads the log of a long task; `what`
// says why it is written now.
void log_progress(DRIVER_CONTEXT& ctx, const char* what) {
    vboxlog_msg("%s: elapsed %s, CPU time %s, %.2f%% done, machine %s", what,
                timediff_format(ctx.elapsed_time).c_str(),
                timediff_format(ctx.current_cpu_time).c_str(), ctx.fraction_done * 100,
                machine_state(ctx.vm));
}

// A snapshot for the next run and, when it was taken, the checkpoint that goes with it.
void save_checkpoint(DRIVER_CONTEXT& ctx) {
    if (ctx.vm.create_snapshot(ctx.elapsed_time) == 0) {
        ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
        ctx.runtime.checkpoint_completed();
        log_progress(ctx, "Checkpoint taken");
    }
}

// The client's quit request or its lost heartbeat: keep the machine for the next run.
DRIVER_STEP quit(DRIVER_CONTEXT& ctx) {
    ctx.vm.reset_vm_process_priority();
    if (ctx.vm.enable_vm_savestate_usage) {
        save_checkpoint(ctx);
        ctx.vm.stop();
    } else {
        ctx.vm.poweroff();
    }
    return driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY, nullptr, false);
}

DRIVER_STEP guest_stopped_answering(DRIVER_CONTEXT& ctx) {
    ctx.vm.reset_vm_process_priority();
    ctx.vm.cleanup();
    return driver_finish(ctx, EXIT_ABORTED);
}

DRIVER_STEP check_heartbeat(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    const std::string& name = ctx.vm.heartbeat_filename;
    if (name.empty()) return DRIVER_STEP::go_on;
    double interval =
        s.first_heartbeat_check ? FIRST_HEARTBEAT_CHECK : ctx.vm.minimum_heartbeat_interval;
    if (ctx.elapsed_time < s.heartbeat_base_time + interval) return DRIVER_STEP::go_on;

    bool failed = false;
    if (!shared_file_exists(name)) {
        vboxlog_msg("VM Heartbeat file specified, but missing.");
        failed = true;
    }
    // The file's own status: a link is not followed, so its target's times cannot stand in
    // for the guest's touches, and the link reads as no heartbeat file at all.
    struct stat st;
    int mtime = 0;
    int error = shared_file_status(name, st);
    if (error) {
        vboxlog_msg("VM Heartbeat file specified, but missing file system status. (errno = '%d')",
                    error);
        failed = true;
    } else if (!S_ISREG(st.st_mode)) {
        vboxlog_msg("VM Heartbeat file specified, but it is not a regular file.");
        failed = true;
    } else if (!is_guest_own_file(st)) {
        // Another name of a file the host may keep touching.
        vboxlog_msg("VM Heartbeat file specified, but it has more than one link.");
        failed = true;
    } else {
        mtime = static_cast<int>(st.st_mtime);
    }
    if (!s.first_heartbeat_check && mtime <= s.last_heartbeat_mtime) {
        vboxlog_msg("VM Heartbeat file specified, but missing heartbeat.");
        return guest_stopped_answering(ctx);
    }
    s.first_heartbeat_check = false;
    s.heartbeat_base_time = ctx.elapsed_time;
    s.last_heartbeat_mtime = mtime;
    if (failed) return guest_stopped_answering(ctx);
    return DRIVER_STEP::go_on;
}

// Whether a pass looks for the guest file `name`: when "shared" may have changed since the
// last look, or when the name reaches into a subdirectory, where its watch does not see.
bool worth_looking(const std::string& name, bool shared_changed) {
    return shared_changed || name.find('/') != std::string::npos;
}

DRIVER_STEP check_completion_trigger(DRIVER_CONTEXT& ctx, bool shared_changed) {
    const std::string& name = ctx.vm.completion_trigger_file;
    if (!worth_looking(name, shared_changed) || !shared_file_exists(name)) {
        return DRIVER_STEP::go_on;
    }
    vboxlog_msg("VM Completion File Detected.");
    read_completion_file_info(ctx.exit_code, ctx.is_notice, ctx.message, ctx.vm);
    if (!ctx.message.empty()) {
        vboxlog_msg("VM Completion Message: %s.", one_line(ctx.message).c_str());
    }
    ctx.vm.reset_vm_process_priority();
    ctx.vm.cleanup();
    int status = static_cast<int>(ctx.exit_code);
    if (ctx.is_notice) return driver_finish_message(ctx, status, ctx.message.c_str(), true);
    return driver_finish(ctx, status);
}

DRIVER_STEP check_temporary_exit_trigger(DRIVER_CONTEXT& ctx, bool shared_changed) {
    const std::string& name = ctx.vm.temporary_exit_trigger_file;
    if (!worth_looking(name, shared_changed) || !shared_file_exists(name)) {
        return DRIVER_STEP::go_on;
    }
    vboxlog_msg("VM Temporary Exit File Detected.");
    read_temporary_exit_file_info(ctx.temporary_exit_delay, ctx.is_notice, ctx.message, ctx.vm);
    if (!ctx.message.empty()) {
        vboxlog_msg("VM Temporary Exit Message: %s.", one_line(ctx.message).c_str());
    }
    delete_shared_file(name);
    ctx.vm.reset_vm_process_priority();
    save_checkpoint(ctx);
    ctx.vm.poweroff();
    if (ctx.is_notice) {
        return driver_temporary_exit(ctx, ctx.temporary_exit_delay, ctx.message.c_str(), true);
    }
    return driver_temporary_exit(ctx, ctx.temporary_exit_delay, nullptr, false);
}

}  // namespace

DRIVER_STEP driver_machine_stopped(DRIVER_CONTEXT& ctx) {
    VBOX_VM& vm = ctx.vm;
    if (vm.is_logged_failure_host_out_of_memory()) {
            vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
            vboxlog_msg("  This might be a temporary problem and so this job will be "
                        "rescheduled for another time.");
            vm.reset_vm_process_priority();
            vm.poweroff();
        return driver_temporary_exit(ctx, DRIVER_DEFAULT_TEMPORARY_EXIT_DELAY,
                                     "VM Hypervisor was unable to allocate enough memory.",
                                     false);
    }
    // Taken before the removal, which powers off a machine stuck in a Guru Meditation and so
    // leaves it off like any other.
    const bool crashed = vm.crashed();
    vm.cleanup();
    if (crashed || vm.job_duration > ctx.elapsed_time) {
        vboxlog_msg("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        vm.get_vm_exit_code(ctx.exit_code);
        int status = static_cast<int>(ctx.exit_code);
        return driver_finish(ctx, status ? status : EXIT_ABORTED);
    }
    vboxlog_msg("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    return driver_finish(ctx, 0);
}

DRIVER_STEP driver_abort(DRIVER_CONTEXT& ctx) {
    ctx.vm.reset_vm_process_priority();
    ctx.vm.cleanup();
    ctx.vm.dump_hypervisor_logs(true);
    return driver_finish(ctx, EXIT_ABORTED);
}

namespace {

DRIVER_STEP check_machine_state(DRIVER_CONTEXT& ctx) {
    VBOX_VM& vm = ctx.vm;
    if (!vm.online()) return driver_machine_stopped(ctx);
    if (vm.is_logged_failure_guest_job_out_of_memory()) {
        vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
        vm.reset_vm_process_priority();
        vm.dump_hypervisor_logs(true);
        vm.poweroff();
        return driver_finish(ctx, EXIT_GUEST_OUT_OF_MEMORY);
    }
    return DRIVER_STEP::go_on;
}

void update_progress(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    const VBOX_VM& vm = ctx.vm;
    if (vm.job_duration != 0) {
        ctx.fraction_done = ctx.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty() &&
               worth_looking(vm.fraction_done_filename, s.progress_stale)) {
        // Read again only after "shared" may have changed: otherwise it holds what the last
        // read found. An unreadable progress file still shows the client that the task is
        // alive.
        s.progress_stale = false;
        if (!read_fraction_done(ctx.fraction_done, vm)) ctx.fraction_done = 0.001;
    }
    if (ctx.fraction_done > 1) ctx.fraction_done = 1;
}

// The pass's status message to the client. While network totals wait to reach the client,
// it is the message that carries them: the client takes one status message at a time, so a
// second one in the same pass would find the channel still full.
void report_status(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    if (!s.network_report_pending) {
        ctx.runtime.report_app_status(ctx.current_cpu_time, s.last_checkpoint_cpu_time,
                                      ctx.fraction_done);
        return;
    }
    if (ctx.runtime.report_app_status_aux(ctx.current_cpu_time, s.last_checkpoint_cpu_time,
                                          ctx.fraction_done, ctx.vm.vm_pid, s.bytes_sent,
                                          s.bytes_received) == 0) {
        s.network_report_pending = false;
    }
}

void status_report(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    if (ctx.elapsed_time - s.last_status_report_time < STATUS_REPORT_INTERVAL) return;
    if (ctx.vm.job_duration != 0) {
        vboxlog_msg("Status Report: Job Duration: '%f'", ctx.vm.job_duration);
    }
    if (ctx.elapsed_time != 0) vboxlog_msg("Status Report: Elapsed Time: '%f'", ctx.elapsed_time);
    vboxlog_msg("Status Report: CPU Time: '%f'", ctx.current_cpu_time);
    if (ctx.init_data.global_preferences.daily_xfer_limit_mb != 0) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", s.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", s.bytes_received);
    }
    ctx.vm.dump_hypervisor_status_reports();
    s.last_status_report_time = ctx.elapsed_time;
}

bool job_duration_reached(const DRIVER_CONTEXT& ctx) {
    return ctx.vm.job_duration != 0 && ctx.elapsed_time > ctx.vm.job_duration;
}

DRIVER_STEP checkpoint_if_allowed(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    // The pass that reaches the job duration ends the task. A checkpoint past the duration
    // would make a restart after a kill during the removal at the end exit at once as used
    // up, leaving the half-removed machine behind, instead of finishing the work.
    if (job_duration_reached(ctx)) return DRIVER_STEP::go_on;
    if (!ctx.runtime.time_to_checkpoint()) return DRIVER_STEP::go_on;
    bool due = ctx.elapsed_time >=
               s.last_checkpoint_elapsed_time + s.checkpoint_interval + ctx.checkpoint_offset;
    if (!due && !ctx.vm.disable_automatic_checkpoints) return DRIVER_STEP::go_on;
    int retval = ctx.vm.create_snapshot(ctx.elapsed_time);
    s.state_query_wanted = true;
    // The random offset spreads only the first checkpoint of a run.
    ctx.checkpoint_offset = 0;
    if (retval == 0) {
        ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
        s.last_checkpoint_elapsed_time = ctx.elapsed_time;
        ctx.runtime.checkpoint_completed();
        s.last_checkpoint_cpu_time = ctx.current_cpu_time;
        log_progress(ctx, ctx.vm.disable_automatic_checkpoints
                              ? "Checkpoint reported (automatic snapshots disabled)"
                              : "Checkpoint taken");
        s.last_progress_log_time = ctx.elapsed_time;
        return DRIVER_STEP::go_on;
    }
    vboxlog_msg("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)",
                retval);
    ctx.vm.poweroff();
    return temporary_exit_unmanageable(ctx);
}

void apply_preference_change(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    if (!ctx.runtime.status().reread_app_info) return;
    ctx.runtime.set_reread_app_info(false);
    vboxlog_msg("Preference change detected");
    ctx.runtime.parse_init_data_file();
    ctx.runtime.get_init_data(ctx.init_data);
    set_throttles(ctx.init_data, ctx.vm);
    s.checkpoint_interval =
        std::max(ctx.vm.minimum_checkpoint_interval, ctx.init_data.checkpoint_period);
    vboxlog_msg("Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d "
                "seconds) or (Vbox_job.xml: %d seconds))",
                static_cast<int>(s.checkpoint_interval),
                static_cast<int>(ctx.init_data.checkpoint_period),
                static_cast<int>(ctx.vm.minimum_checkpoint_interval));
}

DRIVER_STEP check_job_duration(DRIVER_CONTEXT& ctx) {
    if (!job_duration_reached(ctx)) return DRIVER_STEP::go_on;
    ctx.vm.cleanup();
    if (ctx.vm.enable_tamo_dataformat) {
        // A file that cannot be created is skipped: the work itself is done.
        if (FILE* f = fopen(TAMO_OUTPUT_FILENAME, "wbe")) {
            fwrite(TAMO_OUTPUT_TEXT, 1, sizeof TAMO_OUTPUT_TEXT - 1, f);
            fclose(f);
        }
    }
    return driver_finish(ctx, 0);
}

// The steps of a pass while the client lets the task run.
DRIVER_STEP running_pass(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    VBOX_VM& vm = ctx.vm;
    if (vm.suspended()) {
        s.state_query_wanted = true;
        if (vm.resume() == VBOX_RESULT_SESSION_LOCKED) {
            vboxlog_msg("ERROR: VM task failed to resume, rescheduling task for a later time.");
            vm.poweroff();
            if (ended(temporary_exit_unmanageable(ctx))) return DRIVER_STEP::ended;
        }
    }
    if (s.loop_iteration % 10 == 0) {
        double vm_cpu_time = vm.get_vm_cpu_time();
        check_trickle_triggers(vm, ctx.runtime);
        check_intermediate_uploads(vm, ctx.runtime);
        ctx.current_cpu_time = vm_cpu_time + s.starting_cpu_time;
    }
    update_progress(ctx, s);
    report_status(ctx, s);
    status_report(ctx, s);
    if (ctx.elapsed_time - s.last_progress_log_time >= PROGRESS_LOG_INTERVAL) {
        log_progress(ctx, "Progress");
        s.last_progress_log_time = ctx.elapsed_time;
    }
    if (ended(checkpoint_if_allowed(ctx, s))) return DRIVER_STEP::ended;
    if (ctx.trickle_period != 0) {
        check_trickle_period(ctx.elapsed_time, ctx.trickle_period, ctx.runtime);
    }
    apply_preference_change(ctx, s);
    return check_job_duration(ctx);
}

void switch_network(DRIVER_CONTEXT& ctx) {
    if (!ctx.vm.enable_network) return;
    bool client_suspended = ctx.runtime.status().network_suspended;
    if (client_suspended && !ctx.vm.network_suspended) {
        ctx.vm.set_network_access(false);
    } else if (!client_suspended && ctx.vm.network_suspended) {
        ctx.vm.set_network_access(true);
    }
}

// The machine's traffic counts against the user's daily transfer limit, so it is read only
// when there is one; new totals go out with the next pass's status message.
void read_network_traffic(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    VBOX_VM& vm = ctx.vm;
    if (ctx.init_data.global_preferences.daily_xfer_limit_mb == 0 || !vm.enable_network ||
        vm.suspended()) {
        return;
    }
    s.network_countdown -= 1;
    if (s.network_countdown <= 0) {
        s.network_countdown = NETWORK_READING_PASSES;
        double bytes;
        if (vm.get_vm_network_bytes_sent(bytes) == 0 && bytes != s.bytes_sent) {
            s.bytes_sent = bytes;
            s.network_report_pending = true;
        }
        if (vm.get_vm_network_bytes_received(bytes) == 0 && bytes != s.bytes_received) {
            s.bytes_received = bytes;
            s.network_report_pending = true;
        }
    }
}

// Cycles the log once a pass, so that it never grows much past its limit however much the
// guest or VirtualBox has to say. Then sleeps out the rest of the pass's second and counts
// the pass as elapsed time unless the task is suspended. A pass longer than a minute (the
// host slept, say) counts as one second.
void pace(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s, double pass_start) {
    ctx.runtime.cycle_logs();
    double duration = std::max(0.0, ctx.clock.now() - pass_start);
    if (duration > 60) duration = 0;
    bool slept = duration < 1;
    if (slept) ctx.clock.sleep(1 - duration);
    if (!ctx.runtime.status().suspended && !ctx.vm.suspended()) {
        ctx.elapsed_time += slept ? 1 : duration;
    }
    ++s.loop_iteration;
}

// Whether this pass asks VirtualBox for the machine's state. Each query is a VBoxManage
// process that opens a session with VirtualBox's service, far dearer than the rest of the
// pass, and almost every change of the machine announces itself: the VM process ends (power
// off, save, abort, kill) or VirtualBox writes a state line into the VM log (every change,
// a Guru Meditation, a pause it makes itself). So the pass asks when
//   - the VM process has ended, or the log gained a state line; and on the pass after that
//     too, since a notice may come a moment before a query can see the change;
//   - the pass before made a state-changing command of its own (pause, resume, snapshot);
//   - the machine is starting, restoring or saving;
//   - nothing gives notice here (no process id, a log that cannot be read or watched), or
//     the interval is 0: on every pass, as then nothing else would show a change;
//   - otherwise once the interval has passed since the last query, so that a change that
//     left no trace is still found.
bool state_query_due(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    VBOX_VM& vm = ctx.vm;
    const VM_NOTICES notices = vm.check_vm_notices();
    const double now = ctx.clock.now();
    if (!notices.available && s.state_query_interval > 0 && !s.no_notice_logged) {
        vboxlog_msg("VirtualBox gives no notice of this machine's changes (%s): its state is "
                    "asked for on every pass.", notices.missing);
        s.no_notice_logged = true;
    }
    const bool noticed = notices.process_ended || notices.state_line;
    const bool due = s.state_query_interval <= 0 || !notices.available || noticed ||
                     s.state_query_wanted || vm.starting() || vm.restoring() || vm.saving() ||
                     now - s.last_state_query_time >= s.state_query_interval;
    s.state_query_wanted = noticed;
    if (due) s.last_state_query_time = now;
    return due;
}

}  // namespace

SUPERVISION_STATE::SUPERVISION_STATE(const DRIVER_CONTEXT& ctx)
    : starting_cpu_time(ctx.current_cpu_time),
      last_checkpoint_cpu_time(ctx.current_cpu_time),
      last_checkpoint_elapsed_time(ctx.elapsed_time),
      last_progress_log_time(ctx.elapsed_time),
      heartbeat_base_time(ctx.elapsed_time),
      state_query_interval(ctx.state_query_interval >= 0 ? ctx.state_query_interval
                                                         : STATE_QUERY_INTERVAL),
      last_state_query_time(-std::numeric_limits<double>::infinity()) {}

DRIVER_STEP supervision_pass(DRIVER_CONTEXT& ctx, SUPERVISION_STATE& s) {
    VBOX_VM& vm = ctx.vm;
    double pass_start = ctx.clock.now();
    // Every request the client placed before this moment is acted on in this pass.
    ctx.runtime.read_client_messages();
    // A state query cut short because the task is ending leads to that ending, not to a
    // temporary exit for lost communication.
    if (state_query_due(ctx, s) && vm.poll(true) != 0 &&
        !ending_requested(ctx.runtime.status())) {
        vboxlog_msg("ERROR: Kelpmoor lost communication with VirtualBox, rescheduling task for "
                    "a later time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        if (ended(temporary_exit_unmanageable(ctx))) return DRIVER_STEP::ended;
    }
    if (vm.enable_graphics_support) {
        ctx.runtime.write_graphics_status(ctx.current_cpu_time, ctx.elapsed_time,
                                          ctx.fraction_done);
    }
    DRIVER_STATUS client = ctx.runtime.status();
    if (client.quit_signal) {
        vboxlog_msg("%s received: the task quits and will be resumed later.",
                    driver_quit_signal_name(client.quit_signal).c_str());
    }
    if (client.no_heartbeat || client.quit_request || client.quit_signal) {
        if (ended(quit(ctx))) return DRIVER_STEP::ended;
    }
    if (ctx.runtime.status().abort_request) return driver_abort(ctx);
    // The rest of the pass reads the guest's files: "shared" is opened once for all of them,
    // and the files in it are looked at only when something there may have changed. A
    // progress file that changed while the task was suspended is read once it runs again.
    SHARED_DIRECTORY_VISIT shared;
    const bool shared_changed = s.shared_watch.may_have_changed(SHARED_DIRECTORY);
    if (shared_changed) s.progress_stale = true;
    if (ended(check_heartbeat(ctx, s))) return DRIVER_STEP::ended;
    if (ended(check_completion_trigger(ctx, shared_changed))) return DRIVER_STEP::ended;
    if (ended(check_temporary_exit_trigger(ctx, shared_changed))) return DRIVER_STEP::ended;
    if (ended(check_machine_state(ctx))) return DRIVER_STEP::ended;

    if (ctx.runtime.status().suspended) {
        if (!vm.suspended()) {
            s.state_query_wanted = true;
            if (vm.pause() == VBOX_RESULT_SESSION_LOCKED) {
                vboxlog_msg("ERROR: VM task failed to pause, rescheduling task for a later time.");
                vm.poweroff();
                if (ended(temporary_exit_unmanageable(ctx))) return DRIVER_STEP::ended;
            }
        }
    } else if (ended(running_pass(ctx, s))) {
        return DRIVER_STEP::ended;
    }
    switch_network(ctx);
    read_network_traffic(ctx, s);
    pace(ctx, s, pass_start);
    return DRIVER_STEP::go_on;
}

DRIVER_STEP driver_supervision_loop(DRIVER_CONTEXT& ctx) {
    SUPERVISION_STATE state(ctx);
    while (supervision_pass(ctx, state) == DRIVER_STEP::go_on) {
    }
    return DRIVER_STEP::ended;
}
