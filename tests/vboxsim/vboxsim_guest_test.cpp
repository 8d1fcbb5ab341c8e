// The VM process and its guest script: files in the shared folder, the guest clock across
// pause, save state and snapshots, crashes, counters and the VM log.
#include <sys/stat.h>

#include <functional>

#include "vboxsim_fixture.h"

// Runs small guest scripts inside simulated machines and checks what they leave behind. make_vm
// stores the script as the content of the boot disk, and the VM process carries out its steps,
// writing to the shared folder and the VM log. The tests watch both from the host while they
// pause, save, snapshot, kill or reconfigure the machine. Since the guest runs beside the test, a
// check normally waits for a file or state that proves the guest has reached a certain step.
TEST_F(VboxsimTest, GuestWritesSharedFilesAndLogsGuestLines) {
    make_vm("vm1",
            "# comment\n"
            "log starting 100% of the work\n"
            "write out first\\nline\n"
            "append out \\nmore\n"
            "touch empty\n"
            "progress frac 0.3 0.1\n"
            "oom\n"
            "vmlog VERR_NO_MEMORY marker line\n"
            "poweroff\n");
    ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
    // The script's last step powers the machine off, so once this state is seen all files and log
    // lines are final.
    ASSERT_TRUE(wait_state("vm1", "poweroff", 10));
    // write adds no line break of its own, and append joins directly: "first\nline" plus "\nmore".
    EXPECT_EQ(slurp(dir + "/shared/out"), "first\nline\nmore");
    EXPECT_TRUE(exists(dir + "/shared/empty"));
    // Whatever values came before, the file ends at exactly 1.0000.
    EXPECT_EQ(slurp(dir + "/shared/frac"), "1.0000\n");
    std::string log = vm_log("vm1");
    // The percent sign must come through literally, behind a time stamp with six decimals.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d\\d:\\d\\d:\\d\\d\\.\\d{6} VMMDev: Guest Log: starting 100% of the work\n")));
    EXPECT_TRUE(log.find("Guest Log: EXIT_OUT_OF_MEMORY") != std::string::npos);
    EXPECT_TRUE(log.find("VERR_NO_MEMORY marker line") != std::string::npos);
    EXPECT_TRUE(log.find("Process ID: ") != std::string::npos);
}

