// The machine start: the first change the program makes to VirtualBox. From here every
// failure either removes the machine before finishing (unrecoverable) or leaves it
// registered for the next run (temporary exits, and a service crash during the restore of a
// snapshot, which the next run still needs).
#include <optional>
#include <string>

#include "app_init_data.h"
#include "driver_context.h"
#include "driver_loop.h"
#include "error_numbers.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// How long the machine has to come online after it was started.
constexpr double ONLINE_TIMEOUT = 300;
// Pause before every temporary exit of the start, so that the client has taken the status
// report naming the VM process before the process ends.
constexpr double TEMPORARY_EXIT_PAUSE = 5;

constexpr const char* CLEANUP_REASON = "VM environment needed to be cleaned up.";

constexpr const char* SERVICE_CRASH_NOTE =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
constexpr const char* SESSION_LOCK_NOTE =
    "   NOTE: VM session lock error encountered.\n"
    "    NUVIX will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
constexpr const char* ALREADY_RUNNING_NOTE =
    "   NOTE: VM was already running.\n"
    "    NUVIX will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
constexpr const char* RETRY_LATER_NOTE =
    "    NUVIX will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";

constexpr const char* EXTENSIONS_DISABLED_NOTE =
    "   NOTE: NUVIX has detected that your computer's processor supports hardware "
    "acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the "
    "computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
constexpr const char* EXTENSIONS_NOT_SUPPORTED_NOTE =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
constexpr const char* EXTENSIONS_IN_USE_NOTE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
constexpr const char* OUT_OF_MEMORY_NOTE =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
constexpr const char* TIMEOUT_NOTE =
    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

void log_note(const char* note) {
    if (note && *note) vboxlog_msg("\n%s", note);
}

// Tells the client which process is the VM, so that it counts and watches that process too.
int report_vm_process(DRIVER_CONTEXT& ctx) {
    return ctx.runtime.report_app_status_aux(ctx.current_cpu_time, ctx.current_cpu_time,
                                             ctx.fraction_done, ctx.vm.vm_pid, 0, 0);
}

// Leaves the machine registered and asks the client to restart the task later.
DRIVER_STEP retry_later(DRIVER_CONTEXT& ctx, const char* note, const char* reason,
                        bool dump_logs) {
    if (ctx.vm.vm_pid) report_vm_process(ctx);
    ctx.clock.sleep(TEMPORARY_EXIT_PAUSE);
    log_note(note);
    if (dump_logs) ctx.vm.dump_hypervisor_logs(true);
    return driver_temporary_exit(ctx, ctx.temporary_exit_delay, reason, false);
}

// Records the ports the machine was given, so that a later run of the task uses the ones
// its registered machine forwards, and writes the checkpoint.
void record_ports(DRIVER_CONTEXT& ctx) {
    ctx.checkpoint.webapi_port = ctx.vm.pf_host_port;
    ctx.checkpoint.remote_desktop_port = ctx.vm.rd_host_port;
    ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
}

// The end of a register-only run: the machine and its media are what the run was for, so
// they stay in VirtualBox, and the log says what is there.
DRIVER_STEP keep_registered(DRIVER_CONTEXT& ctx, int status) {
    VBOX_VM& vm = ctx.vm;
    record_ports(ctx);
    std::string media;
    for (const std::string* file : {&vm.image_filename, &vm.cache_disk_filename,
                                    &vm.iso_image_filename, &vm.floppy_image_filename}) {
        if (file->empty()) continue;
        if (!media.empty()) media += "', '";
        media += *file;
    }
    vboxlog_msg("Register only: the VM '%s' is left registered in VirtualBox, not started, "
                "with its media '%s' attached.",
                vm.vm_master_name.c_str(), media.c_str());
    vm.dump_hypervisor_logs(true);
    return driver_finish(ctx, status);
}

// Removes the machine and ends the task with `status`.
DRIVER_STEP give_up(DRIVER_CONTEXT& ctx, const char* note, int status) {
    ctx.vm.cleanup();
    ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
    log_note(note);
    return driver_finish(ctx, status);
}

// The causes of a failed start that VirtualBox names in the VM log (or in startvm's answer),
// in the order they are looked for; nothing when none is named.
std::optional<DRIVER_STEP> logged_start_failure(DRIVER_CONTEXT& ctx) {
    VBOX_VM& vm = ctx.vm;
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return give_up(ctx, EXTENSIONS_DISABLED_NOTE, ERR_EXEC);
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return give_up(ctx, EXTENSIONS_NOT_SUPPORTED_NOTE, ERR_EXEC);
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return retry_later(ctx, EXTENSIONS_IN_USE_NOTE,
                           "Forign VM Hypervisor locked hardware acceleration features.", false);
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return retry_later(ctx, OUT_OF_MEMORY_NOTE,
                           "VM Hypervisor was unable to allocate enough memory to start VM.",
                           false);
    }
    return std::nullopt;
}

