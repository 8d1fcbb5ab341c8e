#include "guardian_rescue.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filesys.h"
#include "nuvix_api.h"
#include "procinfo.h"
#include "util.h"
#include "vbox_command.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// How long the guardian waits for kelpmoor's own lock to go with it: the lock is released
// as the process closes its files, which may come just after the pipe's end.
constexpr double LOCK_WAIT = 10;
// How long ended commands may take to be gone.
constexpr double COMMANDS_GONE_WAIT = 5;
// How long a saving machine may take to be down after the save command returned.
constexpr double SAVE_WAIT = 120;
// How long a machine may stay in a state on its way to another (a start, a snapshot
// VirtualBox goes on taking for the command that was ended) before it is saved all the same.
constexpr double SETTLE_WAIT = 60;

// The states a machine passes through on its way to another; a save is refused meanwhile.
constexpr const char* PASSING_STATES[] = {
    "starting", "stopping", "saving", "restoring", "onlinesnapshotting", "livesnapshotting",
    "snapshotting", "deletingsnapshot", "deletingsnapshotlive", "deletingsnapshotlivepaused",
    "restoringsnapshot", "settingup",
};
// Start times are known to within a second.
constexpr double START_TIME_SLACK = 2;

// Takes the slot lock as kelpmoor ends: false when another process took it first.
bool take_slot_lock(FILE_LOCK& lock, pid_t wrapper) {
    const double deadline = dtime() + LOCK_WAIT;
    for (;;) {
        // Once kelpmoor has ended, its lock has gone too: a lock still held then is
        // another process's.
        const bool wrapper_ended = process_has_ended(wrapper);
        if (lock.lock(NUVIX_LOCKFILE) == 0) return true;
        if (wrapper_ended || dtime() >= deadline) return false;
        nuvix_sleep(0.005);
    }
}

bool names_vboxmanage(const std::string& arg) {
    size_t slash = arg.rfind('/');
    return arg.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                       VBOX_COMMAND::PROGRAM) == 0;
}

// The commands of kelpmoor's still running, by the marks every one of them has.
std::vector<pid_t> find_commands(const GUARDIAN_WATCH& watch, const struct stat& slot) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat cwd;
        if (stat((dir + "/cwd").c_str(), &cwd) != 0 || cwd.st_dev != slot.st_dev ||
            cwd.st_ino != slot.st_ino) {
            continue;
        }
        double started = 0;
        std::vector<std::string> args;
        if (!process_start_and_arguments(static_cast<int>(pid), started, args) || args.empty() ||
            !names_vboxmanage(args[0]) || started < watch.since - START_TIME_SLACK) {
            continue;
        }
        found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// The one line the guardian adds to the log, written to the log kelpmoor wrote to.
void log_line(int log_fd, const std::string& line) {
    dup2(log_fd, STDERR_FILENO);
    vboxlog_msg("%s", line.c_str());
}

// The machine's state as VirtualBox names it; empty when it does not answer, NOT_REGISTERED
// when it knows no such machine.
constexpr const char* NOT_REGISTERED = "-";

std::string machine_state(VBOX_VM& vm) {
    std::string output;
    vm.vbm_popen(VBOX_COMMAND("showvminfo").quoted(vm.vm_name).add("--machinereadable"), output,
                 "VM state", false, false, false);
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return NOT_REGISTERED;
    const std::string key = "VMState=\"";
    size_t at = output.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return output.substr(at, output.find('"', at) - at);
}

bool is_passing(const std::string& state) {
    for (const char* passing : PASSING_STATES) {
        if (state == passing) return true;
    }
    return false;
}

