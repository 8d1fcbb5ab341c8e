// Power-state control and polling against the VirtualBox stand-in: state flags, the state
// log lines, starting (the process id from VBox.log), stopping and the kill after the wait,
// pause and resume, and the VM process's exit code, CPU time and priority.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "proc_control.h"
#include "procinfo.h"
#include "util.h"
#include "vboxsim_machine.h"

namespace {

using vboxsim_machine::TEST_VM;
using vboxsim_machine::VboxsimMachine;

// A process of our own that has ended and been reaped: its id names no process.
int vanished_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class Power : public VboxsimMachine {
  protected:
    // The stand-in answers every state query with this state.
    void answer_state(const std::string& state) {
        faults("showvminfo answer=\"name=\\\"nuvix_test\\\"\\nVMState=\\\"" + state +
               "\\\"\\n\"\n");
    }
    // The stand-in answers the request with success and leaves the machine running.
    void ignored_request_is_killed(const std::string& rule, int (TEST_VM::*operation)(),
                                   const std::string& refused) {
        start_machine();
        if (HasFatalFailure()) return;
        faults(rule);
        int pid = vm.vm_pid;
        double began = now;
        sleeps.clear();
        EXPECT_EQ((vm.*operation)(), 0);
        // Polled once a second for the whole wait, then killed.
        EXPECT_GT(now - began, 300);
        EXPECT_EQ(sleeps.size(), 301u);
        EXPECT_TRUE(process_ends(pid));
        faults("");
        // The stand-in notices the killed process and calls the machine aborted.
        EXPECT_EQ(state(), "aborted");
        ASSERT_EQ(vm.poll(false), 0);
        EXPECT_TRUE(vm.crashed());
        EXPECT_TRUE(logged(refused)) << log_text();
        EXPECT_TRUE(logged("VM was successfully terminated.\n"));
        EXPECT_FALSE(logged("Successfully stopped VM."));
    }
};

struct STATE_ROW {
    const char* state;
    bool online, suspended, saving, restoring, crashed;
};

TEST_F(Power, EveryStateSetsItsFlags) {
    const STATE_ROW rows[] = {
        {"running", true, false, false, false, false},
        {"starting", true, false, false, false, false},
        {"stopping", true, false, false, false, false},
        {"livesnapshotting", true, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"onlinesnapshotting", true, false, false, false, false},
        {"teleporting", true, false, false, false, false},
        {"teleportingin", true, false, false, false, false},
        {"teleportingpausedvm", true, true, false, false, false},
        {"paused", true, true, false, false, false},
        {"saving", true, false, true, false, false},
        {"restoring", true, false, false, true, false},
        {"aborted", false, false, false, false, true},
        {"gurumeditation", false, false, false, false, true},
        {"aborted-saved", false, false, false, false, true},
        {"poweroff", false, false, false, false, false},
        {"saved", false, false, false, false, false},
    };
    for (const auto& row : rows) {
        answer_state(row.state);
        // The machine starts in a state the answer must replace.
        vm.vm_state = row.crashed ? VM_STATE::paused : VM_STATE::crashed;
        ASSERT_EQ(vm.poll(false), 0) << row.state;
        EXPECT_EQ(vm.online(), row.online) << row.state;
        EXPECT_EQ(vm.suspended(), row.suspended) << row.state;
        EXPECT_EQ(vm.saving(), row.saving) << row.state;
        EXPECT_EQ(vm.restoring(), row.restoring) << row.state;
        EXPECT_EQ(vm.crashed(), row.crashed) << row.state;
    }
    EXPECT_EQ(log_text(), "");
}

TEST_F(Power, FirstPoweroffPollLogsNotRunningButNoChange) {
    make_machine("idle\n");
    ASSERT_EQ(vm.poll(true), 0);
    EXPECT_TRUE(logged("VM is no longer is a running state. It is in 'poweroff'.\n")) << log_text();
    EXPECT_FALSE(logged("VM state change detected.")) << log_text();
    EXPECT_EQ(vboxmanage::vmstate_old, "poweroff");
}

TEST_F(Power, StateChangeIsLoggedOnceAndRemembered) {
    answer_state("running");
    ASSERT_EQ(vm.poll(true), 0);
    ASSERT_EQ(vm.poll(true), 0);
    answer_state("paused");
    ASSERT_EQ(vm.poll(true), 0);
    const std::string& log = log_text();
    size_t first = log.find("VM state change detected. (old = 'poweroff', new = 'running')\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("VM state change detected. (old = 'poweroff'", first + 1),
              std::string::npos);
    EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'paused')"),
              std::string::npos);
    EXPECT_FALSE(logged("no longer is a running state"));
    EXPECT_EQ(vboxmanage::vmstate_old, "paused");
}

