// Power-state control and polling: reading the machine's state into the controller's flags,
// starting, saving, powering off, pausing and resuming it, and what the client is told about
// the VM process (its id, exit status, CPU time and priority).
//
// Process-wide state of this file: vmstate_old, the last state poll logged.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app_init_data.h"
#include "error_numbers.h"
#include "proc_control.h"
#include "procinfo.h"
#include "str_util.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

std::string vmstate_old = "poweroff";

namespace {

// A machine that does not save or power off within this many seconds is killed.
constexpr double STOP_TIMEOUT = 300;
// How often start looks for the VM process's id in the VM log, a second apart.
constexpr int PROCESS_ID_TRIES = 46;

struct STATE_ROW {
    const char* name;
    VM_STATE state;
};

// States not listed are VM_STATE::off: the machine is not running.
constexpr STATE_ROW state_table[] = {
    {"running", VM_STATE::running},
    {"starting", VM_STATE::starting},
    {"stopping", VM_STATE::running},
    {"livesnapshotting", VM_STATE::running},
    {"deletingsnapshotlive", VM_STATE::running},
    {"deletingsnapshotlivepaused", VM_STATE::running},
    // A snapshot of a running or paused machine is being taken; the machine stays up.
    {"onlinesnapshotting", VM_STATE::running},
    // Being moved to or from another host: the machine runs meanwhile (a paused one stays
    // paused).
    {"teleporting", VM_STATE::running},
    {"teleportingin", VM_STATE::running},
    {"teleportingpausedvm", VM_STATE::paused},
    {"paused", VM_STATE::paused},
    {"saving", VM_STATE::saving},
    {"restoring", VM_STATE::restoring},
    {"aborted", VM_STATE::crashed},
    {"gurumeditation", VM_STATE::stuck},
    // Ended abnormally with a saved state kept (VirtualBox 7.0 and later).
    {"aborted-saved", VM_STATE::crashed},
};

const STATE_ROW* find_state(const std::string& state) {
    for (const auto& row : state_table) {
        if (state == row.name) return &row;
    }
    return nullptr;
}

// stop and poweroff: ask for `action`, wait for the machine to go down, kill it if it does
// not. `announce` and `refused` are the log lines of that operation. A machine stuck in a
// Guru Meditation is not online but still holds its session, so the power-off (not the
// save, which VirtualBox refuses there) is asked for it too.
int bring_down(VBOX_VM& vm, const char* announce, const char* action, const char* item,
               const char* refused) {
    vboxlog_msg("%s", announce);
    const bool powering_off = !strcmp(action, "poweroff");
    auto up = [&] { return vm.online() || (powering_off && vm.vm_state == VM_STATE::stuck); };
    if (!up()) return 0;

    VBOX_COMMAND command("controlvm");
    command.quoted(vm.vm_name).add(action);
    std::string output;
    if (vm.vbm_popen(command, output, item, true, false, true) == 0) {
        double began = vbox_clock.now();
        do {
            // A VirtualBox that no longer answers cannot tell when the machine is down: its
            // process is ended directly below.
            if (vm.poll(false) != 0) break;
            if (!up()) break;
            vbox_clock.sleep(1.0);
        } while (vbox_clock.now() - began <= STOP_TIMEOUT);
    } else {
        // Refused ("not currently running"): the machine may have gone down by itself since
        // the last poll; what VirtualBox says of it now decides.
        vm.poll(false);
    }

    if (up()) {
        vboxlog_msg("%s", refused);
        if (!process_has_ended(vm.vm_pid) && !vm.is_vm_process(vm.vm_pid)) {
            vboxlog_msg("Process %d is not this machine's VM process; it is not killed.",
                        vm.vm_pid);
            vboxlog_msg("VM was NOT successfully terminated.");
            return ERR_NOT_FOUND;
        }
        int retval = kill_program(vm.vm_pid);
        if (retval) {
            vboxlog_msg("VM was NOT successfully terminated.");
            return retval;
        }
        vboxlog_msg("VM was successfully terminated.");
        return 0;
    }
    vboxlog_msg("Successfully stopped VM.");
    return 0;
}

// One controlvm action that only needs the runner's verdict.
int control(VBOX_VM& vm, const char* action, const char* item) {
    VBOX_COMMAND command("controlvm");
    command.quoted(vm.vm_name).add(action);
    std::string output;
    return vm.vbm_popen(command, output, item, true, true, true);
}

}  // namespace

int VBOX_VM::poll(bool log_state) {
    if (vm_pid_known && vm_pid && !process_exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
        vm_process_ended = true;
    }

    int retval = ERR_EXEC;
    if (state_query_names != vm_name || state_query.arguments().empty()) {
        state_query = VBOX_COMMAND("showvminfo");
        state_query.quoted(vm_name).add("--machinereadable");
        state_query_names = vm_name;
    }
    std::string output;
    static const std::string key = "VMState=\"";
    size_t begin;
    if (vbm_popen(state_query, output, "VM state", false, false, false) == 0 &&
        (begin = output.find(key)) != std::string::npos) {
        begin += key.size();
        std::string state = output.substr(begin, output.find('"', begin) - begin);

        const STATE_ROW* row = find_state(state);
        vm_state = row ? row->state : VM_STATE::off;

        if (log_state) {
            if (!row) {
                vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
            }
            if (state != vmstate_old) {
                vboxlog_msg("VM state change detected. (old = '%s', new = '%s')",
                            vmstate_old.c_str(), state.c_str());
                vmstate_old = state;
            }
        }
        retval = 0;
    }

    read_vm_log_tail_and_guest_lines();
    return retval;
}

