// kelpmoor ending without choosing to: SIGKILL at each moment of the task (running, creating
// the machine, in startvm, in a snapshot, removing the machine at an abort), a crash, and a
// kill while the machine is stuck in a Guru Meditation kelpmoor has not seen yet.
// Each row is one session of the fast-clock build killed as the row says, with vboxsim
// fault rules that hold the row's command back so that the signal lands inside it. Within
// 15 s the machine must be registered and not running (removed when its creation was cut
// short, or when it was being removed), no process of the task left in the slot, and the
// log must say what happened; a second session must then go on from that machine and finish
// 0 without the guest starting over. Normal endings of each kind leave no guardian behind
// and no line of it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "task_harness.h"

namespace {

// Eight steps of a second each, every one leaving its trace, then the completion file: a
// guest that starts over writes "step 1" twice.
constexpr const char* STEPPING_GUEST =
    "append trail step 1\\n\nsleep 1\nappend trail step 2\\n\nsleep 1\n"
    "append trail step 3\\n\nsleep 1\nappend trail step 4\\n\nsleep 1\n"
    "append trail step 5\\n\nsleep 1\nappend trail step 6\\n\nsleep 1\n"
    "append trail step 7\\n\nsleep 1\nappend trail step 8\\n\n"
    "write completion 0\\n0\\nDone\nidle\n";

// How long the machine may stay unwatched after the kill.
constexpr double WITHIN = 15;

// What the guardian leaves of the machine.
enum LEFT {
    NONE_MADE,  // killed before the machine was made: nothing in VirtualBox
    SAVED,      // registered and not running; the next run goes on from it
    HALF_MADE,  // removed: its creation was cut short; the next run makes it again
    REMOVED,    // removed with its media: the abort it was being removed for is over
};

struct KILL_CASE {
    const char* name;
    const char* faults;  // vboxsim rules: each holds one command back, once
    const char* client;  // clientsim's script for the first session
    int signal;          // the kill's signal, or 0 for kelpmoor's own exit 193 after a crash
    const char* landed;  // the last line kelpmoor logged before the end holds this
    const char* said;    // the guardian's line says this of the machine
    // A command hangs when kelpmoor ends; it is started as posix_spawnp starts commands,
    // which do not end with kelpmoor by themselves.
    bool command_hangs;
    LEFT left;
};

void PrintTo(const KILL_CASE& c, std::ostream* os) { *os << c.name; }

const KILL_CASE KILL_CASES[] = {
    {"SigkillWhileRunning", "", "r1+3.5 kill SIGKILL\n", 9, "", "the VM's state was saved.",
     false, SAVED},
    {"SigkillBeforeTheMachineIsMade", "showvminfo times=1 delay=60\n", "r1+2 kill SIGKILL\n", 9,
     "", "no VM was registered yet: nothing to save.", true, NONE_MADE},
    {"SigkillDuringCreation", "modifyvm times=1 delay=60\n", "r1+2 kill SIGKILL\n", 9,
     "Create VM.", "the half-made VM was removed", true, HALF_MADE},
    {"SigkillDuringStartvm", "startvm times=1 delay=60\n", "r1+3 kill SIGKILL\n", 9,
     "Starting VM.", "nothing to save.", true, SAVED},
    {"SigkillDuringSnapshot", "snapshot:take times=1 delay=60\n", "r1+11 kill SIGKILL\n", 9,
     "Creating new snapshot for VM.", "the VM's state was saved.", true, SAVED},
    {"SigsegvWhileRunning", "", "r1+3.5 kill SIGSEGV\n", 0, "", "the VM's state was saved.",
     false, SAVED},
    {"SigkillDuringAbortRemoval", "unregistervm times=1 delay=60\n",
     "r1+3 abort\nr1+6 kill SIGKILL\n", 9, "Removing VM from VirtualBox.",
     "ended while removing the VM; 1 VBoxManage command of it ended; the VM's removal was "
     "finished (powered off, unregistered, its media closed).", true, REMOVED},
};

// Waits until `done` holds or `seconds` have passed since `from`.
template <typename DONE>
bool wait_until(std::chrono::steady_clock::time_point from, double seconds, DONE done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() - from > std::chrono::duration<double>(seconds)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The task's machine's state as vboxsim names it.
std::string machine_state(const TASK& task) {
    std::string info = task.vbm({"showvminfo", task.vm_name, "--machinereadable"});
    size_t at = info.find("VMState=\"");
    if (at == std::string::npos) return "";
    at += 9;
    return info.substr(at, info.find('"', at) - at);
}

class GuardianTest : public TASK_TEST<::testing::TestWithParam<KILL_CASE>> {
protected:
    GuardianTest() : TASK_TEST("guarded_task_1_0") {}
};

// Checkpoints are allowed every second; the fast clock makes the first one of a run (delayed
// by up to ten minutes of task time) come within seconds.
const std::vector<std::string> SESSION_OPTIONS = {"--checkpoint-period", "1"};
constexpr const char* JOB = "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n";

TEST_P(GuardianTest, KilledTaskLeavesItsMachineSavedAndTheRestartGoesOn) {
    const KILL_CASE& c = GetParam();
    task.prepare(JOB, STEPPING_GUEST, c.client);
    task.set_faults(c.faults);

    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, SESSION_OPTIONS)) << error;
    const auto ended = std::chrono::steady_clock::now();
    const JSON& run = task.run_report(0);
    if (c.signal) {
        ASSERT_EQ(run["signal"].n, c.signal) << task.context();
    } else {
        ASSERT_EQ(run["exit_status"].n, 193) << task.context();
    }
    // The kill landed where the row wants it: kelpmoor's last word was the row's step.
    std::string own_lines;
    for (size_t at = 0; at < task.log.size();) {
        size_t end = task.log.find('\n', at);
        std::string line = task.log.substr(at, end - at);
        if (line.find("Guardian:") == std::string::npos) own_lines = line;
        at = end == std::string::npos ? end : end + 1;
    }
    ASSERT_NE(own_lines.find(c.landed), std::string::npos)
        << "the kill landed elsewhere:\n" << task.context();