TEST_F(Power, PollWithoutLogStateLogsNothingAndKeepsTheOldState) {
    answer_state("running");
    ASSERT_EQ(vm.poll(false), 0);
    answer_state("aborted");
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vboxmanage::vmstate_old, "poweroff");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Power, FailedQueryKeepsTheFlagsAndIsAnExecError) {
    const char* answers[] = {
        // VirtualBox refuses.
        "showvminfo answer=\"VBoxManage: error: Could not find a registered machine named "
        "'nuvix_test'\\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\"\n",
        // An answer without a state.
        "showvminfo answer=\"name=\\\"nuvix_test\\\"\\n\"\n",
    };
    for (const char* rule : answers) {
        faults(rule);
        vm.vm_state = VM_STATE::paused;
        EXPECT_EQ(vm.poll(true), ERR_EXEC) << rule;
        EXPECT_TRUE(vm.online());
        EXPECT_TRUE(vm.suspended());
        EXPECT_FALSE(vm.crashed());
    }
    // The state query is neither retried, traced nor logged.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(replay(), "");
    EXPECT_EQ(log_text(), "");
}

TEST_F(Power, VanishedVmProcessIsReported) {
    answer_state("running");
    vm.vm_pid = getpid();
    vm.vm_pid_known = true;
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_FALSE(logged("no longer running"));

    vm.vm_pid = vanished_pid();
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_TRUE(logged("Status Report: virtualbox/vboxheadless is no longer running.\n"));
    EXPECT_TRUE(vm.online());
    vm.vm_pid = 0;
}

TEST_F(Power, PollRefreshesTheLogTailAndRelaysGuestLines) {
    answer_state("running");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    dir.write("slot/nuvix_test/Logs/VBox.log",
              "00:00:01.000100 VMMDev: Guest Log: first\n00:00:02.000000 VERR_NO_MEMORY\n");
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_NE(vm.vm_log_tail.find("VERR_NO_MEMORY"), std::string::npos);
    EXPECT_TRUE(logged("): Guest Log: first\n")) << log_text();

    dir.write("slot/nuvix_test/Logs/VBox.log", "00:00:03.000000 VERR_VMX_NO_VMX\n");
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.vm_log_tail, "00:00:03.000000 VERR_VMX_NO_VMX\n");
}