TEST_F(VboxsimTest, GuestFileNamesCannotLeaveTheSharedFolder) {
    make_vm("vm1", "write ../escape x\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    // The refusal goes to the VM log with the script's line number; the start itself succeeded.
    EXPECT_TRUE(wait_file(dir + "/vm1/Logs/VBox.log", "line 1: write needs a file name without '/'"));
    // A symbolic link planted in the shared folder is not followed.
    symlink((dir + "/target").c_str(), (dir + "/shared/link").c_str());
    // The second step creates "ok", so its arrival proves the write through the link has already
    // been tried. Without it the check for the target could pass too early.
    make_vm("vm2", "write link x\nwrite ok y\n");
    ASSERT_EQ(vbm({"startvm", "vm2"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/ok", "y"));
    EXPECT_FALSE(exists(dir + "/target"));
}

TEST_F(VboxsimTest, HeartbeatKeepsTouchingWhileTheGuestWorks) {
    // heartbeat does not hold up the script: it goes on touching the file during the sleep that
    // follows.
    make_vm("vm1", "heartbeat hb 0.1\nsleep 30\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/hb", ""));
    struct stat first{}, later{};
    stat((dir + "/shared/hb").c_str(), &first);
    // 400 ms leaves room for about four touches at 0.1 second intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stat((dir + "/shared/hb").c_str(), &later);
    // Seconds and nanoseconds are joined into one number, so the comparison also holds across a
    // change of second.
    EXPECT_GT(later.st_mtim.tv_sec * 1000000000L + later.st_mtim.tv_nsec,
              first.st_mtim.tv_sec * 1000000000L + first.st_mtim.tv_nsec);
}

TEST_F(VboxsimTest, PausedGuestClockStandsStill) {
    make_vm("vm1", "sleep 1.5\nwrite done yes\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
    // The pause is longer than the guest's whole 1.5 second sleep, so a clock that kept running
    // would have produced the file by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE(exists(dir + "/shared/done"));
    ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
    EXPECT_TRUE(wait_file(dir + "/shared/done", "yes", 5));
}

TEST_F(VboxsimTest, RestoredSnapshotContinuesTheGuestScriptWhereItWasTaken) {
    make_vm("vm1", "append trace one\\n\nsleep 0.3\nappend trace two\\n\nsleep 1.5\nappend trace three\\n\npoweroff\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/trace", "two"));
    // Pausing right after "two" catches the guest in its 1.5 second sleep, before "three" can be
    // written.
    ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
    ASSERT_EQ(vbm({"snapshot", "vm1", "take", "nuvix_5"}).status, 0);
    ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(slurp(dir + "/shared/trace"), "one\ntwo\n");
    Result restore = vbm({"snapshot", "vm1", "restorecurrent"});
    ASSERT_EQ(restore.status, 0) << restore.out;
    // A snapshot of a live machine comes back as "saved", so the next start resumes the guest
    // instead of booting it.
    EXPECT_EQ(state("vm1"), "saved");
    ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "poweroff", 10));
    // "one" and "two" appear once, so the script went on from the snapshot. The shared folder lies
    // outside the machine and is not rolled back.
    EXPECT_EQ(slurp(dir + "/shared/trace"), "one\ntwo\nthree\n");
    // A restore of a snapshot taken while powered off starts the script again.
    ASSERT_EQ(vbm({"snapshot", "vm1", "take", "cold"}).status, 0);
    ASSERT_EQ(vbm({"snapshot", "vm1", "restorecurrent"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
}

TEST_F(VboxsimTest, SavedStateContinuesTheGuestAfterTheNextStart) {
    // A loop without a count goes on until the machine stops, adding one x about every 0.1
    // seconds.
    make_vm("vm1", "loop\nappend ticks x\nsleep 0.1\nend\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/ticks", "xxx"));
    ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
    ASSERT_EQ(state("vm1"), "saved");
    EXPECT_FALSE(field("vm1", "VMStateFile").empty());
    // Measured only after the save, so later growth could come only from a guest that still runs.
    size_t saved = slurp(dir + "/shared/ticks").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slurp(dir + "/shared/ticks").size(), saved);   // nothing runs while saved
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    // Two more x than at the save show the guest is working again.
    ASSERT_TRUE(wait_file(dir + "/shared/ticks", std::string(saved + 2, 'x')));
    // The state file is listed only while the machine is saved; starting uses it up.
    EXPECT_TRUE(field("vm1", "VMStateFile").empty());
}

TEST_F(VboxsimTest, CrashesEndInAbortedOrGuruMeditation) {
    make_vm("vm1", "crash aborted\n");
    make_vm("vm2", "heartbeat hb 0.1\nsleep 0.2\ncrash gurumeditation\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_EQ(vbm({"startvm", "vm2"}).status, 0);
    EXPECT_TRUE(wait_state("vm1", "aborted"));
    EXPECT_TRUE(wait_state("vm2", "gurumeditation"));
    EXPECT_TRUE(vm_log("vm2").find("Guru Meditation") != std::string::npos);
    // After a guru meditation the machine stays in that state until it is powered off, unlike an
    // aborted one, which can be started directly.
    EXPECT_EQ(vbm({"controlvm", "vm2", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm2"), "poweroff");
    // A machine whose VM process is killed from outside is aborted.
    make_vm("vm3", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm3"}).status, 0);
    ASSERT_TRUE(wait_state("vm3", "running"));
    // SIGKILL cannot be caught, so the process has no chance to record its own end; the aborted
    // state must be worked out from its absence.
    kill(static_cast<pid_t>(vm_pid("vm3")), SIGKILL);
    EXPECT_TRUE(wait_state("vm3", "aborted"));
    EXPECT_EQ(vbm({"startvm", "vm3"}).status, 0);
}

TEST_F(VboxsimTest, StatisticsCountTheGuestsNetworkBytes) {
    // The "sent" file is written after all traffic steps, so waiting for it makes the counters
    // final: 100 + 23 = 123 sent and 7 received. idle keeps the process alive to be asked.
    make_vm("vm1", "send 100\nsend 23\nreceive 7\nwrite sent ok\nidle\n");
    EXPECT_TRUE(vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"})
                    .has("Machine 'vm1' is not currently running"));
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/sent", "ok"));
    Result tx = vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_TRUE(tx.has("c=\"123\"")) << tx.out;
    // The pattern has to filter, not just select a device.
    EXPECT_FALSE(tx.has("ReceiveBytes"));
    Result rx = vbm({"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_TRUE(rx.has("<Counter c=\"7\" unit=\"bytes\" name=\"/Devices/E1k0/ReceiveBytes\"/>")) << rx.out;
    EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).status, 0);
    // The value has no quotes, so field could not read it.
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("cpuexecutioncap=50\n"));
    EXPECT_TRUE(vbm({"controlvm", "vm1", "cpuexecutioncap", "0"}).has("(0x80070057)"));
    EXPECT_EQ(vbm({"bandwidthctl", "vm1", "add", "g", "--type", "network", "--limit", "1G"}).status, 1);
}

TEST_F(VboxsimTest, GuestReadsTheFloppyMessageIntoTheSharedFolder) {
    make_vm("vm1", "floppy init 5\nidle\n");
    std::string image(28672, '\0');
    std::string message = "NUVIX_USERID=12\n";
    image.replace(0, message.size(), message);
    // The host sets this byte to mark a message as present; the guest clears it after taking the
    // message.
    image[28670] = 1;
    spit(dir + "/floppy.img", image);
    ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
    ASSERT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                   "--medium", dir + "/floppy.img"}).status, 0);
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_file(dir + "/shared/init", message));
    // Only the message arrives: the zero bytes that fill the rest of the image are not copied.
    EXPECT_EQ(slurp(dir + "/shared/init"), message);
    EXPECT_EQ(slurp(dir + "/floppy.img")[28670], 0);   // taken by the guest
}

