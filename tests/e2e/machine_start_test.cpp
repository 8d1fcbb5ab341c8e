// The start of a task end to end: clientsim prepares a slot and runs kelpmoor in it, kelpmoor
// drives vboxsim, and the tests read what the client saw (clientsim's report), what
// VirtualBox was asked (VBoxSVC.log) and what is left registered.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clientsim/json_reader.h"
#include "../lib/scratch_dir.h"
#include "md5.h"

extern char** environ;

namespace {

constexpr const char* RESULT_NAME = "e2e_task_0";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs argv with `env` as its whole environment, standard output and error into `log`;
// returns the exit status, or -1 when it did not exit normally.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& log) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int retval = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (retval) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MachineStartE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        slot = dir / "slot";
        project = dir / "project";
        home = dir / "vbox_home";
        mkdir(project.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        vm_name = "nuvix_" + md5_string(std::string(RESULT_NAME)).substr(0, 16);
        write_job("<enable_shared_directory/>\n"
                  "<completion_trigger_file>completion</completion_trigger_file>");
        write_guest_script("log task starting\nsleep 2\nwrite completion 0\\n0\\nDone\nidle\n");
    }
    void TearDown() override {
        // No VM process outlives its test.
        std::string list = vboxmanage({"list", "runningvms"});
        std::regex running("\"([^\"]+)\"");
        for (std::sregex_iterator it(list.begin(), list.end(), running), end; it != end; ++it) {
            vboxmanage({"controlvm", (*it)[1], "poweroff"});
        }
    }

    void write_job(const std::string& body) {
        spit(dir / "job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n"
                              "<memory_size_mb>256</memory_size_mb>\n" +
                                  body + "\n</vbox_job>\n");
    }
    void write_guest_script(const std::string& script) { spit(dir / "vm_image.vdi", script); }
    void add_fault(const std::string& rule) {
        mkdir((home + "/vboxsim").c_str(), 0755);
        std::ofstream(home + "/vboxsim/faults", std::ios::app) << rule << "\n";
    }

