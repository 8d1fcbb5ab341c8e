// Power commands: startvm, controlvm and the statistics query of debugvm.
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "commands.h"
#include "texts.h"
#include "util.h"
#include "vm.h"

namespace vboxsim {

// Printed whole and only once savestate or poweroff has finished, so no partial progress is ever
// shown.
static const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// Seconds since the Unix epoch with a fraction: tv_sec 100 and tv_nsec 500000000 give 100.5. The
// realtime clock keeps a stored start time meaningful after a host reboot, which a monotonic clock
// would not.
static double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Arguments are checked before the registry is locked, and the machine's state and media before a
// process is launched. Each error return skips s.save(), so a refused start stores nothing.
int cmd_startvm(const Args& args, const FaultEffects& faults) {
    if (args.empty()) return syntax_error("Missing machine name");
    for (size_t i = 1; i < args.size(); i++) {
        // The value is consumed by ++i and only checked, not used further. A trailing --type
        // without a value falls into the else branch and is reported as an invalid parameter.
        if (args[i] == "--type" && i + 1 < args.size()) {
            const std::string& t = args[++i];
            if (t != "headless" && t != "gui" && t != "sdl" && t != "separate")
                return syntax_error("Invalid session type '" + t + "'");
        } else {
            return syntax_error("Invalid parameter '" + args[i] + "'");
        }
    }
    // Held until the function returns, so the state check, the launch and the save form one locked
    // stretch and two startvm commands cannot both find the machine free.
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "startvm");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    // Either sign is enough to refuse: a recorded running state, or a live process whatever state
    // is recorded.
    if (is_running_state(m->state) || vm_process_of(m->uuid))
        return error(E_INVALID_OBJECT_STATE,
                     "The machine '" + m->name + "' is already locked by a session (or being locked or unlocked)",
                     "Machine", "Machine", "LaunchVMProcess(a->session, sessionType.raw(), env.raw(), progress.asOutParam())");
    // Attachments without a medium are skipped. The first missing file ends the command before
    // there is a process to clean up.
    for (const auto& a : m->attachments)
        if (!a.medium_path.empty() && !file_exists(a.medium_path))
            return error(E_FAIL,
                         "Could not open the medium '" + a.medium_path + "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" +
                             a.medium_path + "' (VERR_FILE_NOT_FOUND)",
                         "Medium", "Medium", "LaunchVMProcess");
    // Worked out before set_state overwrites the old state, because it decides both the position
    // handed to launch_vm and the state set after it.
    bool restoring = m->state == "saved" || m->state == "aborted-saved";
    std::string problem;
    bool power_up_failed = false;
    // A failed launch shows either in power_up_failed or as pid 0 with the reason in problem. The
    // flag is tested first so that a power-up failure gets its own answer, whatever the pid is.
    long pid = launch_vm(*m, restoring ? m->saved_position : "", faults, problem, power_up_failed);
    // The machine keeps its state; the reason is in VBox.log and in the answer.
    if (power_up_failed) return power_up_error(faults.marker);
    if (pid == 0)
        return error(E_FAIL, "The virtual machine '" + m->name + "' has terminated unexpectedly during startup (" + problem + ")",
                     "MachineWrap", "Machine", "LaunchVMProcess");
    // Process id, start time and new state are all set before s.save(), so the stored record
    // receives them together.
    m->session_pid = pid;
    m->vm_start_wall = wall_now();
    // Starting (or restoring) until the VM process has powered up, however long that takes.
    set_state(*m, restoring ? "restoring" : "starting");
    s.save();
    svc_log("started VM process " + std::to_string(pid) + " for '" + m->name + "'");
    // Printed without waiting: the state is still "starting" or "restoring" here, so a caller has
    // to query the machine to learn when it is up.
    say("Waiting for VM \"" + m->name + "\" to power on...\nVM \"" + m->name + "\" has been successfully started.\n");
    return 0;
}

// The VM's own name of a machine state, as its "Changing the VM state" lines write it.
static std::string vmm_state(const std::string& state) {
    if (state == "paused") return "SUSPENDED";
    if (state == "gurumeditation") return "GURU_MEDITATION";
    if (state == "starting") return "POWERING_ON";
    return "RUNNING";
}