// Saves the machine's state; powers it off when the save fails or takes too long. What was
// done, for the log line.
std::string save_machine(VBOX_VM& vm) {
    vm.vm_name = vm.vm_master_name;
    const double began = vbox_clock.now();
    std::string state = machine_state(vm);
    while (is_passing(state) && vbox_clock.now() - began <= SETTLE_WAIT) {
        vbox_clock.sleep(0.2);
        state = machine_state(vm);
    }
    if (state == NOT_REGISTERED) return "no VM was registered yet: nothing to save";
    // A machine whose state cannot be read is treated as running: saving it costs nothing
    // when it is not.
    const bool known = vm.poll(false) == 0;
    if (known && vm.vm_state == VM_STATE::stuck) {
        // Stopped in a Guru Meditation, its process holding the session and the memory:
        // there is nothing to save, and nobody else would end it.
        vm.poweroff();
        return "the VM was stuck in a Guru Meditation: it was powered off";
    }
    if (known && !vm.online()) {
        return "the VM was not running ('" + state + "'): nothing to save";
    }
    if (!vm.online()) vm.vm_state = VM_STATE::running;
    vm.get_vm_process_id();
    std::string output;
    int retval = vm.vbm_popen(VBOX_COMMAND("controlvm").quoted(vm.vm_name).add("savestate"),
                              output, "stop VM", false, false, true);
    if (retval == 0) {
        const double began = vbox_clock.now();
        while (vm.poll(false) == 0 && (vm.online() || vm.saving()) &&
               vbox_clock.now() - began <= SAVE_WAIT) {
            vbox_clock.sleep(0.2);
        }
        if (!vm.online() && !vm.saving()) return "the VM's state was saved";
    }
    const std::string why = retval ? "saving its state failed (" + std::to_string(retval) + ")"
                                   : "its state was not saved in time";
    vm.poweroff();
    return why + (vm.online() ? "; the VM could not be powered off either"
                            : "; the VM was powered off");
}

// Removes a machine whose creation was cut short: its registration and its own files. The
// media stay, for the next run's machine.
std::string remove_half_made(VBOX_VM& vm) {
    vm.vm_name = vm.vm_master_name;
    vm.deregister_vm(false);
    return "its creation was cut short: the half-made VM was removed (its media kept) for the "
           "next run to make it again";
}

// Finishes the removal kelpmoor had begun, as its ending would have.
std::string finish_removal(VBOX_VM& vm) {
    vm.vm_name = vm.vm_master_name;
    vm.poll(false);
    vm.get_vm_process_id();
    vm.poweroff();
    vm.deregister_vm(true);
    return "the VM's removal was finished (powered off, unregistered, its media closed)";
}

}  // namespace

int guardian_end_commands(const GUARDIAN_WATCH& watch) {
    struct stat slot;
    if (stat(".", &slot) != 0) return 0;
    int ended = 0;
    // A command may start another process as it dies; a second look finds that one too.
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> found = find_commands(watch, slot);
        if (found.empty()) break;
        for (pid_t pid : found) {
            // A command that leads a process group of its own takes the group with it.
            if (getpgid(pid) == pid) kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        const double deadline = dtime() + COMMANDS_GONE_WAIT;
        for (pid_t pid : found) {
            while (!process_has_ended(pid) && dtime() < deadline) nuvix_sleep(0.01);
        }
        ended += static_cast<int>(found.size());
    }
    return ended;
}

void guardian_rescue(VBOX_VM& vm, const GUARDIAN_WATCH& watch, GUARDIAN_PHASE phase) {
    // The controller's own lines would read as kelpmoor's; the log gets one line, at the end.
    const int log_fd = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }

    FILE_LOCK lock;
    const bool slot_held = take_slot_lock(lock, watch.wrapper);
    const int commands = guardian_end_commands(watch);

    std::string line = "Guardian: kelpmoor (PID " + std::to_string(watch.wrapper) + ") ended " +
                       (phase == GUARDIAN_PHASE::removing ? "while removing the VM"
                                                          : "without ending the task") +
                       "; ";
    if (commands) {
        line += std::to_string(commands) + " VBoxManage command" + (commands > 1 ? "s" : "") +
                " of it ended; ";
    }
    if (!slot_held) {
        line += "the slot's lock is another process's (the task's next run): the VM is left to it.";
    } else {
        switch (phase) {
        case GUARDIAN_PHASE::running:
            line += save_machine(vm);
            break;
        case GUARDIAN_PHASE::creating:
            line += remove_half_made(vm);
            break;
        case GUARDIAN_PHASE::removing:
            line += finish_removal(vm);
            break;
        }
        line += ".";
    }
    log_line(log_fd, line);
    if (slot_held) lock.unlock(NUVIX_LOCKFILE);
    _exit(0);
}
