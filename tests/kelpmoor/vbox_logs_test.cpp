// Log harvesting and failure diagnosis: reading the logs by their tail, relaying guest lines,
// the dump of VirtualBox's logs, the failure probes (on fixtures and on the stand-in's
// markers) and the floppy channel.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "floppyio.h"
#include "vboxsim_machine.h"

namespace {

using vboxsim_machine::VboxsimMachine;

class Logs : public VboxsimMachine {
  protected:
    void SetUp() override {
        // The base has to run first, because the folder is made inside the slot it prepares.
        VboxsimMachine::SetUp();
        // The last component stands for the file to come: vm_log() writes a plain file under that
        // name, so it must not exist as a directory.
        ASSERT_EQ(nuvix_make_dirs(slot().c_str(), "nuvix_test/Logs/VBox.log"), 0);
    }
    void vm_log(const std::string& text) { dir.write("slot/nuvix_test/Logs/VBox.log", text); }
    // The wrapper's log lines without their time stamps: the text after "(pid): ".
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        const std::string& log = log_text();
        std::string tag = " (" + std::to_string(getpid()) + "): ";
        // Each round starts at a tag, steps over it and takes the text up to the line end, so of a
        // message with several lines only the first is returned. If the last line has no end, the
        // length becomes huge and substr stops at the end of the log.
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at)) {
            at += tag.size();
            out.push_back(log.substr(at, log.find('\n', at) - at));
        }
        return out;
    }
};

// Lines "line NNNN" padded to 50 bytes with their line end, so line boundaries are known.
std::string numbered_lines(size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; i++) {
        std::string line = "line " + std::to_string(i);
        // 49 characters and the line end make 50 bytes, whatever the number of digits.
        line.resize(49, '.');
        text += line + "\n";
    }
    // The loop may run past the requested size by part of a line; this cuts the text to exactly
    // that many bytes.
    text.resize(bytes);
    return text;
}

TEST_F(Logs, TailOfALongLogStartsAtAWholeLine) {
    std::string text = numbered_lines(9000);
    vm_log(text);
    std::string log;
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    std::string tail = text.substr(9000 - 8192);
    EXPECT_EQ(log, tail.substr(tail.find('\n') + 1));
    EXPECT_EQ(log.substr(0, 5), "line ");

    // With the tail flag off the size limit does not apply: all 9000 bytes come back, and they
    // replace the earlier content of log.
    EXPECT_EQ(vm.get_vm_log(log, false, 8192), 0);
    EXPECT_EQ(log, text);
}

// A text shorter than the limit starts at a line boundary already, so its first line must not be
// dropped as if it were cut.
TEST_F(Logs, ShortLogIsReadUnchanged) {
    std::string text = numbered_lines(100);
    vm_log(text);
    std::string log;
    EXPECT_EQ(vm.get_vm_log(log, true, 8192), 0);
    EXPECT_EQ(log, text);
}

TEST_F(Logs, EachLogIsReadFromItsPlace) {
    dir.write("home/VBoxSVC.log", "service\n");
    dir.write("slot/nuvix_test/Logs/VBoxStartup.log", "startup\n");
    dir.write("slot/vbox_trace.txt", "trace\n");
    vm_log("machine\n");
    std::string a, b, c, d;
    EXPECT_EQ(vm.get_system_log(a, true, 8192), 0);
    EXPECT_EQ(vm.get_startup_log(b, true, 8192), 0);
    EXPECT_EQ(vm.get_trace_log(c, true, 8192), 0);
    EXPECT_EQ(vm.get_vm_log(d, true, 8192), 0);
    // Each file holds a different word, so two readers with swapped paths would change the joined
    // text.
    EXPECT_EQ(a + b + c + d, "service\nstartup\ntrace\nmachine\n");
}