// A state line of VBox.log, as VirtualBox writes one for every change, unless a fault rule
// holds it back.
static void state_line(const Machine& m, const FaultEffects& faults, const std::string& text) {
    // Only the log line depends on the flag; the callers change the state either way.
    if (!faults.no_state_line) vm_log(m, text);
}

// The guest position of a running or paused machine; with pausing the guest stops working.
static bool current_position(const Machine& m, long pid, bool pausing, GuestPosition& pos) {
    // A paused process has been stopped with SIGSTOP and could not answer a request, so its
    // recorded position is read instead, as it is after a guru meditation. The pid and pausing
    // arguments matter only on the other path.
    if (m.state == "paused" || m.state == "gurumeditation") return read_position(m.uuid, pos);
    return request_position(m.uuid, pid, pausing, pos);
}

// The actions share one head (find the machine, require a live VM, apply the ignore fault) and one
// tail, s.save(). An action that fails returns from its branch and never reaches the save.
int cmd_controlvm(const Args& args, const FaultEffects& faults) {
    if (args.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = args[1];
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "controlvm");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    // Looked up afresh instead of taken from session_pid, so the signals below go to a process
    // found now and not to a remembered number.
    long pid = vm_process_of(m->uuid);
    if (!is_running_state(m->state) || pid == 0) return not_running(m->name);
    // Reads the state when called, so a branch must call it before set_state or the message would
    // name the new state.
    auto invalid_state = [&]() {
        return error(E_INVALID_VM_STATE, "Invalid machine state: " + m->state, "ConsoleWrap", "Console",
                     action + "()");
    };
    // Comes after the lookups, so an unknown or stopped machine still gets its error. An ignored
    // command prints nothing and does not even have its action name checked.
    if (faults.ignore) return 0;
    if (action == "pause") {
        if (m->state != "running") return invalid_state();
        GuestPosition pos;
        // The position must be asked for before SIGSTOP, since a stopped process cannot reply.
        if (!request_position(m->uuid, pid, true, pos))
            return error(E_FAIL, "The VM process did not answer", "ConsoleWrap", "Console", "Pause()");
        kill(static_cast<pid_t>(pid), SIGSTOP);
        state_line(*m, faults, "Changing the VM state from 'RUNNING' to 'SUSPENDED'");
        set_state(*m, "paused");
        state_line(*m, faults, "Console: Machine state changed to 'Paused'");
    } else if (action == "resume") {
        if (m->state != "paused") return invalid_state();
        // The state changes before SIGCONT here and after SIGSTOP in pause, so in both directions
        // it is switched while the process is held.
        set_state(*m, "running");
        kill(static_cast<pid_t>(pid), SIGCONT);
        state_line(*m, faults, "Changing the VM state from 'SUSPENDED' to 'RUNNING'");
        state_line(*m, faults, "Console: Machine state changed to 'Running'");
    } else if (action == "savestate") {
        if (m->state != "running" && m->state != "paused") return invalid_state();
        GuestPosition pos;
        // Has to precede kill_vm, after which no process is left to ask. Pausing keeps the guest
        // from working on past the position being saved.
        if (!current_position(*m, pid, true, pos))
            return error(E_FAIL, "The VM process did not answer", "ConsoleWrap", "Console", "SaveState()");
        // Uses the old state, so it must run before set_state: a paused machine logs 'SUSPENDED'
        // to 'SAVING'.
        state_line(*m, faults, "Changing the VM state from '" + vmm_state(m->state) + "' to 'SAVING'");
        state_line(*m, faults, "Console: Machine state changed to 'Saving'");
        kill_vm(m->uuid, pid);
        std::string text = format_position(pos);
        char name[64];
        time_t now = time(nullptr);
        tm t{};
        gmtime_r(&now, &t);
        // UTC down to the second, with hyphens where a time normally has colons. The 20 characters
        // and the terminator fit easily into name.
        strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%SZ", &t);
        // The registry copy is what startvm hands to launch_vm; the path in saved_file lets a
        // later poweroff remove the file.
        m->saved_position = text;
        m->saved_file = write_state_file(*m, name, text);
        m->session_pid = 0;
        set_state(*m, "saved");
        state_line(*m, faults, "Changing the VM state from 'SAVING' to 'SAVED'");
        state_line(*m, faults, "Console: Machine state changed to 'Saved'");
        say(kProgress);
    } else if (action == "poweroff") {
        // Unlike pause and savestate, this accepts every state that passed the running check and
        // asks for no position, because the guest's progress is thrown away.
        state_line(*m, faults, "Console: Machine state changed to 'Stopping'");
        state_line(*m, faults, "Changing the VM state from '" + vmm_state(m->state) + "' to 'POWERING_OFF'");
        kill_vm(m->uuid, pid);
        m->session_pid = 0;
        m->saved_position.clear();
        // startvm does not clear these fields when it restores, so they can still be set here. The
        // file is unlinked before the path is cleared, as the path is the only way to find it.
        if (!m->saved_file.empty()) unlink(m->saved_file.c_str());
        m->saved_file.clear();
        set_state(*m, "poweroff");
        state_line(*m, faults, "Changing the VM state from 'POWERING_OFF' to 'OFF'");
        state_line(*m, faults, "Console: Machine state changed to 'PoweredOff'");
        say(kProgress);
    } else if (action == "cpuexecutioncap") {
        unsigned long long n = 0;
        // The size test comes first so that args[2] is not read when it is missing; 1 and 100 are
        // both allowed.
        if (args.size() != 3 || !parse_uint(args[2], n) || n < 1 || n > 100)
            return error(E_INVALIDARG, "Invalid CPU execution cap value: " + (args.size() > 2 ? args[2] : ""),
                         "MachineWrap", "Machine", "COMSETTER(CPUExecutionCap)");
        m->settings["cpuexecutioncap"] = std::to_string(n);
        // The file named after the machine's uuid gets the number at once; the copy in settings is
        // stored by s.save() below.
        write_file_atomic(run_dir() + "/" + m->uuid + ".cap", std::to_string(n));
    } else if (action == "setlinkstate1") {
        if (args.size() != 3 || (args[2] != "on" && args[2] != "off"))
            return syntax_error("Invalid link state argument");
        m->settings["cableconnected1"] = args[2];
    } else {
        return syntax_error("Invalid parameter '" + action + "'");
    }
    s.save();
    return 0;
}