// One read serves both tails: the failure markers' tail is the log's last 8192 bytes from
// a whole line, and guest lines count from its last 16384 bytes.
TEST_F(Power, PollOfALongLogKeepsTheShortTailAndRelaysTheLongOne) {
    answer_state("running");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    auto filler = [](int lines) {
        std::string text;
        for (int i = 0; i < lines; i++) text += "00:00:00.000000 filler line of the VM log ...\n";
        return text;
    };
    // Each filler line is 47 bytes: the early guest line lies before the last 16384 bytes,
    // the middle one within them but before the last 8192.
    const std::string text = "00:00:00.100000 VMMDev: Guest Log: early\n" + filler(200) +
                             "00:00:00.200000 VMMDev: Guest Log: middle\n" + filler(200) +
                             "00:00:00.300000 VMMDev: Guest Log: late\n";
    dir.write("slot/nuvix_test/Logs/VBox.log", text);
    ASSERT_EQ(vm.poll(false), 0);
    std::string expected;
    vm.get_vm_log(expected, true, 8192);
    EXPECT_EQ(vm.vm_log_tail, expected);
    EXPECT_LE(vm.vm_log_tail.size(), 8192u);
    EXPECT_EQ(vm.vm_log_tail.substr(0, 16), "00:00:00.000000 ");
    EXPECT_FALSE(logged("Guest Log: early")) << log_text();
    EXPECT_TRUE(logged("): Guest Log: middle\n")) << log_text();
    EXPECT_TRUE(logged("): Guest Log: late\n")) << log_text();

    // Without a log the tail stays as it was.
    ASSERT_EQ(unlink((slot() + "/nuvix_test/Logs/VBox.log").c_str()), 0);
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.vm_log_tail, expected);
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Sets the file's times back to those of `st`, as a rewrite within one step of the file
// system's clock, or one that sets the time back, leaves them.
void keep_file_times(const std::string& path, const struct stat& st) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// poll reads the VM log only when its directory may have changed and the log's size or
// times changed since the last read.
// Every way the log can change between two passes is still seen by the second: after a
// read whose state had settled, each case changes the log and the next pass must find it.
TEST_F(Power, PollSeesEveryChangeOfTheVmLogBetweenPasses) {
    struct CASE {
        const char* name;
        // Changes the log of `path`, whose content was `before`.
        void (*change)(const std::string& path, const std::string& before);
        const char* tail_holds;  // in vm_log_tail after the next pass
        const char* relayed;     // a guest line that pass relays, or nullptr
    };
    static const std::string first = "00:00:01.000000 VMMDev: Guest Log: first\n"
                                     "00:00:02.000000 nothing wrong yet .....\n";
    const CASE cases[] = {
        {"a guest line appended",
         [](const std::string& path, const std::string& before) {
             write_file(path, before + "00:00:03.000000 VMMDev: Guest Log: appended\n");
         },
         "Guest Log: appended", "): Guest Log: appended\n"},
        {"a failure marker written over a line of the same size, the time set back",
         [](const std::string& path, const std::string&) {
             struct stat st;
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             std::string text = "00:00:01.000000 VMMDev: Guest Log: first\n"
                                "00:00:02.000000 VERR_VMX_NO_VMX .......\n";
             ASSERT_EQ(text.size(), static_cast<size_t>(st.st_size));
             write_file(path, text);
             keep_file_times(path, st);
         },
         "VERR_VMX_NO_VMX", nullptr},
        {"the log replaced by a new file of the same size and times",
         [](const std::string& path, const std::string&) {
             struct stat st;
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             std::string text = "00:00:04.000000 VMMDev: Guest Log: newer\n"
                                "00:00:05.000000 VERR_NO_MEMORY ........\n";
             ASSERT_EQ(text.size(), static_cast<size_t>(st.st_size));
             write_file(path + ".new", text);
             keep_file_times(path + ".new", st);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "VERR_NO_MEMORY", "): Guest Log: newer\n"},
    };
    answer_state("running");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    const std::string path = slot() + "/nuvix_test/Logs/VBox.log";
    const double settle = vboxmanage::vm_log_settle_seconds;
    vboxmanage::vm_log_settle_seconds = 0.05;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        vm.last_guest_log_time = {};
        write_file(path, first);
        // Past the settling time, so that the read's state is trusted and the next pass
        // would skip an unchanged log; each change then falls in a later clock step.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(vm.poll(false), 0);
        ASSERT_TRUE(vm.vm_log_read.known);
        EXPECT_EQ(vm.vm_log_tail, first);
        // Quiet passes in between: the change must be seen by the watch of the log's
        // directory, not by a first look.
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(vm.poll(false), 0);
        c.change(path, first);
        ASSERT_EQ(vm.poll(false), 0);
        EXPECT_NE(vm.vm_log_tail.find(c.tail_holds), std::string::npos) << vm.vm_log_tail;
        if (c.relayed) {
            EXPECT_TRUE(logged(c.relayed)) << log_text();
        }
    }
    vboxmanage::vm_log_settle_seconds = settle;
}

// A log changed just before it was read may be changed again within the same step of the
// file system's clock, leaving its size and times as the read saw them: its state is not
// trusted, so the next pass reads it again.
TEST_F(Power, PollReadsAgainALogChangedJustBeforeItsRead) {
    answer_state("running");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    dir.write("slot/nuvix_test/Logs/VBox.log", "00:00:01.000000 VMMDev: Guest Log: first\n");
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_FALSE(vm.vm_log_read.known);
    EXPECT_EQ(vm.vm_log_tail, "00:00:01.000000 VMMDev: Guest Log: first\n");
}

// Something other than a file where the log belongs (a FIFO without a writer) neither
// stalls the pass nor leaves a tail to go by.
TEST_F(Power, PollIsNotStalledByAFifoInPlaceOfTheVmLog) {
    answer_state("running");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    ASSERT_EQ(mkfifo((slot() + "/nuvix_test/Logs/VBox.log").c_str(), 0644), 0);
    vm.vm_log_tail = "an earlier tail";
    ASSERT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.vm_log_tail, "");
}