// A log that is not there yet is no error for the system and startup logs, so callers cannot tell
// a missing one from the return value. In all three cases the caller's string keeps what it held.
TEST_F(Logs, MissingLogLeavesTheTextAndOnlyTheTraceFails) {
    std::string log = "before";
    EXPECT_EQ(vm.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(vm.get_startup_log(log, false, 0), 0);
    EXPECT_EQ(vm.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(log, "before");
}

TEST_F(Logs, GuestLinesAreRelayedOnceInOrder) {
    vm_log(
        "00:00:01.000100 VMMDev: Guest Log: one\n"
        "00:00:01.500000 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n"
        "00:00:05.100000 VMMDev: Guest Log: two 100% done\n"
        "00:00:05.090000 VMMDev: Guest Log: older\n"
        "00:00:05.100000 VMMDev: Guest Log: same stamp\n"
        "00:00:06.000000 VMMDev: Guest Log: unfinished");
    vm.dump_vmguestlog_entries();
    // A second pass over the same log must add nothing.
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(messages(), (std::vector<std::string>{"Guest Log: one", "Guest Log: two 100% done"}));
    // The mark stays at 5.1 seconds and does not move to 6, or the unfinished line could never be
    // relayed once it is complete.
    EXPECT_EQ(vm.last_guest_log_time.seconds, 5);
    EXPECT_EQ(vm.last_guest_log_time.fraction, 100000);

    // The new stamp has 0 in its seconds but 1 in its minutes, so the comparison has to take the
    // larger units first. The text contains printf directives, which must come out as written:
    // guest text is data, not a format.
    vm_log(
        "00:00:01.000100 VMMDev: Guest Log: one\n"
        "00:00:05.100000 VMMDev: Guest Log: two 100% done\n"
        "00:01:00.000000 VMMDev: Guest Log: %s %n later\n");
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(messages().back(), "Guest Log: %s %n later");
    EXPECT_EQ(messages().size(), 3u);
}

TEST_F(Logs, GuestLineWithoutAStampCountsWithTheLastStampRead) {
    vm_log(
        "00:00:02.000000 VMMDev: Guest Log: stamped\n"
        "no stamp Guest Log: follows the stamped one\n");
    // The mark is set to one second, so the line stamped 2 is newer and is relayed, which moves
    // the mark to 2. The unstamped line then takes over that 2, is equal to the mark and is
    // skipped.
    vm.last_guest_log_time = {0, 0, 1, 0};
    vm.dump_vmguestlog_entries();
    EXPECT_EQ(messages(), std::vector<std::string>{"Guest Log: stamped"});

    // Without any stamp before it, a line counts as 00:00:00.0, never newer.
    vm.last_guest_log_time = {};
    vm_log("no stamp Guest Log: first\n");
    vm.dump_vmguestlog_entries();
    // The one message is still the one from the first half; the second dump added none.
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Logs, DumpLaysOutTheFourLogsAndTheExitCode) {
    dir.write("home/VBoxSVC.log", "svc 50%\n");
    dir.write("slot/nuvix_test/Logs/VBoxStartup.log", "startup\n");
    dir.write("slot/vbox_trace.txt", "trace\n");
    vm_log("vm\n");
    pid_t child = fork();
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its copied buffers.
    if (child == 0) _exit(2);
    // Ended, but left for the dump to collect.
    siginfo_t info;
    // Waiting with WNOWAIT makes sure that the child has ended but keeps its status available, so
    // the dump can fetch it without a race.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    vm.vm_pid = child;
    vm.dump_hypervisor_logs(true);
    // The exit code is the raw wait status, which holds the exit value in its second byte: 2
    // becomes 2 * 256 = 512, or 0x200. The percent sign in the service log must pass through
    // unchanged.
    EXPECT_EQ(log_text(),
              "\n    Hypervisor System Log:\n\nsvc 50%\n"
              "\n    VM Execution Log:\n\nvm\n"
              "\n    VM Startup Log:\n\nstartup\n"
              "\n    VM Trace Log:\n\ntrace\n"
              "\n    VM Exit Code: 512 (0x200)\n\n");
    // The dump has collected the child, so this number no longer names a process of ours and must
    // not stay in vm.
    vm.vm_pid = 0;
}

TEST_F(Logs, DumpWithoutLogsOrExitCodeWritesNothing) {
    vm_log("vm\n");
    // The argument is what switches the four sections on; the VM log exists here and is still not
    // shown.
    vm.dump_hypervisor_logs(false);
    EXPECT_EQ(log_text(), "");
}

TEST_F(Logs, DumpOfMissingLogsShowsEmptySections) {
    // SetUp made the folder for nuvix_test, so under another name even the folder is missing. The
    // headings are still printed, each with nothing below it, and there is no exit code section.
    vm.vm_master_name = "absent";
    vm.dump_hypervisor_logs(true);
    EXPECT_EQ(log_text(),
              "\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\n"
              "\n    VM Startup Log:\n\n\n    VM Trace Log:\n\n");
}

// The six failure probes, in the order of their declaration.
std::vector<bool> probe_results(vboxmanage::VBOX_VM& vm) {
    // The positions 0 to 5 are used as numbers in the table of the next test, so a probe that is
    // added or moved here needs the same change in that table and in the vector sizes.
    return {vm.is_logged_failure_vm_extensions_disabled(),
            vm.is_logged_failure_vm_extensions_in_use(),
            vm.is_logged_failure_vm_extensions_not_supported(),
            vm.is_logged_failure_vm_powerup(),
            vm.is_logged_failure_host_out_of_memory(),
            vm.is_logged_failure_guest_job_out_of_memory()};
}

TEST_F(Logs, EachMarkerTripsItsProbeAlone) {
    struct CASE {
        const char* marker;
        size_t probe;  // its place in probe_results
    };
    // Power-up failures appear with either rc or hrc and with either E_FAIL or NS_ERROR_FAILURE,
    // so all four combinations are listed. The memory markers are separate too: VERR_NO_MEMORY is
    // not contained in VERR_EM_NO_MEMORY, so finding one does not cover the other.
    const CASE cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", 0},
        {"VERR_SVM_DISABLED", 0},
        {"VERR_VMX_MSR_VMXON_DISABLED", 0},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", 0},
        {"VERR_VMX_MSR_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_LOCKING_FAILED", 0},
        {"VERR_VMX_IN_VMX_ROOT_MODE", 1},
        {"VERR_SVM_IN_USE", 1},
        {"VERR_VMX_NO_VMX", 2},
        {"VERR_SVM_NO_SVM", 2},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", 3},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", 3},
        {"Power up failed (vrc=VINF_SUCCESS, hrc=NS_ERROR_FAILURE (0X80004005))", 3},
        {"Power up failed (vrc=VINF_SUCCESS, hrc=E_FAIL (0X80004005))", 3},
        {"VERR_EM_NO_MEMORY", 4},
        {"VERR_NO_MEMORY", 4},
        {"VERR_NO_LOW_MEMORY", 4},
        {"EXIT_OUT_OF_MEMORY", 5},
    };
    for (const auto& c : cases) {
        // The marker stands in the middle of a line between two others, so a probe has to search
        // the whole tail. Setting vm_log_tail directly keeps files and polling out of this test.
        vm.vm_log_tail = std::string("00:00:01.000000 first\n00:00:02.000000 ") + c.marker +
                         " (rc=-4)\n00:00:03.000000 last\n";
        // The whole vector is compared, so a marker that also trips a second probe fails the test.
        std::vector<bool> expected(6, false);
        expected[c.probe] = true;
        EXPECT_EQ(probe_results(vm), expected) << c.marker;
    }
    // Near misses: the first is only the beginning of a known marker, and the other two report a
    // failed power-up without the result code that the probe requires.
    vm.vm_log_tail = "00:00:01.000000 VERR_VMX_MSR_LOCKED\n00:00:02.000000 Power up failed\n"
                     "00:00:03.000000 Power up failed (vrc=VINF_SUCCESS)\n";
    EXPECT_EQ(probe_results(vm), std::vector<bool>(6, false));
}

