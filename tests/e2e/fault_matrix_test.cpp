// The fault matrix: each VirtualBox failure vboxsim can inject and each client failure
// clientsim can play, one task each. A scenario's first session shows the ending kelpmoor
// takes, its log line, and whether the machine is kept (every temporary exit) or removed
// (every finish). After a temporary exit the fault is lifted and a second session must
// finish the task and leave the VirtualBox home empty.
//
// The fast-clock build runs every scenario, so the command runner's retry delays and the
// five-second pause before a temporary exit take milliseconds; the guest and the client
// still keep real time.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "task_harness.h"

namespace {

// The texts VirtualBox prints for a session held by another application and for a service
// that cannot be reached.
#define LOCKED                                                                                \
    "\"VBoxManage: error: The machine 'x' is already locked for a session (or being "        \
    "unlocked)\\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), " \
    "component MachineWrap, interface IMachine\""
#define UNREACHABLE                                                                        \
    "\"VBoxManage: error: Failed to create the VirtualBox object!\\nVBoxManage: error: "   \
    "Details: code CO_E_SERVER_EXEC_FAILURE (0x80080005), component VirtualBoxClientWrap\""

// A guest that finishes with status 0 after `sleep` seconds.
#define FINISHING_GUEST(sleep) "sleep " sleep "\nwrite completion 0\\n0\\n\nidle\n"

enum KEPT { REMOVED, KEPT_REGISTERED, EITHER };

struct FAULT_CASE {
    const char* name;
    const char* faults;  // vboxsim fault rules for the first session
    const char* job;     // added to the base job
    const char* guest;
    const char* client;  // clientsim's script for the first session
    std::vector<std::string> options;
    // The first session's ending: a temporary exit with `reason` ("*": any, "": none), or a
    // finish with `status`.
    bool temporary;
    const char* reason;
    int status;
    KEPT kept;
    const char* log_line;  // a line the wrapper must log ("" for none)
};

void PrintTo(const FAULT_CASE& c, std::ostream* os) { *os << c.name; }

class FaultMatrixTest : public TASK_TEST<::testing::TestWithParam<FAULT_CASE>> {
protected:
    FaultMatrixTest() : TASK_TEST("matrix_task_1_0") {}
};

TEST_P(FaultMatrixTest, EndingFilesAndMachineAreAsTheEndingRequires) {
    const FAULT_CASE& c = GetParam();
    task.prepare(c.job, c.guest, c.client);
    task.set_faults(std::string(c.faults) + "\n");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--max-restarts", "0", "--checkpoint-period", "1"});

    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, options)) << error;
    ASSERT_EQ(task.report["runs"].size(), 1u) << task.context();
    const JSON& run = task.run_report(0);
    // The ending seen, for docs/reliability.md.
    std::cout << c.name << ": "
              << (run["temporary_exit"].is_null()
                      ? "finish " + std::to_string(static_cast<int>(run["finish_file"]["status"].n))
                      : "temporary exit " +
                            std::to_string(static_cast<int>(run["temporary_exit"]["delay"].n)) +
                            " \"" + run["temporary_exit"]["reason"].s + "\"")
              << (task.machine_registered() ? ", machine kept" : ", machine removed") << std::endl;
    if (c.temporary) {
        ASSERT_FALSE(run["temporary_exit"].is_null()) << task.context();
        EXPECT_TRUE(run["finish_file"].is_null());
        EXPECT_EQ(run["exit_status"].n, 0);
        const JSON& reason = run["temporary_exit"]["reason"];
        if (std::string(c.reason) == "") {
            EXPECT_TRUE(reason.is_null()) << reason.s;
        } else if (std::string(c.reason) != "*") {
            EXPECT_EQ(reason.s, c.reason) << task.context();
        }
    } else {
        ASSERT_FALSE(run["finish_file"].is_null()) << task.context();
        EXPECT_EQ(run["finish_file"]["status"].n, c.status) << task.context();
        EXPECT_TRUE(run["temporary_exit"].is_null());
    }
    EXPECT_FALSE(run["lock_file_left"].b);
    if (*c.log_line) {
        EXPECT_NE(task.log.find(c.log_line), std::string::npos) << task.log;
    }
    if (c.kept != EITHER) {
        EXPECT_EQ(task.machine_registered(), c.kept == KEPT_REGISTERED) << task.context();
    }
    // Only a kept machine may hold media; a running VM process never outlives the session.
    if (!task.machine_registered()) {
        EXPECT_EQ(task.home_contents(), "") << task.context();
    }
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "") << task.context();
    if (!c.temporary) return;

    // The hypervisor and the client recover: the next session finishes the task.
    task.set_faults("");
    task.set_client_script("");
    // The guest of a long scenario may be at its start again: it finishes at once.
    std::filesystem::create_directories(task.slot + "/shared");
    write_text(task.slot + "/shared/completion", "0\n0\n");
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, {"--checkpoint-period", "1"})) << error;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    EXPECT_EQ(task.home_contents(), "") << task.context();
}