TEST_F(VboxsimTest, MalformedGuestScriptIsReportedAndTheGuestIdles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sleep soon\n", "line 1: sleep needs seconds"},
        {"log a\nloop 2\nlog b\n", "line 2: loop without end"},
        {"end\n", "line 1: end without loop"},
        {"dance\n", "line 1: unknown step 'dance'"},
        {"crash softly\n", "crash needs aborted or gurumeditation"},
    };
    // All cases share one home, so the counter gives each machine its own name.
    int n = 0;
    for (const auto& [script, problem] : cases) {
        std::string vm = "bad" + std::to_string(n++);
        make_vm(vm, script);
        ASSERT_EQ(vbm({"startvm", vm}).status, 0);
        EXPECT_TRUE(wait_file(dir + "/" + vm + "/Logs/VBox.log", problem)) << script;
        // A bad script stops the guest's work but not the machine, which stays up until it is
        // powered off.
        EXPECT_EQ(state(vm), "running");
        vbm({"controlvm", vm, "poweroff"});
    }
}

// CPU seconds (user + system) of a process, from /proc.
static double cpu_seconds(long pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // -1 stands for a process whose stat file is gone.
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string skip;
    // The state is field 3 and cmajflt field 13, so 11 words are skipped to reach utime and stime,
    // fields 14 and 15.
    for (int i = 0; i < 11; i++) rest >> skip;   // state .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    // Both are counted in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(VboxsimTest, PausedBurningGuestUsesNoCpuAndTheCapLimitsIt) {
    make_vm("vm1", "burn 30\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    long pid = vm_pid("vm1");
    ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
    double paused_at = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Exact equality works because both values come from whole tick counts divided by the same
    // number; a single tick used would show.
    EXPECT_EQ(cpu_seconds(pid), paused_at);
    ASSERT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "10"}).status, 0);
    ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the cap is picked up within 0.1 s
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A cap of 10 percent should use about 0.1 seconds in this one-second window and an uncapped
    // guest about 1.0, so 0.5 separates them with room for a busy host.
    EXPECT_LT(cpu_seconds(pid) - before, 0.5);
}