// VirtualBox refuses the power-up in startvm itself; its answer and the VM log that attempt
// wrote are what the probes then look at, with no poll in between.
TEST_F(Logs, RefusedStartLeavesItsReasonForTheProbes) {
    make_machine("idle\n");
    faults("startvm marker=VERR_VMX_MSR_LOCKED_OR_DISABLED\n");
    EXPECT_EQ(vm.start(), VBOX_RESULT_FAILED);
    EXPECT_TRUE(vm.start_failed);
    // The tail must hold both sources: this line comes from the tool's answer, and the "Process
    // ID: " below from the VM log.
    EXPECT_NE(vm.vm_log_tail.find("VBoxManage: error: VT-x features locked or unavailable in MSR."),
              std::string::npos)
        << vm.vm_log_tail;
    EXPECT_NE(vm.vm_log_tail.find("Process ID: "), std::string::npos) << vm.vm_log_tail;
    // One refusal can trip two probes, the specific cause and the general power-up failure, so
    // code that picks a reason must ask for the specific one first.
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_TRUE(vm.is_logged_failure_vm_powerup());
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    EXPECT_EQ(vm.vm_pid, 0);
}

// A start refused before any VM process ran leaves the VM log as an earlier run wrote it;
// that run's failure is not this one's.
TEST_F(Logs, RefusedStartDoesNotTakeAnEarlierRunsFailure) {
    make_machine("idle\n");
    faults("startvm marker=VERR_VMX_IN_VMX_ROOT_MODE\n");
    ASSERT_NE(vm.start(), 0);
    // Needed for the check below to mean anything: the first run's marker must have been seen
    // before its absence after the second start proves that it was discarded.
    ASSERT_TRUE(vm.is_logged_failure_vm_extensions_in_use());
    faults("startvm answer=\"VBoxManage: error: Could not open the medium\\nVBoxManage: error: "
           "Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, interface "
           "IMedium\"\n");
    // The return value is again the code from the tool's text. This answer names no VM marker, so
    // the tail may hold the answer but not the old log.
    EXPECT_EQ(vm.start(), static_cast<int>(0x80bb0004u));
    EXPECT_TRUE(vm.start_failed);
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_in_use()) << vm.vm_log_tail;
    EXPECT_NE(vm.vm_log_tail.find("Could not open the medium"), std::string::npos);
}