VM_NOTICES VBOX_VM::check_vm_notices() {
    read_vm_log_tail_and_guest_lines();
    VM_NOTICES notices;
    notices.state_line = vm_log_follower.take_state_line();
    notices.process_ended = vm_process_watch.ended();
    if (!vm_process_watch.watching()) {
        notices.missing = "no VM process id";
    } else if (!vm_log_watch.watching()) {
        notices.missing = "the VM log's directory cannot be watched";
    } else if (!vm_log_follower.following()) {
        notices.missing = "the VM log cannot be read";
    } else {
        notices.available = true;
    }
    return notices;
}

int VBOX_VM::start() {
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), vbox_runtime.init_data()->slot);

    VBOX_COMMAND command("startvm");
    command.quoted(vm_name);
    if (headless) command.add("--type headless");
    // A refused start leaves its reason in the VM log only when this attempt wrote one: the
    // log may still be an earlier run's, with that run's failure in it.
    std::string log_before;
    get_vm_log(log_before, true, VM_LOG_TAIL_SIZE);
    start_failed = false;
    vm_process_ended = false;
    vm_process_watch.reset();
    std::string output;
    // The system's own clock, which process start times are measured by.
    vm_start_time = dtime();
    int retval = vbm_popen(command, output, "start VM", true, false, true);
    if (retval) {
        vboxlog_msg("VM failed to start.");
        std::string log_after;
        get_vm_log(log_after, true, VM_LOG_TAIL_SIZE);
        vm_log_tail = output;
        if (log_after != log_before) vm_log_tail += "\n" + log_after;
        // The next poll reads the log afresh, as it did before this tail was set.
        vm_log_read.known = false;
        start_failed = true;
        return retval;
    }

    int ignored_pid = 0;
    for (int i = 0; i < PROCESS_ID_TRIES; i++) {
        vbox_clock.sleep(1.0);
        get_vm_process_id();
        // A process that has ended already (a machine that failed to power up) cannot be
        // signalled by mistake; a living one must be the machine's.
        if (vm_pid && !process_has_ended(vm_pid) && !is_vm_process(vm_pid)) {
            // A log left from an earlier start, until VirtualBox writes the new one.
            if (vm_pid != ignored_pid) {
                vboxlog_msg("Process %d of the VM log is not this machine's VM process.",
                            vm_pid);
            }
            ignored_pid = vm_pid;
            vm_pid = 0;
        }
        if (vm_pid) {
            vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
            vm_pid_known = true;
            vm_process_watch.watch(vm_pid);
            // The log's directory exists now, though it may not have when the watch was
            // first tried: watch it afresh, and follow the new log from here on.
            vm_log_watch = DIRECTORY_WATCH();
            vm_log_follower.reset();
            return 0;
        }
    }
    vboxlog_msg("VM failed to start.");
    return ERR_TIMEOUT;
}

int VBOX_VM::stop() {
    return bring_down(*this, "Stopping VM.", "savestate", "stop VM",
                      "VM did not stop when requested.");
}

int VBOX_VM::poweroff() {
    return bring_down(*this, "Powering off VM.", "poweroff", "poweroff VM",
                      "VM did not power off when requested.");
}

int VBOX_VM::pause() {
    // A paused machine keeps its normal priority.
    reset_vm_process_priority();
    int retval = control(*this, "pause", "pause VM");
    if (retval == 0) vm_state = VM_STATE::paused;
    return retval;
}

int VBOX_VM::resume() {
    // A running machine runs at low priority.
    lower_vm_process_priority();
    int retval = control(*this, "resume", "resume VM");
    if (retval == 0 && suspended()) vm_state = VM_STATE::running;
    return retval;
}

int VBOX_VM::get_vm_process_id() {
    std::string log;
    get_vm_log(log, false, 0);
    static const std::string key = "Process ID: ";
    size_t begin = log.find(key);
    if (begin == std::string::npos) return ERR_NOT_FOUND;
    begin += key.size();
    std::string id = log.substr(begin, log.find('\n', begin) - begin);
    strip_whitespace(id);
    if (id.empty()) return ERR_NOT_FOUND;
    vm_pid = atoi(id.c_str());
    return 0;
}

bool VBOX_VM::is_vm_process(int pid) const {
    if (pid <= 0 || !process_exists(pid)) return false;
    double started;
    std::vector<std::string> args;
    if (!process_start_and_arguments(pid, started, args)) {
        // With /proc there, the process ended meanwhile; without, nothing more is known.
        return access("/proc/self/stat", R_OK) != 0;
    }
    // The start time is known to within a second of the boot time's rounding.
    if (started < vm_start_time - 2) return false;
    return std::find(args.begin(), args.end(), vm_name) != args.end();
}

int VBOX_VM::get_vm_exit_code(unsigned long& code) {
    code = 0;
    // waitpid with 0 or a negative id would collect any child of ours.
    int status = 0;
    if (vm_pid > 0 && waitpid(vm_pid, &status, WNOHANG) > 0) code = static_cast<unsigned>(status);
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    // Without a process id there is no tree to measure (a tree rooted at 0 would be the
    // whole machine where the process table lists the kernel as 0).
    double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0;
    if (t > vm_cpu_time) vm_cpu_time = t;
    return vm_cpu_time;
}

int VBOX_VM::lower_vm_process_priority() {
    if (!vm_pid) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
}

int VBOX_VM::reset_vm_process_priority() {
    if (!vm_pid) return 0;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
}

}  // namespace vboxmanage