    EXPECT_TRUE(wait_until(ended, WITHIN, [&] {
        return read_text(task.slot + "/stderr.txt").find(c.said) != std::string::npos &&
               processes_in(task.slot).empty();
    })) << "log:\n" << read_text(task.slot + "/stderr.txt") << "\nleft in the slot:\n"
        << processes_in(task.slot);
    const std::string log = read_text(task.slot + "/stderr.txt");
    if (c.command_hangs) {
        EXPECT_NE(log.find("; 1 VBoxManage command of it ended; "), std::string::npos) << log;
    }
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "");
    if (c.left == REMOVED) {
        EXPECT_EQ(task.home_contents(), "");
        return;
    }
    if (c.left == HALF_MADE || c.left == NONE_MADE) {
        EXPECT_FALSE(task.machine_registered());
    } else {
        ASSERT_TRUE(task.machine_registered());
        const std::string state = machine_state(task);
        EXPECT_TRUE(state == "saved" || state == "poweroff" || state == "aborted") << state;
    }

    // The next run goes on from that machine; the guest never starts over.
    task.set_client_script("");
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, SESSION_OPTIONS)) << error;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    const std::string trail = read_text(task.slot + "/shared/trail");
    EXPECT_EQ(count_of(trail, "step 1\n"), 1u) << trail;
    EXPECT_EQ(trail.substr(trail.size() - 7), "step 8\n") << trail;
    EXPECT_EQ(task.home_contents(), "");
    EXPECT_EQ(processes_in(task.slot), "");
}