TEST_F(Logs, GuestOutOfMemoryIsFoundAfterThePoll) {
    start_machine("log working\noom\nidle\n");
    // The guest runs in its own time, so the test polls every 10 ms and stops as soon as the probe
    // answers. After 200 rounds, at least 2 seconds, it gives up and the check below fails with
    // the tail shown.
    for (int i = 0; i < 200 && !vm.is_logged_failure_guest_job_out_of_memory(); i++) {
        usleep(10000);
        vm.poll(false);
    }
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory()) << vm.vm_log_tail;
    EXPECT_TRUE(logged("): Guest Log: working\n")) << log_text();
}

TEST_F(Logs, FloppyChannelCarriesMessagesBothWays) {
    std::string data = "unchanged";
    // Without a channel both calls return 1 and leave the string alone.
    EXPECT_EQ(vm.read_floppy(data), 1);
    EXPECT_EQ(vm.write_floppy(data), 1);
    EXPECT_EQ(data, "unchanged");

    std::string image = dir / "floppy.img";
    vm.floppy_channel = std::make_unique<FloppyIONS::FloppyIO>(image, 0);
    // A channel the job does not enable is not used.
    EXPECT_EQ(vm.read_floppy(data), 1);
    vm.enable_floppyio = true;

    std::string message = "init data";
    EXPECT_EQ(vm.write_floppy(message), 0);
    // The other end of the same image, opened only after the host has written. It must take the
    // file as it is, since it already holds the message, and with its directions reversed, so that
    // it receives what the host end sends.
    FloppyIONS::FloppyIO guest(
        image, FloppyIONS::F_NOCREATE | FloppyIONS::F_NORESET | FloppyIONS::F_REVERSED);
    EXPECT_EQ(guest.receive(), "init data");
    ASSERT_GT(guest.send("from the guest"), 0);
    EXPECT_EQ(vm.read_floppy(data), 0);
    EXPECT_EQ(data, "from the guest");
}

}  // namespace