TEST_F(VboxsimTest, IsoAtPortZeroIsTheBootMediumBeforeTheCacheDisk) {
    // Built by hand because make_vm would put its disk at port 0, which the ISO needs.
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
                   "--portcount", "3"}).status, 0);
    // Both images write the same file with different words, so its content tells which one was
    // booted.
    spit(dir + "/cache.vdi", "write from cache\n");
    spit(dir + "/context.iso", "write from iso\n");
    // The disk is attached first but at port 1, so the port and not the order of attaching must
    // decide.
    ASSERT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0",
                   "--type", "hdd", "--setuuid", "", "--medium", dir + "/cache.vdi"}).status, 0);
    ASSERT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                   "--type", "dvddrive", "--medium", dir + "/context.iso"}).status, 0);
    ASSERT_EQ(vbm({"sharedfolder", "add", "vm1", "--name", "shared", "--hostpath", dir + "/shared"}).status, 0);
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    EXPECT_TRUE(wait_file(dir + "/shared/from", "iso"));
    // A medium attached to a running machine cannot be closed.
    EXPECT_TRUE(vbm({"closemedium", "dvd", dir + "/context.iso"}).has("VBOX_E_OBJECT_IN_USE"));
}

namespace {

// A change of the machine's state and the lines VirtualBox writes for it into VBox.log, in
// their order, whoever made it. With `hold_back` as a fault rule, the change happens but
// none of its state lines is written.
struct STATE_LINE_CASE {
    const char* name;
    const char* script;
    std::function<void(const std::string& vm)> act;  // nothing: the guest itself
    const char* state_after;
    std::vector<std::string> lines;
    const char* hold_back;
};

void PrintTo(const STATE_LINE_CASE& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> POWER_OFF_LINES = {
    "Console: Machine state changed to 'Stopping'",
    "Changing the VM state from 'RUNNING' to 'POWERING_OFF'",
    "Changing the VM state from 'POWERING_OFF' to 'OFF'",
    "Console: Machine state changed to 'PoweredOff'"};

const STATE_LINE_CASE STATE_LINE_CASES[] = {
    {"PauseByCommand", "idle\n", [](const std::string& vm) { vbm({"controlvm", vm, "pause"}); },
     "paused",
     {"Changing the VM state from 'RUNNING' to 'SUSPENDED'",
      "Console: Machine state changed to 'Paused'"},
     "controlvm:pause no-state-line"},
    {"ResumeByCommand", "idle\n",
     [](const std::string& vm) {
         vbm({"controlvm", vm, "pause"});
         vbm({"controlvm", vm, "resume"});
     },
     "running",
     {"Changing the VM state from 'RUNNING' to 'SUSPENDED'",
      "Console: Machine state changed to 'Paused'",
      "Changing the VM state from 'SUSPENDED' to 'RUNNING'",
      "Console: Machine state changed to 'Running'"},
     "controlvm no-state-line"},
    {"SaveByCommand", "idle\n",
     [](const std::string& vm) { vbm({"controlvm", vm, "savestate"}); }, "saved",
     {"Changing the VM state from 'RUNNING' to 'SAVING'",
      "Console: Machine state changed to 'Saving'",
      "Changing the VM state from 'SAVING' to 'SAVED'",
      "Console: Machine state changed to 'Saved'"},
     "controlvm:savestate no-state-line"},
    {"PowerOffByCommand", "idle\n",
     [](const std::string& vm) { vbm({"controlvm", vm, "poweroff"}); }, "poweroff",
     POWER_OFF_LINES, "controlvm:poweroff no-state-line"},
    {"GuestPowersOff", "sleep 0.3\npoweroff\n", nullptr, "poweroff", POWER_OFF_LINES,
     "guest:poweroff no-state-line"},
    {"GuruMeditation", "sleep 0.3\ncrash gurumeditation\n", nullptr, "gurumeditation",
     {"Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'",
      "!! VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)",
      "Console: Machine state changed to 'GuruMeditation'"},
     "guest:crash no-state-line"},
    {"PauseVirtualBoxMakesItself", "sleep 0.3\nhostpause 1\nidle\n",
     [](const std::string& vm) {
         for (int i = 0; i < 100 && vbm({"showvminfo", vm, "--machinereadable"}).out.find(
                                        "VMState=\"paused\"") == std::string::npos;
              ++i) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
     },
     "paused",
     {"Changing the VM state from 'RUNNING' to 'SUSPENDING'",
      "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'",
      "Console: Machine state changed to 'Paused'"},
     "guest:hostpause no-state-line"},
};

// The lines of VBox.log from the line at `from` on that record state changes, without time stamps.
std::vector<std::string> state_lines_of(const std::string& log, size_t from) {
    static const std::regex state_line(
        "Changing the VM state|Console: Machine state changed|Guru Meditation|"
        "Resuming VM execution");
    std::vector<std::string> found;
    from = std::min(from, log.size());
    size_t line_start = log.rfind('\n', from);
    std::istringstream lines(log.substr(line_start == std::string::npos ? 0 : line_start + 1));
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, state_line)) found.push_back(line.substr(line.find(' ') + 1));
    }
    return found;
}