// Step 1: what run's result means.
DRIVER_STEP act_on_run_result(DRIVER_CONTEXT& ctx, int retval) {
    switch (retval) {
    case 0:
        return DRIVER_STEP::go_on;
    case VBOX_RESULT_SERVER_UNAVAILABLE:
        // The machine and its snapshot stay registered: removing them would lose the task's
        // state for good.
        ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
        log_note(SERVICE_CRASH_NOTE);
        return driver_finish(ctx, ERR_EXEC);
    case VBOX_RESULT_SESSION_LOCKED:
        return retry_later(ctx, SESSION_LOCK_NOTE, CLEANUP_REASON, false);
    case ERR_NOT_EXITED:
        return retry_later(ctx, ALREADY_RUNNING_NOTE, CLEANUP_REASON, false);
    case ERR_INVALID_PARAM:
        // The refused machine was registered before its storage was attached. Left so, the
        // restart would re-use that shell instead of building (and checking) it again; the
        // media files stay, the restart needs them.
        ctx.vm.deregister_vm(false);
        return retry_later(ctx, nullptr, "Please upgrade NUVIX to the latest version.", false);
    case VBOX_RUN_RETRY_LATER: {
        // VirtualBox gave no answer in time while the client was aborting the task: the
        // abort is what the client waits for, not a restart.
        DRIVER_STATUS client = ctx.runtime.status();
        if (client.abort_request &&
            !(client.quit_request || client.no_heartbeat || client.quit_signal)) {
            return driver_abort(ctx);
        }
        return retry_later(ctx, RETRY_LATER_NOTE, CLEANUP_REASON, false);
    }
    default:
        if (ctx.vm.register_only && retval == ERR_FOPEN) return keep_registered(ctx, retval);
        // VirtualBox refused to power the machine up, with its reason in startvm's answer and
        // the VM log; a reason the start-failure table knows ends the task as it says.
        if (ctx.vm.start_failed) {
            if (auto step = logged_start_failure(ctx)) return *step;
        }
        ctx.vm.cleanup();
        ctx.checkpoint.update(ctx.elapsed_time, ctx.current_cpu_time);
        ctx.vm.dump_hypervisor_logs(true);
        return driver_finish(ctx, retval);
    }
}

// Step 5: the machine is not online; the VM log says why, when it can.
DRIVER_STEP diagnose_failed_start(DRIVER_CONTEXT& ctx, double deadline, int status,
                                  bool came_online) {
    if (auto step = logged_start_failure(ctx)) return *step;
    // Reaching the deadline counts as passing it, as the wait stopped there.
    if (ctx.clock.now() >= deadline) {
        return retry_later(ctx, TIMEOUT_NOTE,
                           "VM Hypervisor failed to enter an online state in a timely fashion.",
                           true);
    }
    // Online during the wait and down just after, or crashed as it started: a failed start,
    // never a success, ended as the loop ends a machine that stopped on its own.
    if (came_online || ctx.vm.crashed()) return driver_machine_stopped(ctx);
    // The machine stopped by itself before coming online, for no reason the logs give.
    return give_up(ctx, nullptr, status);
}

}  // namespace

DRIVER_STEP driver_machine_start(DRIVER_CONTEXT& ctx) {
    VBOX_VM& vm = ctx.vm;

    DRIVER_STEP step = act_on_run_result(ctx, vm.run(ctx.current_cpu_time > 0));
    if (step == DRIVER_STEP::ended) return step;

    vboxlog_msg("Reporting VM Process ID to NUVIX.");
    int status = report_vm_process(ctx);

    double deadline = ctx.clock.now() + ONLINE_TIMEOUT;
    bool came_online = false;
    do {
        vm.poll(false);
        came_online = vm.online() && !vm.restoring();
        // A machine that crashed as it started, or whose VM process has ended, will not come
        // online any more.
        if (came_online || vm.crashed()) break;
        if (!vm.online() && vm.vm_process_ended) break;
        ctx.clock.sleep(1);
    } while (ctx.clock.now() < deadline);

    vm.lower_vm_process_priority();
    vm.poll(true);

    if (!vm.online()) {
        step = diagnose_failed_start(ctx, deadline, status, came_online);
        if (step == DRIVER_STEP::ended) return step;
    }

    set_floppy_image(ctx.init_data, vm);
    report_web_graphics_url(ctx);
    report_remote_desktop_info(ctx);

    record_ports(ctx);

    // The first pass of the loop then applies the user's preferences.
    ctx.runtime.set_reread_app_info(true);
    return DRIVER_STEP::go_on;
}