// Only reads: the machine is const and nothing is saved. It needs a live VM, like controlvm.
int cmd_debugvm(const Args& args, const FaultEffects&) {
    if (args.size() < 2) return syntax_error("Not enough parameters");
    if (args[1] != "statistics") return syntax_error("Invalid parameter '" + args[1] + "'");
    std::string pattern = "*";
    for (size_t i = 2; i < args.size(); i++) {
        // The last --pattern wins. --reset and --descriptions are accepted but change nothing.
        if (args[i] == "--pattern" && i + 1 < args.size()) pattern = args[++i];
        else if (args[i] != "--reset" && args[i] != "--descriptions") return syntax_error("Invalid parameter '" + args[i] + "'");
    }
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "debugvm");
    const Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    if (!is_running_state(m->state) || !vm_process_of(m->uuid)) return not_running(m->name);
    GuestPosition pos;
    read_position(m->uuid, pos);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // The pattern is matched against the full counter name, such as /Devices/E1k0/ReceiveBytes.
    auto counter = [&](const std::string& name, long long value, const char* unit) {
        if (glob_match(pattern.c_str(), name.c_str()))
            text += "<Counter c=\"" + std::to_string(value) + "\" unit=\"" + unit + "\" name=\"" + name + "\"/>\n";
    };
    // Counts configured adapters, not slots: with nic1 and nic3 set and nic2 "none", nic1 is E1k0
    // and nic3 is E1k1. If nic1 is "none", the next adapter becomes E1k0 but reports 0 bytes.
    int device = 0;
    for (int nic = 1; nic <= 4; nic++) {
        auto it = m->settings.find("nic" + std::to_string(nic));
        if (it == m->settings.end() || it->second == "none") continue;
        // The guest's traffic goes through its first adapter.
        std::string base = "/Devices/E1k" + std::to_string(device++);
        counter(base + "/ReceiveBytes", nic == 1 ? pos.rx_bytes : 0, "bytes");
        counter(base + "/TransmitBytes", nic == 1 ? pos.tx_bytes : 0, "bytes");
    }
    text += "</Statistics>\n";
    say(text);
    return 0;
}

}  // namespace vboxsim