TEST_F(Power, StartFindsTheProcessIdInTheVmLog) {
    make_machine("idle\n");
    ASSERT_EQ(vm.start(), 0) << log_text();
    EXPECT_TRUE(vm.vm_pid_known);
    ASSERT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm.vm_pid));
    std::string vm_log;
    read_file_string("nuvix_test/Logs/VBox.log", vm_log);
    EXPECT_NE(vm_log.find("Process ID: " + std::to_string(vm.vm_pid) + "\n"), std::string::npos);
    EXPECT_TRUE(logged("Starting VM. (nuvix_test, slot#7)\n"));
    EXPECT_TRUE(logged("Successfully started VM. (PID = '" + std::to_string(vm.vm_pid) + "')\n"));
    EXPECT_EQ(replay(), "VBoxManage -q startvm \"nuvix_test\" --type headless\n");
    EXPECT_EQ(sleeps, std::vector<double>{1.0});
}

// A child of this test that lives until it is killed; its command line names `name`.
pid_t child_naming(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 60; :", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(Power, VmProcessMustNameTheMachineAndHaveStartedSinceItsStart) {
    vm.vm_name = "nuvix_test";
    vm.vm_start_time = dtime() - 1;
    pid_t ours = child_naming("nuvix_test"), other = child_naming("nuvix_other");
    // Until the child has exec'd its command line is the test's own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(vm.is_vm_process(ours));
    EXPECT_FALSE(vm.is_vm_process(other));
    EXPECT_FALSE(vm.is_vm_process(getpid()));   // started long before
    EXPECT_FALSE(vm.is_vm_process(vanished_pid()));
    EXPECT_FALSE(vm.is_vm_process(0));
    // A process older than the machine's start is an earlier run's, or a stranger's.
    vm.vm_start_time = dtime() + 10;
    EXPECT_FALSE(vm.is_vm_process(ours));
    end_child(ours);
    end_child(other);
}

// VirtualBox says the machine started, but the log still names a process of an earlier
// start that the system has given to another program: that id is never taken.
TEST_F(Power, StaleLogNamingAnotherProcessIsNotTaken) {
    make_machine("idle\n");
    faults("startvm answer=\"VM \\\"nuvix_test\\\" has been successfully started.\"\n");
    pid_t stranger = child_naming("a_stranger");
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    dir.write("slot/nuvix_test/Logs/VBox.log",
              "00:00:00.000100 Process ID: " + std::to_string(stranger) + "\n");
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_FALSE(vm.vm_pid_known);
    const std::string line = "Process " + std::to_string(stranger) +
                             " of the VM log is not this machine's VM process.\n";
    EXPECT_TRUE(logged(line)) << log_text();
    EXPECT_EQ(log_text().find(line), log_text().rfind(line));
    EXPECT_TRUE(process_exists(stranger));
    end_child(stranger);
}

// A machine that does not power off is killed only through its own process.
TEST_F(Power, ProcessThatIsNotTheMachinesIsNeverKilled) {
    start_machine();
    if (HasFatalFailure()) return;
    const int machine_pid = vm.vm_pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t stranger = child_naming("someone_else");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vm.vm_pid = stranger;
    faults("controlvm:poweroff ignore\n");
    EXPECT_EQ(vm.poweroff(), ERR_NOT_FOUND);
    EXPECT_TRUE(logged("Process " + std::to_string(stranger) +
                       " is not this machine's VM process; it is not killed.\n"))
        << log_text();
    EXPECT_TRUE(logged("VM was NOT successfully terminated.\n"));
    EXPECT_TRUE(process_exists(stranger));
    end_child(stranger);
    faults("");
    vm.vm_pid = machine_pid;
    EXPECT_EQ(vm.poweroff(), 0);
}

TEST_F(Power, StartWithAWindowHasNoType) {
    make_machine("idle\n");
    vm.headless = false;
    ASSERT_EQ(vm.start(), 0) << log_text();
    EXPECT_EQ(replay(), "VBoxManage -q startvm \"nuvix_test\"\n");
}

TEST_F(Power, StartWithoutAProcessIdTimesOutAfter46Tries) {
    make_machine("idle\n");
    // VirtualBox claims success, but no VM process ever writes its log.
    faults("startvm answer=\"VM \\\"nuvix_test\\\" has been successfully started.\"\n");
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    EXPECT_EQ(sleeps, std::vector<double>(46, 1.0));
    EXPECT_FALSE(vm.vm_pid_known);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_TRUE(logged("VM failed to start.\n"));
}