INSTANTIATE_TEST_SUITE_P(Kills, GuardianTest, ::testing::ValuesIn(KILL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A guest stopped in a Guru Meditation that kelpmoor has not seen yet: the state line is
// held back and the loop asks VirtualBox only every ten minutes, so the kill lands while the
// machine is stuck, its VM process frozen and holding the session. A save is refused there
// and nobody else would end that process: the guardian powers the machine off. The next run
// finds it off and starts it again (no checkpoint was taken, so the guest boots afresh); the
// guest stops the same way, and kelpmoor, seeing it this time, ends the task as a crash.
constexpr const char* GURU_GUEST =
    "append trail up\\n\nsleep 3\nappend trail stuck\\n\ncrash gurumeditation\n";

class GuardianGuruTest : public TASK_TEST<::testing::Test> {
protected:
    GuardianGuruTest() : TASK_TEST("guru_task_1_0") {}

    bool run_session(std::string& error) {
        std::vector<std::string> argv = task.session_argv(KELPMOOR_BIN, {});
        argv.insert(argv.end(), {"--state_query_interval", "600"});
        return task.finish(start_program(argv, task.dir + "/clientsim.out", task.environment()),
                           error);
    }

    // The VM process of the machine's latest start, from its log's header.
    int vm_process() const {
        const std::string log = read_text(task.slot + "/" + task.vm_name + "/Logs/VBox.log");
        size_t at = log.find("Process ID: ");
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + 12);
    }
};

// Gone, or a zombie nobody has reaped yet: either way it runs no machine.
bool process_gone(int pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
}

TEST_F(GuardianGuruTest, KilledWhileTheMachineIsStuckInAGuruMeditation) {
    task.prepare("", GURU_GUEST, "r1+9 kill SIGKILL\n");
    std::filesystem::create_directories(work / "vbox/vboxsim");
    task.set_faults("guest:crash times=1 no-state-line\n");

    std::string error;
    ASSERT_TRUE(run_session(error)) << error;
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(task.run_report(0)["signal"].n, 9) << task.context();
    // The kill landed after the guest's Meditation and before kelpmoor knew of it.
    ASSERT_EQ(read_text(task.slot + "/shared/trail"), "up\nstuck\n") << task.context();
    ASSERT_EQ(task.log.find("Premature Shutdown"), std::string::npos) << task.log;
    const int vm_pid = vm_process();
    ASSERT_GT(vm_pid, 0);

    const std::string said = "the VM was stuck in a Guru Meditation: it was powered off.";
    EXPECT_TRUE(wait_until(ended, WITHIN, [&] {
        return read_text(task.slot + "/stderr.txt").find(said) != std::string::npos &&
               processes_in(task.slot).empty() && process_gone(vm_pid);
    })) << "log:\n" << read_text(task.slot + "/stderr.txt") << "\nleft in the slot:\n"
        << processes_in(task.slot) << "VM process " << vm_pid
        << (process_gone(vm_pid) ? " gone" : " still there");
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "");
    ASSERT_TRUE(task.machine_registered());
    EXPECT_EQ(machine_state(task), "poweroff");

    task.set_client_script("");
    ASSERT_TRUE(run_session(error)) << error;
    EXPECT_EQ(task.outcome(), "finished with status 194") << task.context();
    EXPECT_NE(task.log.find("VM Premature Shutdown Detected."), std::string::npos) << task.log;
    EXPECT_EQ(read_text(task.slot + "/shared/trail"), "up\nstuck\nup\nstuck\n");
    // That ending was kelpmoor's own: its guardian did nothing.
    EXPECT_EQ(count_of(task.log, "Guardian:"), 1u) << task.log;
    EXPECT_EQ(task.home_contents(), "");
    EXPECT_EQ(processes_in(task.slot), "");
}

}  // namespace