const FAULT_CASE FAULT_CASES[] = {
    // VirtualBox
    {"SessionLockedAtPause", "controlvm:pause answer=" LOCKED, "", FINISHING_GUEST("8"),
     "r1+2 suspend\nr1+5 resume\n", {}, true, "VM job unmanageable, restarting later.", 0,
     KEPT_REGISTERED, "ERROR: VM task failed to pause, rescheduling task for a later time."},
    {"SessionLockedAtResume", "controlvm:resume answer=" LOCKED, "", FINISHING_GUEST("8"),
     "r1+2 suspend\nr1+4 resume\n", {}, true, "VM job unmanageable, restarting later.", 0,
     KEPT_REGISTERED, "ERROR: VM task failed to resume, rescheduling task for a later time."},
    {"SessionLockedOnceAtStartIsRetried", "startvm times=1 answer=" LOCKED, "",
     FINISHING_GUEST("2"), "", {}, false, "", 0, REMOVED, "VM Completion File Detected."},
    {"ServiceUnreachableDuringDiscovery", "--version answer=" UNREACHABLE, "",
     FINISHING_GUEST("2"), "", {}, true, "Detection of VM Hypervisor failed.", 0, REMOVED,
     "Could not detect VM Hypervisor."},
    {"ServiceUnreachableOnceDuringDiscoveryIsRetried", "--version times=1 answer=" UNREACHABLE,
     "", FINISHING_GUEST("2"), "", {}, false, "", 0, REMOVED, "VM Completion File Detected."},
    {"ServiceUnreachableDuringCreation", "createvm answer=" UNREACHABLE, "",
     FINISHING_GUEST("2"), "", {}, false, "", static_cast<int>(0x80080005u), REMOVED, ""},
    {"ServiceUnreachableOnceDuringCreationIsRetried", "createvm times=1 answer=" UNREACHABLE,
     "", FINISHING_GUEST("2"), "", {}, false, "", 0, REMOVED, "VM Completion File Detected."},
    {"ServiceUnreachableDuringCheckpointSnapshot", "snapshot:take answer=" UNREACHABLE,
     "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n", FINISHING_GUEST("30"),
     "", {}, true, "VM job unmanageable, restarting later.", 0, KEPT_REGISTERED,
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time."},
    {"ServiceUnreachableDuringTemporaryExitSnapshot", "snapshot:take answer=" UNREACHABLE, "",
     "sleep 2\nwrite later 5\\n0\\n\nidle\n", "", {}, true, "", 0, KEPT_REGISTERED,
     "VM Temporary Exit File Detected."},
    {"EmptyHostInfo", "list:hostinfo answer=\"\"", "", FINISHING_GUEST("2"), "", {}, true,
     "Communication with VM Hypervisor failed. (Possibly Out of Memory).", 0, REMOVED,
     "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."},
    {"HostInfoWithoutProcessorCount", "list:hostinfo omit=\"Processor count:\"", "",
     FINISHING_GUEST("2"), "", {}, true, "Communication with VM Hypervisor failed.", 0, REMOVED,
     "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
    {"KernelModuleWarning",
     "list:hostinfo prepend=\"WARNING: The vboxdrv kernel module is not loaded. Either there "
     "is no module\\n         available for the current kernel or it failed to load.\"",
     "", FINISHING_GUEST("2"), "", {}, true, "Please update/recompile VirtualBox kernel drivers.",
     0, REMOVED, "WARNING: The VirtualBox kernel modules are not loaded."},
    {"DependencyWarning",
     "list:hostinfo prepend=\"Warning: program compiled against libxml2 20904 using older "
     "20901\"",
     "", FINISHING_GUEST("2"), "", {}, true, "Please update/reinstall VirtualBox", 0, REMOVED,
     "WARNING: VirtualBox incompatible dependencies detected."},
    // The version is the line that is one, whatever comes first.
    {"VersionWithAWarningFirst",
     "--version prepend=\"Warning: program compiled against libxml2 20904 using older 20901\"",
     "", FINISHING_GUEST("2"), "", {}, false, "", 0, REMOVED,
     "VirtualBox VboxManage Interface (Version: 6.1.50)"},
    // A host whose kernel driver package is broken warns before every answer (here those of
    // the discovery, so that the test's own questions get plain answers).
    {"DriverWarningBeforeEveryAnswer", "--version warning=device\nlist:hostinfo warning=device",
     "", FINISHING_GUEST("2"), "", {},
     true, "Please update/recompile VirtualBox kernel drivers.", 0, REMOVED,
     "VirtualBox VboxManage Interface (Version: 6.1.50)"},
    {"CommandHangsForAWhile", "showvminfo times=3 delay=4", "", FINISHING_GUEST("2"), "", {},
     false, "", 0, REMOVED, "VM Completion File Detected."},
    {"SavestateIgnoredAtQuit", "controlvm:savestate ignore", "<enable_vm_savestate_usage/>\n",
     FINISHING_GUEST("30"), "r1+3 quit\n", {}, true, "", 0, KEPT_REGISTERED, ""},
    {"PoweroffIgnoredAtCompletion", "controlvm:poweroff ignore", "", FINISHING_GUEST("2"), "",
     {}, false, "", 0, EITHER, "VM Completion File Detected."},
    // The client
    {"HeartbeatsStop", "", "", FINISHING_GUEST("60"), "r1+2 heartbeats off\n", {}, true, "", 0,
     KEPT_REGISTERED, ""},
    {"ClientDies", "", "", FINISHING_GUEST("60"), "r1+2 die\n", {"--client-pid"}, true, "", 0,
     KEPT_REGISTERED, ""},
    {"QuitBeforeStartUp", "", "", FINISHING_GUEST("30"), "r1+0 quit\n", {}, true, "*", 0,
     EITHER, ""},
    {"QuitDuringDiscovery", "--version delay=1", "", FINISHING_GUEST("30"), "r1+0.3 quit\n", {},
     true, "*", 0, EITHER, ""},
    {"QuitDuringCreation", "modifyvm delay=0.2", "", FINISHING_GUEST("30"), "r1+1 quit\n", {},
     true, "*", 0, EITHER, ""},
    {"QuitWhileWaitingForOnline", "startvm online-after=2", "", FINISHING_GUEST("30"),
     "r1+1.5 quit\n", {}, true, "*", 0, EITHER, ""},
    {"QuitInTheFirstPasses", "", "", FINISHING_GUEST("30"), "r1+1.5 quit\n", {}, true, "", 0,
     KEPT_REGISTERED, ""},
    {"AbortBeforeStartUp", "", "", FINISHING_GUEST("30"), "r1+0 abort\n", {}, false, "", 194,
     REMOVED, ""},
    {"AbortDuringDiscovery", "--version delay=1", "", FINISHING_GUEST("30"), "r1+0.3 abort\n",
     {}, false, "", 194, REMOVED, ""},
    {"AbortDuringCreation", "modifyvm delay=0.2", "", FINISHING_GUEST("30"), "r1+1 abort\n", {},
     false, "", 194, REMOVED, ""},
    {"AbortWhileWaitingForOnline", "startvm online-after=2", "", FINISHING_GUEST("30"),
     "r1+1.5 abort\n", {}, false, "", 194, REMOVED, ""},
    {"AbortInTheFirstPasses", "", "", FINISHING_GUEST("30"), "r1+1.5 abort\n", {}, false, "",
     194, REMOVED, ""},
};

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrixTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