    std::vector<std::string> environment(bool with_vboxmanage = true) const {
        std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
        if (with_vboxmanage) path = std::string(VBOXSIM_PATH_DIR) + ":" + path;
        return {"PATH=" + path, "HOME=" + dir.path(), "VBOX_USER_HOME=" + home};
    }
    // Runs one client session of kelpmoor (or `program`) with `args`; the report is read
    // into `report`. Returns clientsim's exit status.
    int run_task(const std::vector<std::string>& args = {}, bool with_vboxmanage = true,
                 const char* program = KELPMOOR_BIN, bool with_job = true) {
        std::vector<std::string> argv = {CLIENTSIM_BIN, "--slot", slot, "--project-dir", project,
                                         "--copy", dir / "vm_image.vdi=vm_image.vdi",
                                         "--result-name", RESULT_NAME, "--max-restarts", "0",
                                         "--timeout", "120", "--quiet", "--report",
                                         dir / "report.json"};
        if (with_job) {
            argv.push_back("--copy");
            argv.push_back(dir / "job.xml=vbox_job.xml");
        }
        argv.push_back("--");
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        commands_before = all_commands().size();
        int status = run_program(argv, environment(with_vboxmanage), dir / "clientsim.log");
        std::string text = slurp(dir / "report.json");
        try {
            report = JSON_READER(text).parse();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "report: " << e.what() << "\n" << text << slurp(dir / "clientsim.log");
        }
        return status;
    }
    std::string vboxmanage(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {VBOXSIM_BIN, "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = dir / "vboxmanage.out";
        unlink(out.c_str());
        run_program(argv, environment(), out);
        return slurp(out);
    }
    const JSON& first_run() const { return report["runs"][0]; }
    std::string wrapper_log() const { return slurp(slot + "/stderr.txt"); }
    // The VBoxManage command lines VirtualBox was given during the last task run, without
    // "VBoxManage -q ".
    std::vector<std::string> commands() const {
        std::vector<std::string> all = all_commands();
        return std::vector<std::string>(all.begin() + std::min(commands_before, all.size()),
                                        all.end());
    }
    std::vector<std::string> all_commands() const {
        std::vector<std::string> out;
        std::istringstream lines(slurp(home + "/VBoxSVC.log"));
        const std::string marker = "command: VBoxManage -q ";
        for (std::string line; std::getline(lines, line);) {
            size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }
    bool was_asked(const std::string& subcommand) const {
        for (const std::string& c : commands()) {
            if (c.rfind(subcommand + " ", 0) == 0) return true;
        }
        return false;
    }
    bool is_registered() const {
        return vboxmanage({"list", "vms"}).find("\"" + vm_name + "\"") != std::string::npos;
    }
    void expect_temporary_exit(const std::string& reason) {
        const JSON& exit = first_run()["temporary_exit"];
        ASSERT_FALSE(exit.is_null()) << wrapper_log();
        EXPECT_EQ(exit["delay"].n, 86400);
        EXPECT_EQ(exit["reason"].s, reason);
        EXPECT_FALSE(exit["notice"].b);
        EXPECT_TRUE(first_run()["finish_file"].is_null());
        EXPECT_EQ(first_run()["exit_status"].n, 0);
    }
    void expect_finish(int status) {
        const JSON& finish = first_run()["finish_file"];
        ASSERT_FALSE(finish.is_null()) << wrapper_log();
        EXPECT_EQ(finish["status"].n, status) << wrapper_log();
        EXPECT_TRUE(first_run()["temporary_exit"].is_null());
    }

    ScratchDir dir;
    std::string slot, project, home, vm_name;
    JSON report;
    size_t commands_before = 0;
};

TEST_F(MachineStartE2eTest, FirstRunCreatesRegistersStartsAndReportsTheVmProcess) {
    run_task();

    EXPECT_TRUE(was_asked("createvm")) << wrapper_log();
    EXPECT_TRUE(was_asked("startvm"));
    // VirtualBox's own record of the VM process; the machine's logs go with the machine
    // when the task ends.
    std::smatch pid;
    std::string service_log = slurp(home + "/VBoxSVC.log");
    ASSERT_TRUE(std::regex_search(service_log, pid,
                                  std::regex("started VM process (\\d+) for '" + vm_name + "'")))
        << wrapper_log();
    // The client was told which process is the VM.
    bool reported = false;
    for (const JSON& m : report["messages"].items) {
        if (m["channel"].s == "app_status" &&
            m["text"].s.find("<other_pid>" + pid[1].str() + "</other_pid>") != std::string::npos) {
            reported = true;
        }
    }
    EXPECT_TRUE(reported) << wrapper_log();
    EXPECT_NE(wrapper_log().find("Reporting VM Process ID to NUVIX."), std::string::npos);
    // The ports the machine uses are in the checkpoint from the start.
    EXPECT_NE(slurp(slot + "/vbox_checkpoint.xml").find("vbox_checkpoint"), std::string::npos);
}

TEST_F(MachineStartE2eTest, RegisterOnlyLeavesTheMachineRegisteredWithItsDisk) {
    run_task({"--register_only"});
    expect_finish(-108);
    EXPECT_TRUE(was_asked("createvm"));
    EXPECT_FALSE(was_asked("startvm"));
    EXPECT_FALSE(was_asked("unregistervm"));
    // No medium is closed once the machine exists (the disk VirtualBox opened when asked
    // about it before the creation is closed then, as no machine used it).
    const std::vector<std::string> asked = commands();
    auto created = std::find_if(asked.begin(), asked.end(),
                                [](const std::string& c) { return c.rfind("createvm ", 0) == 0; });
    for (auto it = created; it != asked.end(); ++it) {
        EXPECT_NE(it->rfind("closemedium ", 0), 0u) << *it;
    }
    // VirtualBox still has the machine, powered off, and the disk attached to it.
    ASSERT_TRUE(is_registered()) << wrapper_log();
    std::string info = vboxmanage({"showvminfo", vm_name, "--machinereadable"});
    EXPECT_NE(info.find("VMState=\"poweroff\""), std::string::npos) << info;
    std::string disk = vboxmanage({"showhdinfo", slot + "/vm_image.vdi"});
    EXPECT_NE(disk.find("In use by VMs:"), std::string::npos) << disk;
    EXPECT_NE(disk.find(vm_name), std::string::npos) << disk;
    EXPECT_NE(wrapper_log().find("Register only: the VM '" + vm_name +
                                 "' is left registered in VirtualBox, not started, with its "
                                 "media 'vm_image.vdi' attached."),
              std::string::npos)
        << wrapper_log();
    EXPECT_FALSE(first_run()["lock_file_left"].b);

    // The task's next run starts the machine that was registered instead of making one.
    run_task();
    expect_finish(0);
    EXPECT_FALSE(was_asked("createvm")) << wrapper_log();
    EXPECT_TRUE(was_asked("startvm"));
    EXPECT_FALSE(is_registered());
}

TEST_F(MachineStartE2eTest, UsedUpJobDurationExits197WithoutTouchingTheMachine) {
    write_job("<job_duration>3600</job_duration>");
    mkdir(slot.c_str(), 0755);
    spit(slot + "/vbox_checkpoint.xml",
         "<vbox_checkpoint>\n<elapsed_time>3601</elapsed_time>\n<cpu_time>3000</cpu_time>\n"
         "</vbox_checkpoint>\n");

    run_task();

    EXPECT_EQ(first_run()["exit_status"].n, 197) << wrapper_log();
    EXPECT_TRUE(first_run()["finish_file"].is_null());
    EXPECT_TRUE(first_run()["temporary_exit"].is_null());
    EXPECT_NE(wrapper_log().find("The job duration (3600.000000 seconds) was already used up "
                                 "(elapsed time: 3601.000000 seconds): the task ends without "
                                 "starting the VM."),
              std::string::npos)
        << wrapper_log();
    // The slot is free for the client's next use of it.
    EXPECT_FALSE(first_run()["lock_file_left"].b);
    EXPECT_FALSE(std::ifstream(slot + "/nuvix_lockfile").good());
    // Only the discovery questions were asked.
    ASSERT_FALSE(commands().empty());
    for (const std::string& c : commands()) {
        EXPECT_TRUE(c.rfind("--version", 0) == 0 || c.rfind("list ", 0) == 0) << c;
    }
}

// A checkpoint that no task could have written: the task starts afresh and finishes,
// rather than ending for a wrong reason or announcing a port that cannot exist.
struct DAMAGED_CHECKPOINT_CASE {
    const char* name;
    const char* elements;
    const char* phrase;  // what the log says the file holds
};

const DAMAGED_CHECKPOINT_CASE DAMAGED_CHECKPOINTS[] = {
    {"HugeElapsedTime", "<elapsed_time>1e300</elapsed_time>", "an elapsed time of 1e+300 seconds"},
    {"NegativeElapsedTime", "<elapsed_time>-1e300</elapsed_time>",
     "an elapsed time of -1e+300 seconds"},
    {"WebPortBeyondTheLast", "<webapi_port>99999</webapi_port>",
     "a web application port of 99999"},
};

void PrintTo(const DAMAGED_CHECKPOINT_CASE& c, std::ostream* os) { *os << c.name; }

class DamagedCheckpointE2eTest : public MachineStartE2eTest,
                                 public ::testing::WithParamInterface<DAMAGED_CHECKPOINT_CASE> {
};

TEST_P(DamagedCheckpointE2eTest, IsLoggedAndTheTaskStartsAfresh) {
    write_job("<enable_shared_directory/>\n"
              "<completion_trigger_file>completion</completion_trigger_file>\n"
              "<heartbeat_filename>heartbeat</heartbeat_filename>\n"
              "<minimum_heartbeat_interval>1</minimum_heartbeat_interval>");
    write_guest_script("heartbeat heartbeat 1\nsleep 3\nwrite completion 0\\n0\\nDone\nidle\n");
    mkdir(slot.c_str(), 0755);
    spit(slot + "/vbox_checkpoint.xml", std::string("<vbox_checkpoint>\n") +
                                            GetParam().elements + "\n</vbox_checkpoint>\n");

    run_task();

    expect_finish(0);
    EXPECT_NE(wrapper_log().find(std::string("WARNING: The checkpoint file holds ") +
                                 GetParam().phrase +
                                 "; the task starts as if there were no checkpoint."),
              std::string::npos)
        << wrapper_log();
    EXPECT_EQ(wrapper_log().find("missing heartbeat"), std::string::npos) << wrapper_log();
    for (const JSON& m : report["messages"].items) {
        EXPECT_EQ(m["text"].s.find("99999"), std::string::npos) << m["text"].s;
    }
    // The checkpoint now holds what this run really had.
    EXPECT_EQ(slurp(slot + "/vbox_checkpoint.xml").find("e+"), std::string::npos);
    EXPECT_EQ(slurp(slot + "/vbox_checkpoint.xml").find("99999"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2e, DamagedCheckpointE2eTest, ::testing::ValuesIn(DAMAGED_CHECKPOINTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot where the log cannot be written: the process's own standard error, the one the
// client gave it, says so.
TEST_F(MachineStartE2eTest, LogThatCannotBeWrittenIsReportedOnTheProcesssOwnStderr) {
    mkdir(slot.c_str(), 0755);
    mkdir((slot + "/stderr.txt").c_str(), 0755);

    run_task();

    std::string own_stderr = slurp(dir / "clientsim.log");
    size_t cause = own_stderr.find("Can't open the log file '" + slot +
                                   "/stderr.txt': Is a directory");
    EXPECT_NE(cause, std::string::npos) << own_stderr;
    // And so does the ending that follows from it, in its place.
    EXPECT_NE(own_stderr.find("ERROR: The client runtime could not start (-108); the task ends "
                              "without touching VirtualBox.",
                              cause == std::string::npos ? 0 : cause),
              std::string::npos)
        << own_stderr;
    EXPECT_EQ(first_run()["exit_status"].n, 148) << own_stderr;
    EXPECT_FALSE(was_asked("createvm"));
}

// A slot on a read-only file system: nothing can be written there, not the lock or the
// request file, and each of them is said on the process's own standard error before the
// process ends. The log is not even tried: without the lock the slot is not the task's. The read-only file system is the one failure root cannot write through; a
// mount namespace gives the slot one without touching the host.
TEST_F(MachineStartE2eTest, ReadOnlySlotSaysWhyOnTheProcesssOwnStderrBeforeItEnds) {
    if (run_program({"/usr/bin/unshare", "-m", "true"}, environment(), dir / "unshare.log") != 0) {
        GTEST_SKIP() << "no mount namespace here: " << slurp(dir / "unshare.log");
    }
    mkdir(slot.c_str(), 0755);
    spit(slot + "/vbox_job.xml", slurp(dir / "job.xml"));
    std::string script = "mount --bind '" + slot + "' '" + slot + "' && mount -o remount,ro,bind '" +
                         slot + "' '" + slot + "' && cd '" + slot + "' && exec '" + KELPMOOR_BIN +
                         "'";

    int status = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, environment(),
                             dir / "own_stderr");

    std::string own_stderr = slurp(dir / "own_stderr");
    for (const std::string& line :
         {std::string("Can't acquire lockfile (-121) - exiting"),
          std::string("Can't write nuvix_temporary_exit: Read-only file system"),
          std::string("ERROR: The client runtime could not start (-121); the task ends without "
                      "touching VirtualBox.")}) {
        EXPECT_NE(own_stderr.find(line), std::string::npos) << line << "\n" << own_stderr;
    }
    EXPECT_EQ(own_stderr.find("Can't open the log file"), std::string::npos) << own_stderr;
    EXPECT_EQ(status, 135) << own_stderr;  // -121, the lock's error, seen modulo 256
    EXPECT_TRUE(commands().empty());
}

TEST_F(MachineStartE2eTest, MissingJobFileFinishesWithFopen) {
    run_task({}, true, KELPMOOR_BIN, false);
    expect_finish(-108);
    EXPECT_EQ(first_run()["exit_status"].n, 148);  // the client sees the low byte
    EXPECT_NE(wrapper_log().find("ERROR: Cannot parse job file: -108"), std::string::npos);
    EXPECT_FALSE(was_asked("createvm"));
}

// A job that reads but cannot work (here a memory size VirtualBox refuses, which used to
// end the task only when createvm's settings failed) ends with the status of an unreadable
// job file, having asked VirtualBox nothing at all, with the check's lines in the log.
TEST_F(MachineStartE2eTest, JobThatCannotWorkEndsBeforeAnyCommand) {
    spit(dir / "job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n"
                          "<memory_size_mb>0</memory_size_mb>\n<enable_shared_directory/>\n"
                          "<completion_trigger_file>completion</completion_trigger_file>\n"
                          "</vbox_job>\n");

    run_task();

    expect_finish(-112);
    EXPECT_EQ(first_run()["exit_status"].n, 144);
    std::string log = wrapper_log();
    EXPECT_NE(log.find("vbox_job.xml:3: error: memory_size_mb 0 is too small: VirtualBox needs "
                       "at least 4 MB\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: Job file cannot work: -112\n"), std::string::npos);
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(is_registered());
    // Nothing of the job was prepared in the slot either.
    struct stat st;
    EXPECT_NE(stat((slot + "/shared").c_str(), &st), 0);
}

// A VirtualBox result code ends the task whole in the finish file; the client, reading
// the process's exit status, sees only its low byte (0x57 of E_INVALIDARG).
TEST_F(MachineStartE2eTest, RefusedCreationFinishesWithTheCodeTheClientSeesAsItsLowByte) {
    add_fault("createvm answer=\"VBoxManage: error: Invalid machine name\\nVBoxManage: error: "
              "Details: code E_INVALIDARG (0x80070057), component VirtualBoxWrap, interface "
              "IVirtualBox\"");
    run_task();
    expect_finish(static_cast<int>(0x80070057u));
    EXPECT_EQ(first_run()["exit_status"].n, 0x57);
}

// VirtualBox without its kernel driver: the log says so, and the task comes back later.
TEST_F(MachineStartE2eTest, MissingKernelModulesAreATemporaryExit) {
    add_fault("list:hostinfo prepend=\"WARNING: The vboxdrv kernel module is not loaded.\"");
    run_task();
    expect_temporary_exit("Please update/recompile VirtualBox kernel drivers.");
    std::string log = wrapper_log();
    EXPECT_NE(log.find("WARNING: The VirtualBox kernel modules are not loaded."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Could not communicate with VM Hypervisor. Rescheduling execution for a "
                       "later date."),
              std::string::npos);
    EXPECT_FALSE(was_asked("createvm"));
}

TEST_F(MachineStartE2eTest, AbsentVirtualBoxIsATemporaryExit) {
    run_task({}, false);
    expect_temporary_exit("Detection of VM Hypervisor failed.");
    EXPECT_NE(wrapper_log().find("Could not detect VM Hypervisor. Rescheduling execution for a "
                                 "later date."),
              std::string::npos);
}

TEST_F(MachineStartE2eTest, SessionLockAtStartIsATemporaryExitLeavingTheMachine) {
    add_fault("startvm answer=\"VBoxManage: error: The machine 'x' is already locked for a "
              "session (or being unlocked)\\nVBoxManage: error: Details: code "
              "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, interface "
              "IMachine\"");
    run_task({}, true, KELPMOOR_FAST_CLOCK_BIN);
    expect_temporary_exit("VM environment needed to be cleaned up.");
    EXPECT_NE(wrapper_log().find("NOTE: VM session lock error encountered."), std::string::npos);
    EXPECT_TRUE(is_registered());
}

// One start VirtualBox refuses, as it refuses it (startvm fails with the reason and its
// VERR_ code, the VM log ends with "Power up failed"), and the ending it gives.
struct MARKER_CASE {
    const char* name;
    const char* fault;
    bool temporary;
    int status;          // finish status of an unrecoverable start
    const char* reason;  // reason of a temporary exit
    const char* note;    // what the log tells the volunteer (docs/exit-statuses.md)
    int exit_status;     // the process's exit status, as the client shows it
};

const MARKER_CASE MARKER_CASES[] = {
    {"ExtensionsDisabled", "startvm marker=VERR_VMX_MSR_ALL_VMX_DISABLED", false, -148, "",
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", 108},
    {"ExtensionsLockedOrDisabled", "startvm marker=VERR_VMX_MSR_LOCKED_OR_DISABLED", false, -148,
     "", "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", 108},
    {"ExtensionsNotSupported", "startvm marker=VERR_VMX_NO_VMX", false, -148, "",
     "your processor does not support the required feature.", 108},
    {"ExtensionsInUse", "startvm marker=VERR_VMX_IN_VMX_ROOT_MODE", true, 0,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor has locked the hardware acceleration", 0},
    {"AmdExtensionsInUse", "startvm marker=VERR_SVM_IN_USE", true, 0,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "another hypervisor has locked the hardware acceleration", 0},
    {"HostOutOfMemory", "startvm marker=VERR_NO_MEMORY", true, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "failed to allocate enough memory", 0},
    {"HostOutOfLowMemory", "startvm marker=VERR_NO_LOW_MEMORY", true, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "failed to allocate enough memory", 0},
};

void PrintTo(const MARKER_CASE& c, std::ostream* os) { *os << c.name; }

class MarkerE2eTest : public MachineStartE2eTest,
                      public ::testing::WithParamInterface<MARKER_CASE> {};

TEST_P(MarkerE2eTest, FailedStartEndsAsTheLogSays) {
    add_fault(GetParam().fault);
    run_task({}, true, KELPMOOR_FAST_CLOCK_BIN);
    if (GetParam().temporary) {
        expect_temporary_exit(GetParam().reason);
        EXPECT_TRUE(is_registered());
    } else {
        expect_finish(GetParam().status);
        EXPECT_FALSE(is_registered());
    }
    EXPECT_EQ(first_run()["exit_status"].n, GetParam().exit_status);
    EXPECT_NE(wrapper_log().find(GetParam().note), std::string::npos) << wrapper_log();
}

// A machine that takes its time to power up is "starting" meanwhile, which counts as online:
// the task goes on, and completes once the guest runs. (A machine that never comes online at
// all ends the task with a temporary exit: DiagnosisTest, with the driver's fake clock.)
TEST_F(MachineStartE2eTest, SlowPowerUpIsWaitedForAndTheTaskCompletes) {
    add_fault("startvm online-after=3");
    run_task({}, true, KELPMOOR_FAST_CLOCK_BIN);
    expect_finish(0);
    EXPECT_FALSE(is_registered());
    EXPECT_NE(wrapper_log().find("VM Completion File Detected."), std::string::npos)
        << wrapper_log();
}

// A start VirtualBox refuses for a reason the wrapper has no ending of its own for ends the
// task with VirtualBox's result code, the machine removed.
TEST_F(MachineStartE2eTest, StartRefusedForAnotherReasonEndsWithItsResultCode) {
    add_fault("startvm marker=VERR_PDM_DEVICE_NOT_FOUND");
    run_task({}, true, KELPMOOR_FAST_CLOCK_BIN);
    expect_finish(static_cast<int>(0x80004005u));
    EXPECT_FALSE(is_registered());
    EXPECT_NE(wrapper_log().find("Unknown error creating VM (VERR_PDM_DEVICE_NOT_FOUND)"),
              std::string::npos)
        << wrapper_log();
}

INSTANTIATE_TEST_SUITE_P(E2e, MarkerE2eTest, ::testing::ValuesIn(MARKER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A restarted task (a checkpoint with CPU time, the machine registered with a snapshot)
// whose snapshot restore finds the VirtualBox service gone keeps its machine for later.
TEST_F(MachineStartE2eTest, UnreachableServiceDuringRestoreFinishes148AndKeepsTheMachine) {
    mkdir(slot.c_str(), 0755);
    spit(slot + "/vm_image.vdi", slurp(dir / "vm_image.vdi"));
    vboxmanage({"createvm", "--name", vm_name, "--basefolder", slot, "--ostype", "Linux26",
                "--register"});
    vboxmanage({"storagectl", vm_name, "--name", "Hard Disk Controller", "--add", "ide"});
    vboxmanage({"storageattach", vm_name, "--storagectl", "Hard Disk Controller", "--port", "0",
                "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"});
    vboxmanage({"snapshot", vm_name, "take", "nuvix_100"});
    ASSERT_TRUE(is_registered());
    spit(slot + "/vbox_checkpoint.xml",
         "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n<cpu_time>40</cpu_time>\n"
         "</vbox_checkpoint>\n");
    add_fault("snapshot:restorecurrent answer=\"VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\"");

    run_task();

    expect_finish(-148);
    EXPECT_TRUE(is_registered());
    EXPECT_TRUE(was_asked("snapshot"));
    EXPECT_FALSE(was_asked("createvm"));
    EXPECT_FALSE(was_asked("startvm"));
    EXPECT_FALSE(was_asked("unregistervm"));
    EXPECT_NE(wrapper_log().find("VboxSvc crashed while attempting to restore the current "
                                 "snapshot."),
              std::string::npos);
}

}  // namespace