TEST_F(Power, FailedStartReturnsTheRunnersResult) {
    // No such machine.
    EXPECT_EQ(vm.start(), static_cast<int>(0x80bb0001u));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(logged("Error in start VM for VM: "));
    EXPECT_TRUE(logged("VM failed to start.\n"));
}

TEST_F(Power, StopAndPoweroffOfAMachineNotOnlineDoNothing) {
    vm.vm_state = VM_STATE::off;
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(replay(), "");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(logged("Stopping VM.\n"));
    EXPECT_TRUE(logged("Powering off VM.\n"));
    EXPECT_FALSE(logged("Successfully stopped VM."));
}

TEST_F(Power, StopSavesTheMachine) {
    start_machine();
    int pid = vm.vm_pid;
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online());
    EXPECT_EQ(state(), "saved");
    EXPECT_TRUE(logged("Successfully stopped VM.\n"));
    EXPECT_FALSE(logged("did not stop"));
    EXPECT_TRUE(process_ends(pid));
}

TEST_F(Power, PoweroffTurnsTheMachineOff) {
    start_machine();
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online());
    EXPECT_EQ(state(), "poweroff");
    EXPECT_TRUE(logged("Powering off VM.\n"));
    EXPECT_TRUE(logged("Successfully stopped VM.\n"));
}

// After a Guru Meditation the VM process lives on and holds the machine's session: the
// machine is not online, yet it must be powered off before it can be removed.
TEST_F(Power, PoweroffEndsAMachineStuckInAGuruMeditation) {
    start_machine("sleep 0.3\ncrash gurumeditation\n");
    int pid = vm.vm_pid;
    for (int i = 0; i < 200 && state() != "gurumeditation"; i++) usleep(10000);
    ASSERT_EQ(vm.poll(false), 0);
    ASSERT_TRUE(vm.crashed());
    ASSERT_FALSE(vm.online());
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(state(), "poweroff");
    EXPECT_TRUE(process_ends(pid));
    EXPECT_TRUE(logged("Successfully stopped VM.\n")) << log_text();
}

// A restart that finds its machine stuck (the run before ended without powering it off)
// must end it first: its process holds the session that the start needs.
TEST_F(Power, RestartFindingTheMachineStuckInAGuruMeditationPowersItOffAndStartsIt) {
    start_machine("sleep 0.3\ncrash gurumeditation\n");
    int pid = vm.vm_pid;
    for (int i = 0; i < 200 && state() != "gurumeditation"; i++) usleep(10000);
    ASSERT_EQ(state(), "gurumeditation");
    EXPECT_EQ(vm.run(false), 0) << log_text();
    EXPECT_TRUE(process_ends(pid));
    EXPECT_NE(vm.vm_pid, pid);
    EXPECT_TRUE(logged("Successfully stopped VM.\n")) << log_text();
    vm.poll(false);
    vm.poweroff();
}

TEST_F(Power, MachineIgnoringTheSaveIsKilledAfterTheWait) {
    ignored_request_is_killed("controlvm:savestate ignore\n", &TEST_VM::stop,
                              "VM did not stop when requested.\n");
}

TEST_F(Power, MachineIgnoringThePoweroffIsKilledAfterTheWait) {
    ignored_request_is_killed("controlvm:poweroff ignore\n", &TEST_VM::poweroff,
                              "VM did not power off when requested.\n");
}

TEST_F(Power, MachineWhoseStateQueriesHangIsKilledWithoutTheWait) {
    start_machine();
    if (HasFatalFailure()) return;
    const std::vector<VBOX_COMMAND_LIMIT> saved = vbox_command_limits;
    vbox_command_limits.insert(vbox_command_limits.begin(), {"showvminfo", "", 0.5, true});
    faults("controlvm:poweroff ignore\nshowvminfo delay=60\n");
    int pid = vm.vm_pid;
    sleeps.clear();
    EXPECT_EQ(vm.poweroff(), 0);
    vbox_command_limits = saved;
    // One query, cut at its limit, and no waiting on a VirtualBox that does not answer.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(process_ends(pid));
    EXPECT_TRUE(logged("VM did not power off when requested.\n")) << log_text();
    EXPECT_TRUE(logged("VM was successfully terminated.\n"));
    faults("");
}