namespace {

// An ending kelpmoor makes itself: its guardian has gone when kelpmoor has, and did nothing.
struct ENDING_CASE {
    const char* name;
    const char* guest;
    const char* client;
    const char* outcome;
    int runs;  // sessions of kelpmoor's (a temporary exit or a quit is followed by a restart)
};

void PrintTo(const ENDING_CASE& c, std::ostream* os) { *os << c.name; }

const ENDING_CASE ENDING_CASES[] = {
    {"Finish", "sleep 2\nwrite completion 0\\n0\\nDone\nidle\n", "", "finished with status 0", 1},
    {"TemporaryExitThenFinish",
     // CPU time, so that the restart restores the snapshot taken after the trigger.
     "burn 1\nsleep 2\nwrite later 0\\n\nsleep 2\nwrite completion 0\\n0\\nDone\nidle\n", "",
     "finished with status 0", 2},
    {"QuitThenFinish", "sleep 6\nwrite completion 0\\n0\\nDone\nidle\n", "r1+3 quit\n",
     "finished with status 0", 2},
    {"Abort", "idle\n", "r1+3 abort\n", "finished with status 194", 1},
};

class GuardianEndingTest : public TASK_TEST<::testing::TestWithParam<ENDING_CASE>> {
protected:
    GuardianEndingTest() : TASK_TEST("guarded_task_1_0") {}
};

TEST_P(GuardianEndingTest, NormalEndingLeavesNoGuardianThatDidAnything) {
    const ENDING_CASE& c = GetParam();
    task.prepare("", c.guest, c.client);
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error)) << error;
    // The moment clientsim has seen kelpmoor's end, nothing of the task is left in the slot.
    EXPECT_EQ(processes_in(task.slot), "");
    EXPECT_EQ(task.outcome(), c.outcome) << task.context();
    EXPECT_EQ(task.report["runs"].size(), static_cast<size_t>(c.runs)) << task.context();
    EXPECT_EQ(task.log.find("Guardian:"), std::string::npos) << task.log;
    EXPECT_EQ(task.home_contents(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, GuardianEndingTest, ::testing::ValuesIn(ENDING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every signal that would end kelpmoor: a quit (the task saves or powers off its machine
// and asks to be restarted, as at SIGTERM) or a fatal one (193 after a backtrace; the
// guardian saves the machine). None ends it silently.
struct SIGNAL_CASE {
    const char* name;
    int signal;
    const char* said;  // kelpmoor's own line about it
    bool fatal;
};

void PrintTo(const SIGNAL_CASE& c, std::ostream* os) { *os << c.name; }

const SIGNAL_CASE SIGNAL_CASES[] = {
    {"Sigquit", SIGQUIT, "SIGQUIT received: the task quits and will be resumed later.", false},
    {"Sigusr1", SIGUSR1, "SIGUSR1 received: the task quits and will be resumed later.", false},
    {"Sigalrm", SIGALRM, "SIGALRM received: the task quits and will be resumed later.", false},
    {"Sigxcpu", SIGXCPU, "SIGXCPU received: the task quits and will be resumed later.", false},
    {"RealTimeSignal", SIGRTMIN + 6, "received: the task quits and will be resumed later.",
     false},
    {"Sigfpe", SIGFPE, "SIGFPE: floating point exception\n", true},
    {"Sigtrap", SIGTRAP, "SIGTRAP: trace trap\n", true},
};

class GuardianSignalTest : public TASK_TEST<::testing::TestWithParam<SIGNAL_CASE>> {
protected:
    GuardianSignalTest() : TASK_TEST("signalled_task_1_0") {}
};

TEST_P(GuardianSignalTest, SignalIsAQuitOrAFatalOneAndTheTaskGoesOn) {
    const SIGNAL_CASE& c = GetParam();
    // The quit saves the machine's state, so its guest goes on too.
    task.prepare(std::string(JOB) + "<enable_vm_savestate_usage/>\n", STEPPING_GUEST,
                 "r1+3.5 kill " + std::to_string(c.signal) + "\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, SESSION_OPTIONS)) << error;
    const JSON& first = task.run_report(0);
    EXPECT_TRUE(first["signal"].is_null()) << "ended by the signal itself:\n" << task.context();
    EXPECT_NE(task.log.find(c.said), std::string::npos) << task.log;
    if (c.fatal) {
        EXPECT_EQ(first["exit_status"].n, 193) << task.context();
        const auto ended = std::chrono::steady_clock::now();
        while (read_text(task.slot + "/stderr.txt").find("the VM's state was saved.") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() - ended < std::chrono::duration<double>(WITHIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(processes_in(task.slot), "");
        EXPECT_EQ(task.vbm({"list", "runningvms"}), "");
        ASSERT_TRUE(task.machine_registered());
        task.set_client_script("");
        ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, SESSION_OPTIONS)) << error;
    } else {
        // A quit: kelpmoor's own temporary exit, after which clientsim restarts the task.
        EXPECT_FALSE(first["temporary_exit"].is_null()) << task.context();
        EXPECT_EQ(task.log.find("Guardian:"), std::string::npos) << task.log;
    }
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    const std::string trail = read_text(task.slot + "/shared/trail");
    EXPECT_EQ(count_of(trail, "step 1\n"), 1u) << trail;
    EXPECT_EQ(task.home_contents(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, GuardianSignalTest, ::testing::ValuesIn(SIGNAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