class StateLineTest : public VboxsimTest,
                      public ::testing::WithParamInterface<STATE_LINE_CASE> {
protected:
    // Starts the machine, waits for it to run, acts (or lets the guest act) and returns the
    // state lines written since it ran.
    std::vector<std::string> lines_of_the_change() {
        const STATE_LINE_CASE& c = GetParam();
        make_vm("vm1", c.script);
        EXPECT_EQ(vbm({"startvm", "vm1"}).status, 0);
        EXPECT_TRUE(wait_state("vm1", "running"));
        size_t running = vm_log("vm1").size();
        if (c.act) c.act("vm1");
        EXPECT_TRUE(wait_state("vm1", c.state_after));
        // The VM process writes its last line after the state changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return state_lines_of(vm_log("vm1"), running);
    }
};

TEST_P(StateLineTest, EveryChangeIsLoggedAsVirtualBoxLogsIt) {
    EXPECT_EQ(lines_of_the_change(), GetParam().lines);
}

TEST_P(StateLineTest, FaultRuleHoldsTheStateLinesBack) {
    write_faults(std::string(GetParam().hold_back) + "\n");
    EXPECT_EQ(lines_of_the_change(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Changes, StateLineTest, ::testing::ValuesIn(STATE_LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VboxsimTest, PauseVirtualBoxMadeItselfEndsWithAHostResume) {
    make_vm("vm1", "hostpause 0.5\nwrite after yes\nidle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "paused"));
    EXPECT_FALSE(exists(dir + "/shared/after"));
    ASSERT_TRUE(wait_state("vm1", "running"));
    EXPECT_TRUE(wait_file(dir + "/shared/after", "yes"));
    const std::string log = vm_log("vm1");
    EXPECT_EQ(state_lines_of(log, log.find("Changing the VM state from 'RUNNING' to 'SUSP")),
              (std::vector<std::string>{
                  "Changing the VM state from 'RUNNING' to 'SUSPENDING'",
                  "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'",
                  "Console: Machine state changed to 'Paused'",
                  "Resuming VM execution, reason 'host resume'",
                  "Changing the VM state from 'SUSPENDED' to 'RESUMING'",
                  "Changing the VM state from 'RESUMING' to 'RUNNING'",
                  "Console: Machine state changed to 'Running'"}));
    // Resumed from outside before the host wakes, the machine stays running.
    make_vm("vm2", "hostpause 30\nwrite after2 yes\nidle\n");
    ASSERT_EQ(vbm({"startvm", "vm2"}).status, 0);
    ASSERT_TRUE(wait_state("vm2", "paused"));
    ASSERT_EQ(vbm({"controlvm", "vm2", "resume"}).status, 0);
    EXPECT_TRUE(wait_file(dir + "/shared/after2", "yes"));
    EXPECT_EQ(state("vm2"), "running");
}

}  // namespace