TEST_F(Power, RefusedStopWithoutAProcessIsNotTerminated) {
    // The machine is believed online, VirtualBox does not know it and no process id is
    // known: there is nothing to kill.
    vm.vm_state = VM_STATE::running;
    EXPECT_NE(vm.stop(), 0);
    EXPECT_TRUE(logged("VM did not stop when requested.\n"));
    EXPECT_TRUE(logged("VM was NOT successfully terminated.\n"));
    EXPECT_TRUE(sleeps.empty());
}

// The machine went down by itself after the last poll: VirtualBox refuses the request as
// the machine is not running (no result code), and nothing is killed.
TEST_F(Power, StopOfAMachineThatWentDownMeanwhileKillsNothing) {
    start_machine();
    ASSERT_TRUE(vm.online());
    sim("controlvm", {vm.vm_name, "poweroff"});
    ASSERT_EQ(state(), "poweroff");
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online());
    EXPECT_TRUE(logged("Error in stop VM for VM: -2147467259\n")) << log_text();
    EXPECT_TRUE(logged("Successfully stopped VM.\n"));
    EXPECT_FALSE(logged("VM did not stop when requested."));
}

TEST_F(Power, PauseAndResumeFollowTheMachine) {
    start_machine();
    ASSERT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended());
    EXPECT_EQ(state(), "paused");
    ASSERT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended());
    EXPECT_EQ(state(), "running");
}

TEST_F(Power, FailedPauseAndResumeLeaveSuspendedAlone) {
    faults("controlvm answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n");
    vm.vm_state = VM_STATE::running;
    EXPECT_EQ(vm.pause(), static_cast<int>(0x80004005u));
    EXPECT_FALSE(vm.suspended());
    vm.vm_state = VM_STATE::paused;
    EXPECT_EQ(vm.resume(), static_cast<int>(0x80004005u));
    EXPECT_TRUE(vm.suspended());
    // Both retry every failure.
    EXPECT_EQ(sleeps.size(), 10u);
}

TEST_F(Power, PriorityIsLoweredForRunningAndResetForPaused) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    vm.vm_pid = child;
    EXPECT_EQ(vm.lower_vm_process_priority(), 0);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, child), 10);
    EXPECT_EQ(vm.reset_vm_process_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, child), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // Without a process id nothing is changed, least of all this process's own priority.
    vm.vm_pid = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(vm.lower_vm_process_priority(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

TEST_F(Power, ExitCodeIsTheRawStatusOfAnEndedChild) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    vm.vm_pid = child;
    unsigned long code = 99;
    // Collected without waiting: 0 until the child has ended.
    for (int i = 0; i < 500; i++) {
        EXPECT_EQ(vm.get_vm_exit_code(code), 0);
        if (code) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(code, static_cast<unsigned long>(3 << 8));

    // A process that is not our child has nothing to collect.
    vm.vm_pid = getppid();
    EXPECT_EQ(vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0u);
    vm.vm_pid = 0;
}

TEST_F(Power, CpuTimeOfABurningMachineGrowsAndNeverDecreases) {
    start_machine("burn 30\n");
    double first = vm.get_vm_cpu_time();
    double later = first;
    for (int i = 0; i < 300 && later <= first + 0.05; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        later = vm.get_vm_cpu_time();
    }
    EXPECT_GT(later, first + 0.05);

    // A tree that now counts less than was seen before does not lower the value.
    vm.vm_cpu_time = later + 100;
    EXPECT_EQ(vm.get_vm_cpu_time(), later + 100);
}

TEST_F(Power, CpuTimeWithoutAProcessIdIsTheKeptValue) {
    vm.vm_pid = 0;
    vm.vm_cpu_time = 12.5;
    EXPECT_EQ(vm.get_vm_cpu_time(), 12.5);
}

TEST_F(Power, ProcessIdNeedsANumberAfterItsLabel) {
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    dir.write("slot/nuvix_test/Logs/VBox.log", "00:00:00.000100 Process ID:   \n");
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    EXPECT_EQ(vm.vm_pid, 0);
    dir.write("slot/nuvix_test/Logs/VBox.log",
              "00:00:00.000100 Log opened\n00:00:00.000200 Process ID: 4321 \n"
              "00:00:01.000000 VMMDev: Guest Log: Process ID: 1\n");
    EXPECT_EQ(vm.get_vm_process_id(), 0);
    EXPECT_EQ(vm.vm_pid, 4321);
    vm.vm_pid = 0;
}

}  // namespace
