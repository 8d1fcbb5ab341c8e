/*
 * Drives supervision_pass one pass at a time against a recording machine, runtime and clock, then
 * checks what the loop asked of them, what it logged and how the task ended. A test sets up `vm`,
 * `runtime`, `prefs` and `ctx`, may install `before_pass` (often through abort_at) to change them
 * between passes, and calls run(), which loops until a pass reports an ending and leaves the count
 * in `passes` and the standard error text in `log`. An undisturbed pass counts as one second, so
 * pass n sees n - 1 seconds more than the task started with, and many expected numbers rest on
 * that. The parameterized fixtures reuse the same cycle with a table of cases, the last of them to
 * find which passes query the machine's state.
 */
#include "driver_loop.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_init_data.h"
#include "case_text.h"
#include "driver_fakes.h"
#include "driver_signals.h"
#include "error_numbers.h"
#include "guest_files.h"
#include "slot_dir.h"
#include "vboxcheckpoint.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Written the way RECORDING_RUNTIME renders temporary_exit: the delay of 86400 seconds, the
// reason, then the notice flag as 0. A change to that format or to the loop's reason text has to
// be made here too.
constexpr const char* UNMANAGEABLE_EXIT =
    "temporary_exit 86400 VM job unmanageable, restarting later. 0";

class LoopTest : public SlotDirTest {
protected:
    // The slot directory has to exist before "shared" is made in it, hence the base class first. A
    // failed ASSERT here makes the framework skip the test body.
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(mkdir(SHARED_DIRECTORY, 0755), 0);
        // The machine start asks the first pass to apply the preferences.
        runtime.client.reread_app_info = true;
        // The lambda reads `prefs` and `checkpoint_period` when the loop asks for the record, not
        // now. A test can therefore still set them after SetUp, or change them between passes and
        // raise reread_app_info to have them read again.
        runtime.init_data_source = [this](APP_INIT_DATA& aid) {
            aid.global_preferences = prefs;
            aid.checkpoint_period = checkpoint_period;
        };
    }

    // Runs passes until one ends the task, calling `before_pass` with the pass's number
    // (from 1) first. Fails the test when `max_passes` run without an ending.
    void run(int max_passes = 100000) {
        // Standard error is captured for the whole run, so `log` is filled in when the loop is
        // over and a `before_pass` callback can't inspect it.
        testing::internal::CaptureStderr();
        // The loop's own state is built from `ctx` here, after the test's setup. Starting values
        // such as ctx.elapsed_time must be set before run(), or what is counted from the start of
        // the run would be off.
        SUPERVISION_STATE state(ctx);
        passes = 0;
        DRIVER_STEP step = DRIVER_STEP::go_on;
        while (step == DRIVER_STEP::go_on && passes < max_passes) {
            ++passes;
            if (before_pass) before_pass(passes);
            step = supervision_pass(ctx, state);
        }
        log = testing::internal::GetCapturedStderr();
        // A failed ASSERT leaves run() alone, not the calling test, whose later expectations are
        // still checked. The pass limit turns a loop that would never end into this failure.
        ASSERT_EQ(step, DRIVER_STEP::ended) << "no ending within " << max_passes << " passes";
    }
    // Ends the task by the client's abort at pass `n`.
    void abort_at(int n, std::function<void(int)> also = nullptr) {
        // `also` runs before the abort flag is raised, so it still gets to act at pass `n` itself.
        // That pass ends the task, which leaves n - 1 complete passes: abort_at(2) gives one, with
        // one second of elapsed time if nothing delays it.
        before_pass = [this, n, also](int pass) {
            if (also) also(pass);
            if (pass == n) runtime.client.abort_request = true;
        };
    }
    // The file gets the host's real time, while FAKE_CLOCK starts at 1,000,000. Tests that compare
    // modification times therefore follow this with set_mtime.
    void write_shared(const std::string& name, const std::string& content) {
        slot.write(shared_file_path(name), content);
    }
    // Sets the modification time of a file in "shared".
    void set_mtime(const std::string& name, double t) {
        // The first entry is the access time, the second the modification time. The cast drops
        // fractions of a second, so two calls within the same fake second leave the same time
        // behind.
        struct timeval times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ASSERT_EQ(utimes(shared_file_path(name).c_str(), times), 0);
    }

    FAKE_VM vm;
    APP_INIT_DATA init_data;
    RECORDING_RUNTIME runtime;
    FAKE_CLOCK clock;
    // Members are built in the order they are declared, so the four objects this is built from
    // must stay above it.
    DRIVER_CONTEXT ctx{vm, init_data, runtime, clock};
    GLOBAL_PREFS prefs;
    double checkpoint_period = 0;
    // Empty unless a test sets it, and run() then skips it. abort_at overwrites it, so a test uses
    // one or the other.
    std::function<void(int)> before_pass;
    int passes = 0;
    std::string log;
};

TEST_F(LoopTest, LostContactWithVirtualBoxPowersOffAndRetriesLater) {
    // Any poll failure without a quit or abort request counts as lost contact. The machine is
    // powered off but not removed: "cleanup" is absent from the calls, as the task is to be tried
    // again.
    vm.poll_result = -1;
    run();
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(runtime.ending, UNMANAGEABLE_EXIT);
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "poweroff"));
    EXPECT_THAT(log, HasSubstr("ERROR: Kelpmoor lost communication with VirtualBox, "
                               "rescheduling task for a later time."));
}

TEST_F(LoopTest, FailedTemporaryExitGoesOnWithThePass) {
    vm.poll_result = -1;
    // A nonzero result makes the fake return to the caller instead of recording an ending, as when
    // the request to exit could not be carried out. The loop must then cope with still being
    // alive.
    runtime.temporary_exit_result = -108;
    run();
    // The pass goes on and finds the machine it powered off down.
    EXPECT_EQ(passes, 1);
    // The fake's poweroff set the state to off, so the rest of the same pass takes the path of a
    // machine that exited by itself. With no job duration set that is a normal end, "finish 0".
    EXPECT_THAT(runtime.calls, ElementsAre(std::string(UNMANAGEABLE_EXIT) + " (failed)",
                                           "finish 0"));
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "poweroff",
                                      "cleanup", "dump_hypervisor_logs false"));
}

struct QuitCase {
    bool quit_request, no_heartbeat;
    int quit_signal;
    // Chooses how the machine is kept: with it a snapshot is taken and the state saved by "stop",
    // without it the machine is just powered off.
    bool savestate;
    int poll_result;  // a failed poll: the state query was cut short as the task ends
    std::vector<std::string> machine_calls;  // after the poll
};

// The test framework finds PrintTo by the argument's type, so it must stay in the same namespace
// as QuitCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const QuitCase& c, std::ostream* os) {
    *os << (c.quit_request ? "quit request" : "") << (c.no_heartbeat ? "lost heartbeat" : "");
    if (c.quit_signal) *os << "signal " << c.quit_signal;
    if (c.savestate) *os << " with savestate";
    if (c.poll_result) *os << " after a failed poll";
}

// LoopTest brings the fixture and its SetUp, WithParamInterface brings GetParam. The other
// parameterized fixtures are put together the same way.
class QuitTest : public LoopTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTest, QuitOrLostClientKeepsTheMachineForTheNextRun) {
    const QuitCase& c = GetParam();
    vm.enable_vm_savestate_usage = c.savestate;
    ctx.elapsed_time = 1234;
    ctx.current_cpu_time = 99;
    runtime.client.quit_request = c.quit_request;
    runtime.client.no_heartbeat = c.no_heartbeat;
    runtime.client.quit_signal = c.quit_signal;
    vm.poll_result = c.poll_result;
    run();
    EXPECT_EQ(runtime.ending, "temporary_exit 86400 (null) 0");
    // The cases with ERR_EXEC matter here: a poll that fails while the task is quitting must not
    // be taken for lost contact, although the same failure without a quit request ends with
    // UNMANAGEABLE_EXIT.
    EXPECT_THAT(log, Not(HasSubstr("lost communication")));
    if (c.quit_signal) {
        EXPECT_THAT(log, HasSubstr(std::string(driver_quit_signal_name(c.quit_signal)) +
                                   " received: the task quits and will be resumed later."));
    }
    std::vector<std::string> expected = {"poll true"};
    expected.insert(expected.end(), c.machine_calls.begin(), c.machine_calls.end());
    // Compares the whole list in order, so an extra operation fails the test as surely as a
    // missing one. It also shows that the priority is reset before the machine is saved or powered
    // off.
    EXPECT_EQ(vm.calls, expected);
    EXPECT_EQ(runtime.checkpoints_completed, c.savestate ? 1 : 0);
    // A checkpoint file is written only together with a saved machine. Its times come from `ctx`,
    // 1234 and 99, untouched by the pass because the quit comes before any time is added.
    if (c.savestate) {
        VBOX_CHECKPOINT cp;
        ASSERT_EQ(cp.parse(), 0);
        EXPECT_EQ(cp.elapsed_time, 1234);
        EXPECT_EQ(cp.cpu_time, 99);
    } else {
        EXPECT_EQ(file_text(CHECKPOINT_FILENAME), "<missing>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitTest,
    ::testing::Values(
        QuitCase{true, false, 0, false, 0, {"reset_vm_process_priority", "poweroff"}},
        QuitCase{false, true, 0, false, 0, {"reset_vm_process_priority", "poweroff"}},
        QuitCase{true, false, 0, true, 0,
                 {"reset_vm_process_priority", "create_snapshot", "stop"}},
        QuitCase{false, false, SIGTERM, false, 0, {"reset_vm_process_priority", "poweroff"}},
        QuitCase{false, false, SIGINT, true, 0,
                 {"reset_vm_process_priority", "create_snapshot", "stop"}},
        QuitCase{false, false, SIGHUP, false, 0, {"reset_vm_process_priority", "poweroff"}},
        QuitCase{true, false, 0, false, ERR_EXEC, {"reset_vm_process_priority", "poweroff"}},
        QuitCase{false, false, SIGTERM, false, ERR_EXEC,
                 {"reset_vm_process_priority", "poweroff"}}));

TEST_F(LoopTest, QuitWhoseSnapshotFailsStillSavesTheMachineButNoCheckpoint) {
    vm.enable_vm_savestate_usage = true;
    // The snapshot and the saved state are separate steps: "stop" must still run when the snapshot
    // fails. No checkpoint may be recorded then, since a checkpoint file would vouch for a
    // snapshot that was not made.
    vm.snapshot_result = -1;
    runtime.client.quit_request = true;
    run();
    EXPECT_EQ(runtime.ending, "temporary_exit 86400 (null) 0");
    EXPECT_EQ(vm.count("stop"), 1);
    EXPECT_EQ(runtime.checkpoints_completed, 0);
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), "<missing>");
}

TEST_F(LoopTest, AbortCleansUpWithFullLogDump) {
    runtime.client.abort_request = true;
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    // The `true` asks for the machine's own logs as well. An abort removes the machine through
    // "cleanup", whereas a quit leaves it for the next run.
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "cleanup",
                                      "dump_hypervisor_logs true"));
}

// A request the client places on its channels while pass 4 runs: the runtime reads the
// channels when a pass asks (at its start), so pass 5 must act on it; the client aborts
// the task while pass 5 runs, which pass 6 ends.
struct PlacedRequestCase {
    const char* what;
    // The machine starts out paused to match, so the first pass has no pause of its own to carry
    // out and the later resume is the sole change.
    bool suspended_before;
    std::function<void(DRIVER_STATUS&)> request;
    std::string ending;      // of the task, and
    int passes;              // in which pass
    const char* machine_op;  // the operation that carries the request out, once
};

void PrintTo(const PlacedRequestCase& c, std::ostream* os) { *os << c.what; }

class PlacedRequestTest : public LoopTest,
                          public ::testing::WithParamInterface<PlacedRequestCase> {};

TEST_P(PlacedRequestTest, IsActedOnInThePassAfterItWasPlaced) {
    const PlacedRequestCase& c = GetParam();
    if (c.suspended_before) vm.vm_state = VM_STATE::paused;
    runtime.client.suspended = c.suspended_before;
    before_pass = [&](int pass) {
        // The callback runs before the pass does, so what is placed here is waiting when pass 5
        // reads the channels. If the loop read them at its end instead, the request would take
        // effect a pass late and `passes` would be one too high.
        if (pass == 5) runtime.placed = c.request;
        // Ends the suspend and resume cases, which go on running after their request. The quit and
        // abort cases are over in pass 5 and never get here.
        if (pass == 6) runtime.placed = [](DRIVER_STATUS& s) { s.abort_request = true; };
    };
    run(10);
    EXPECT_EQ(runtime.ending, c.ending);
    EXPECT_EQ(passes, c.passes);
    // The count of one also rules out repetition: a request that stays in force must not be
    // carried out again in pass 6.
    EXPECT_EQ(vm.count(c.machine_op), 1);
    // One read of the channels per pass, the ending pass included.
    EXPECT_EQ(runtime.messages_read, passes);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PlacedRequestTest,
    ::testing::Values(
        PlacedRequestCase{"suspend", false, [](DRIVER_STATUS& s) { s.suspended = true; },
                          "finish 194", 6, "pause"},
        PlacedRequestCase{"resume", true, [](DRIVER_STATUS& s) { s.suspended = false; },
                          "finish 194", 6, "resume"},
        PlacedRequestCase{"quit", false, [](DRIVER_STATUS& s) { s.quit_request = true; },
                          "temporary_exit 86400 (null) 0", 5, "poweroff"},
        PlacedRequestCase{"abort", false, [](DRIVER_STATUS& s) { s.abort_request = true; },
                          "finish 194", 5, "cleanup"}));


TEST_F(LoopTest, AbortWhileTheStateQueryIsCutShortStillAborts) {
    runtime.client.abort_request = true;
    // An abort outranks the failed poll. The expected calls are the same as for an abort after a
    // good poll, with no temporary exit.
    vm.poll_result = ERR_EXEC;
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "cleanup",
                                      "dump_hypervisor_logs true"));
}

TEST_F(LoopTest, MissingHeartbeatFileEndsTheTaskAtTheFirstCheck) {
    vm.heartbeat_filename = "heartbeat";
    vm.minimum_heartbeat_interval = 60;
    ctx.elapsed_time = 5000;  // a restarted task: the first check is 600 s after this start
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    // Pass 601 is the first to see 5000 + 600 seconds. The wait counts from where this run began;
    // measured against the total, 5000 would already be past 600 and the task would end in its
    // first pass.
    EXPECT_EQ(ctx.elapsed_time, 5600);
    EXPECT_EQ(passes, 601);
    EXPECT_THAT(log, HasSubstr("VM Heartbeat file specified, but missing."));
    EXPECT_THAT(log, HasSubstr("VM Heartbeat file specified, but missing file system status. "
                               "(errno = '2')"));
    EXPECT_EQ(vm.count("cleanup"), 1);
    EXPECT_EQ(vm.count("reset_vm_process_priority"), 1);
}

TEST_F(LoopTest, HeartbeatTouchedWithinEachIntervalKeepsTheTaskAlive) {
    vm.heartbeat_filename = "heartbeat";
    vm.minimum_heartbeat_interval = 60;
    write_shared("heartbeat", "");
    abort_at(3000, [this](int pass) {
        // Touches 50 passes apart fall at least once into every 60-second interval between checks,
        // so each check finds a newer time than the one before. The time comes from the fake
        // clock, which gives strictly growing values.
        if (pass % 50 == 0) set_mtime("heartbeat", clock.now());
    });
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    EXPECT_EQ(passes, 3000);
    EXPECT_THAT(log, Not(HasSubstr("Heartbeat")));
}

TEST_F(LoopTest, HeartbeatWhoseTimeStandsStillEndsTheTask) {
    vm.heartbeat_filename = "heartbeat";
    vm.minimum_heartbeat_interval = 60;
    write_shared("heartbeat", "");
    set_mtime("heartbeat", clock.now());
    // Checks at 600, 660, 720 ...; the last touch comes before the check at 660, so the
    // one at 720 finds the same time.
    before_pass = [this](int pass) {
        // Touches stop at pass 650. The check at 600 seconds runs in pass 601 and sees the touch
        // of pass 600; the one at 660 runs in pass 661 and sees that of pass 650, still a change;
        // the one at 720 sees pass 650's again and ends the task.
        if (pass <= 650 && pass % 50 == 0) set_mtime("heartbeat", clock.now());
    };
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    EXPECT_EQ(ctx.elapsed_time, 720);
    EXPECT_THAT(log, HasSubstr("VM Heartbeat file specified, but missing heartbeat."));
    EXPECT_EQ(vm.count("cleanup"), 1);
}

// A link's own status is read, never its target's, and a file with another name (a host
// file linked into "shared") is not the guest's: neither a dangling link nor another name of
// a file the host keeps touching passes for the guest's heartbeat.
struct HeartbeatLinkCase {
    const char* what;
    bool hard;           // a hard link, not a symbolic one
    const char* target;  // relative to "shared" for a symbolic link, to the slot for a hard one
    const char* log_line;
};

void PrintTo(const HeartbeatLinkCase& c, std::ostream* os) { *os << c.what; }

class HeartbeatLinkTest : public LoopTest,
                          public ::testing::WithParamInterface<HeartbeatLinkCase> {};

TEST_P(HeartbeatLinkTest, FailsTheFirstCheckWhileTheHostKeepsTouchingItsFile) {
    const HeartbeatLinkCase& c = GetParam();
    vm.heartbeat_filename = "heartbeat";
    slot.write("host_clock", "");
    const std::string link_name = shared_file_path("heartbeat");
    // link() resolves its first argument from the current directory, the slot, while symlink()
    // stores the text, which is later resolved from the directory holding the link. That is why
    // the two kinds of case name the same file differently.
    ASSERT_EQ(c.hard ? link(c.target, link_name.c_str()) : symlink(c.target, link_name.c_str()),
              0);
    // The path climbs out of "shared" to reach the file in the slot. Its time moves before each
    // pass, so a check that followed the link would see a living heartbeat and the run would go
    // on.
    before_pass = [this](int) { set_mtime("../host_clock", clock.now()); };
    run();
    EXPECT_EQ(runtime.ending, "finish 194");
    EXPECT_EQ(ctx.elapsed_time, 600);
    EXPECT_THAT(log, HasSubstr(c.log_line));
    // The final period matters: the expected messages must name the wrong kind of file, not report
    // the heartbeat as absent.
    EXPECT_THAT(log, Not(HasSubstr("but missing.")));
}

INSTANTIATE_TEST_SUITE_P(
    Loop, HeartbeatLinkTest,
    ::testing::Values(
        HeartbeatLinkCase{"dangling link", false, "/nonexistent",
                          "VM Heartbeat file specified, but it is not a regular file."},
        HeartbeatLinkCase{"link to a host file", false, "../host_clock",
                          "VM Heartbeat file specified, but it is not a regular file."},
        HeartbeatLinkCase{"hard link to a host file", true, "host_clock",
                          "VM Heartbeat file specified, but it has more than one link."}));

struct CompletionCase {
    // The lines are the exit status, the notice flag and the message. "3\n1\nDone\n" finishes with
    // status 3 and shows the message; with 0 on the second line it is plain "finish 3". Lines that
    // are absent count as 0, so an empty file finishes with 0.
    const char* content;
    const char* ending;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << "completion file " << quoted_text(c.content);
}

class CompletionTest : public LoopTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, CompletionFileEndsTheTaskWithItsStatus) {
    // The file is there before the first pass, and that pass acts on it: the expected calls hold a
    // single poll.
    vm.completion_trigger_file = "done";
    write_shared("done", GetParam().content);
    run();
    EXPECT_EQ(runtime.ending, GetParam().ending);
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "cleanup"));
    EXPECT_THAT(log, HasSubstr("VM Completion File Detected."));
    EXPECT_TRUE(shared_file_exists("done"));  // left in place
}

INSTANTIATE_TEST_SUITE_P(Cases, CompletionTest,
                         ::testing::Values(CompletionCase{"3\n1\nDone\n",
                                                          "finish_message 3 Done\n 1"},
                                           CompletionCase{"3\n0\nDone\n", "finish 3"},
                                           CompletionCase{"0\n", "finish 0"},
                                           CompletionCase{"", "finish 0"}));

TEST_F(LoopTest, CompletionMessageIsLogged) {
    vm.completion_trigger_file = "done";
    write_shared("done", "3\n0\n100% Done\n");
    run();
    // One line, without the message's own line end.
    EXPECT_THAT(log, HasSubstr("VM Completion Message: 100% Done.\n"));
}

TEST_F(LoopTest, TemporaryExitFileSnapshotsAndRetriesAfterItsDelay) {
    vm.temporary_exit_trigger_file = "later";
    // The lines are the delay in seconds, the notice flag and the reason. The reason keeps its
    // line end on the way to the runtime, hence "Back later\n 1" in the recorded call.
    write_shared("later", "600\n1\nBack later\n");
    ctx.elapsed_time = 321;
    run();
    EXPECT_EQ(runtime.ending, "temporary_exit 600 Back later\n 1");
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority",
                                      "create_snapshot", "poweroff"));
    // The snapshot carries the elapsed time the task came in with, 321, as the pass ends before
    // adding its own second.
    EXPECT_THAT(vm.snapshots, ElementsAre(321));
    EXPECT_EQ(runtime.checkpoints_completed, 1);
    // The request file must go, unlike a completion file. Left in place it would send the resumed
    // task straight into another temporary exit.
    EXPECT_FALSE(shared_file_exists("later"));
    EXPECT_THAT(log, HasSubstr("VM Temporary Exit Message: Back later.\n"));
}

TEST_F(LoopTest, TemporaryExitWithoutNoticeGivesNoReason) {
    vm.temporary_exit_trigger_file = "later";
    // With the flag at 0 the text is withheld from the runtime, which the fake shows as "(null)".
    write_shared("later", "120\n0\nquiet\n");
    run();
    EXPECT_EQ(runtime.ending, "temporary_exit 120 (null) 0");
}

TEST_F(LoopTest, HostOutOfMemoryWhileDownRetriesLater) {
    // The machine is down, which would otherwise end the task for good. The logged memory failure
    // is checked first and turns it into a retry, so no "cleanup" may appear.
    vm.vm_state = VM_STATE::off;
    vm.host_out_of_memory = true;
    run();
    EXPECT_EQ(runtime.ending,
              "temporary_exit 86400 VM Hypervisor was unable to allocate enough memory. 0");
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority", "poweroff"));
    EXPECT_THAT(log, HasSubstr("NOTE: VirtualBox has failed to allocate enough memory to "
                               "continue."));
}

// What decides the ending is whether the stop was expected. At 100 seconds elapsed, a machine that
// is off with no job duration ends normally, "finish 0"; with 3600 it is premature and the exit
// code is passed on, 7 as "finish 7", while code 0 becomes 194 so that it can't pass for success.
// Crashed and stuck machines count as premature even without a duration.
struct StoppedCase {
    VM_STATE state;
    double job_duration;
    unsigned long exit_code;
    const char* ending;
    const char* log_line;
    const char* dump;
};

void PrintTo(const StoppedCase& c, std::ostream* os) {
    *os << (c.state == VM_STATE::crashed ? "crashed"
            : c.state == VM_STATE::stuck ? "stuck"
                                          : "stopped")
        << ", job duration " << c.job_duration
        << ", exit code " << c.exit_code;
}

class StoppedTest : public LoopTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedTest, StoppedMachineEndsTheTask) {
    const StoppedCase& c = GetParam();
    vm.vm_state = c.state;
    vm.job_duration = c.job_duration;
    vm.exit_code = c.exit_code;
    ctx.elapsed_time = 100;
    run();
    EXPECT_EQ(runtime.ending, c.ending);
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "cleanup", c.dump));
    EXPECT_THAT(log, HasSubstr(c.log_line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedTest,
    ::testing::Values(
        StoppedCase{VM_STATE::off, 0, 0, "finish 0", "Virtual machine exited.",
                    "dump_hypervisor_logs false"},
        StoppedCase{VM_STATE::off, 3600, 0, "finish 194", "VM Premature Shutdown Detected.",
                    "dump_hypervisor_logs true"},
        StoppedCase{VM_STATE::off, 3600, 7, "finish 7", "VM Premature Shutdown Detected.",
                    "dump_hypervisor_logs true"},
        StoppedCase{VM_STATE::crashed, 0, 1, "finish 1", "VM Premature Shutdown Detected.",
                    "dump_hypervisor_logs true"},
        // Powered off by the removal, a machine stuck in a Guru Meditation still crashed.
        StoppedCase{VM_STATE::stuck, 0, 0, "finish 194", "VM Premature Shutdown Detected.",
                    "dump_hypervisor_logs true"}));

TEST_F(LoopTest, GuestOutOfMemoryFinishesWith205) {
    // The machine is still running here: the logged failure alone ends the task. The logs are
    // dumped before the power-off, and the ending is final, not a retry as for a host short of
    // memory.
    vm.guest_out_of_memory = true;
    run();
    EXPECT_EQ(runtime.ending, "finish 205");
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "reset_vm_process_priority",
                                      "dump_hypervisor_logs true", "poweroff"));
}

TEST_F(LoopTest, LockedSessionAtPauseRetriesLater) {
    // A locked session is singled out from other pause failures: it ends the run at once with a
    // retry a day later, where another error is just tried again in the next pass.
    vm.pause_result = VBOX_RESULT_SESSION_LOCKED;
    runtime.client.suspended = true;
    run();
    EXPECT_EQ(runtime.ending, UNMANAGEABLE_EXIT);
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "pause", "poweroff"));
    EXPECT_THAT(log, HasSubstr("ERROR: VM task failed to pause"));
}

TEST_F(LoopTest, OtherPauseFailureIsTriedAgainNextPass) {
    vm.pause_result = -1;
    runtime.client.suspended = true;
    abort_at(3);
    run();
    // Passes 1 and 2 each try to pause, as the fake leaves the state at running when pausing
    // fails. Pass 3 ends by the abort before a third try.
    EXPECT_EQ(vm.count("pause"), 2);
    EXPECT_EQ(runtime.ending, "finish 194");
}

TEST_F(LoopTest, LockedSessionAtResumeRetriesLater) {
    vm.vm_state = VM_STATE::paused;
    vm.resume_result = VBOX_RESULT_SESSION_LOCKED;
    run();
    EXPECT_EQ(runtime.ending, UNMANAGEABLE_EXIT);
    EXPECT_THAT(vm.calls, ElementsAre("poll true", "resume", "poweroff"));
    EXPECT_THAT(log, HasSubstr("ERROR: VM task failed to resume"));
}

TEST_F(LoopTest, SnapshotFailureAtCheckpointRetriesLater) {
    runtime.checkpoint_allowed = true;
    // With this flag a checkpoint is due as soon as the client allows one, without waiting for the
    // interval, so the failing snapshot comes early in the run.
    vm.disable_automatic_checkpoints = true;
    vm.snapshot_result = -5;
    run();
    EXPECT_EQ(runtime.ending, UNMANAGEABLE_EXIT);
    EXPECT_EQ(vm.count("poweroff"), 1);
    EXPECT_THAT(log, HasSubstr("ERROR: Checkpoint maintenance failed, rescheduling task for a "
                               "later time. (-5)"));
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), "<missing>");
}

TEST_F(LoopTest, JobDurationEndsWithOutputFileUnderTamoFormat) {
    vm.job_duration = 3600;
    vm.enable_tamo_dataformat = true;
    run();
    EXPECT_EQ(runtime.ending, "finish 0");
    // The limit has to be exceeded, not just reached: the pass that sees 3600 goes on, and the one
    // that sees 3601 ends the task.
    EXPECT_EQ(ctx.elapsed_time, 3601);
    EXPECT_EQ(ctx.fraction_done, 1);
    EXPECT_EQ(runtime.status_reports.back().fraction_done, 1);
    EXPECT_EQ(vm.count("cleanup"), 1);
    EXPECT_EQ(file_text("output"), "Work Unit completed!\n");
}

TEST_F(LoopTest, NoCheckpointIsTakenPastTheJobDuration) {
    vm.job_duration = 10;
    vm.minimum_checkpoint_interval = 1;
    runtime.checkpoint_allowed = true;
    run();
    EXPECT_EQ(runtime.ending, "finish 0");
    ASSERT_FALSE(vm.snapshots.empty());
    // With an interval of 1 a checkpoint is due at each second. The one at 10 is still taken since
    // the duration is not exceeded yet; at 11 the pass ends the task before it gets to a
    // checkpoint.
    EXPECT_EQ(vm.snapshots.back(), 10);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 10);
}

TEST_F(LoopTest, JobDurationWithoutTamoFormatWritesNoOutput) {
    vm.job_duration = 10;
    run();
    EXPECT_EQ(runtime.ending, "finish 0");
    EXPECT_EQ(file_text("output"), "<missing>");
}

TEST_F(LoopTest, OutputThatCannotBeCreatedIsSkipped) {
    vm.job_duration = 10;
    vm.enable_tamo_dataformat = true;
    // A directory in the place of the file makes opening it for writing fail. The task must still
    // finish as completed.
    ASSERT_EQ(mkdir("output", 0755), 0);
    run();
    EXPECT_EQ(runtime.ending, "finish 0");
}

struct PaceCase {
    double pass_seconds;
    double elapsed_growth;
    double slept;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << "pass of " << c.pass_seconds << " s"; }

class PaceTest : public LoopTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(PaceTest, PassLengthCountsAsElapsedTimeUpToAMinute) {
    // The poll makes the clock jump, which stands for a pass that takes that long. One full pass
    // is measured: pass 2 polls too, but ends by the abort before its time is counted or any
    // sleep.
    vm.on_poll = [this] { clock.t += GetParam().pass_seconds; };
    abort_at(2);
    run();
    EXPECT_EQ(ctx.elapsed_time, GetParam().elapsed_growth);
    EXPECT_DOUBLE_EQ(clock.slept, GetParam().slept);
}

// A pass of 0.25 s is filled up to one second by sleeping 0.75 s. One of 3 s or 60 s counts in
// full without a sleep. One of 90 s is over the minute, as after the host itself slept, so it
// counts as one second and is followed by a normal sleep.
INSTANTIATE_TEST_SUITE_P(Cases, PaceTest,
                         ::testing::Values(PaceCase{0, 1, 1}, PaceCase{0.25, 1, 0.75},
                                           PaceCase{3, 3, 0}, PaceCase{60, 60, 0},
                                           PaceCase{90, 1, 1}));

TEST_F(LoopTest, LogIsCycledEveryPassAlsoWhileSuspended) {
    // Passes 11 to 20 are suspended, and their calls are needed to reach 29.
    abort_at(30, [this](int pass) { runtime.client.suspended = pass > 10 && pass <= 20; });
    run();
    // The pass that ends the task does not get as far.
    EXPECT_EQ(runtime.logs_cycled, 29);
}

TEST_F(LoopTest, SuspendedTaskPausesOnceAndItsTimeStandsStill) {
    vm.job_duration = 100000;  // progress from elapsed time
    abort_at(400, [this](int pass) { runtime.client.suspended = pass > 100 && pass <= 300; });
    run();
    EXPECT_EQ(vm.count("pause"), 1);
    EXPECT_EQ(vm.count("resume"), 1);
    EXPECT_EQ(ctx.elapsed_time, 199);  // passes 1-100 and 301-399
    // No status is reported while suspended, so the number of reports equals the seconds counted.
    EXPECT_EQ(runtime.status_reports.size(), 199u);
}

class StatusReportTest : public LoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StatusReportTest, StatusReportAt6000SecondsWithNetworkLinesUnderATransferLimit) {
    bool transfer_limit = GetParam();
    prefs.daily_xfer_limit_mb = transfer_limit ? 100 : 0;
    ctx.current_cpu_time = 12;
    abort_at(6100, [this](int pass) {
        // Pass 6001 is the first to see 6000 seconds. The count is still 0 just before it, which
        // pins the report to that pass, and the final count of 1 shows that it does not come again
        // in the remaining passes.
        if (pass == 6001) {
            EXPECT_EQ(vm.count("dump_hypervisor_status_reports"), 0);
        }
    });
    run();
    EXPECT_EQ(vm.count("dump_hypervisor_status_reports"), 1);
    EXPECT_THAT(log, HasSubstr("Status Report: Elapsed Time: '6000.000000'"));
    EXPECT_THAT(log, HasSubstr("Status Report: CPU Time: '12.000000'"));
    EXPECT_THAT(log, Not(HasSubstr("Status Report: Job Duration")));
    EXPECT_EQ(log.find("Status Report: Network Bytes Sent (Total): '0.000000'") !=
                  std::string::npos,
              transfer_limit);
    EXPECT_EQ(log.find("Status Report: Network Bytes Received (Total)") != std::string::npos,
              transfer_limit);
}

INSTANTIATE_TEST_SUITE_P(TransferLimit, StatusReportTest, ::testing::Bool());

// Lines that say how far the task is: every ten minutes of running (suspended time does not
// count) and at each checkpoint, counted from where the run started.
TEST_F(LoopTest, ProgressIsLoggedEveryTenMinutesAndAtEachCheckpoint) {
    // Elapsed time starts at 100, so the first progress line comes at 700 (00:11:40, 700 / 4000 =
    // 17.50%). The checkpoint falls at 100 + 1000 + 50 = 1150 (00:19:10) and restarts the ten
    // minutes: the next line comes at 1750 (00:29:10), not at 1300.
    ctx.elapsed_time = 100;  // from an earlier run
    vm.job_duration = 4000;
    vm.minimum_checkpoint_interval = 1000;
    ctx.checkpoint_offset = 50;
    vm.cpu_time = 50;
    runtime.checkpoint_allowed = true;
    // The 100 suspended passes lie between the checkpoint and the last progress line. If they
    // counted, that line would show 1650 seconds instead of 1750.
    abort_at(1900, [this](int pass) { runtime.client.suspended = pass > 1300 && pass <= 1400; });
    run();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Progress: ") != std::string::npos ||
            line.find("Checkpoint taken: ") != std::string::npos) {
            // Cuts off the line's prefix, which ends in "): " and isn't part of what is compared.
            lines.push_back(line.substr(line.find("): ") + 3));
        }
    }
    EXPECT_THAT(lines,
                ElementsAre("Progress: elapsed 00:11:40, CPU time 00:00:50, 17.50% done, "
                            "machine running",
                            "Checkpoint taken: elapsed 00:19:10, CPU time 00:00:50, 28.75% done, "
                            "machine running",
                            "Progress: elapsed 00:29:10, CPU time 00:00:50, 43.75% done, "
                            "machine running"));
}

TEST_F(LoopTest, RestartedTaskPastItsReportTimeReportsAtOnce) {
    // Past the 6000 seconds at which a report is due, so the first pass writes it, and only once,
    // not for the time missed.
    ctx.elapsed_time = 7000;
    vm.job_duration = 20000;
    abort_at(2);
    run();
    EXPECT_EQ(vm.count("dump_hypervisor_status_reports"), 1);
    EXPECT_THAT(log, HasSubstr("Status Report: Job Duration: '20000.000000'"));
}

TEST_F(LoopTest, CheckpointIntervalIsTheLargerOneAndTheOffsetDelaysOnlyTheFirst) {
    checkpoint_period = 60;
    vm.minimum_checkpoint_interval = 600;
    ctx.checkpoint_offset = 100;
    ctx.elapsed_time = 1000;  // as the checkpoint of an earlier run left it
    runtime.checkpoint_allowed = true;
    abort_at(2600);
    run();
    EXPECT_THAT(log, HasSubstr("Setting checkpoint interval to 600 seconds. (Higher value of "
                               "(Preference: 60 seconds) or (Vbox_job.xml: 600 seconds))"));
    // The first is due at 1000 + 600 + 100 = 1700, and the offset is not added again: 2300, 2900
    // and 3500 follow 600 apart. The abort in pass 2600 comes at 3599 seconds, before the one due
    // at 4100.
    EXPECT_THAT(vm.snapshots, ElementsAre(1700, 2300, 2900, 3500));
    EXPECT_EQ(runtime.checkpoints_completed, 4);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 3500);
}

TEST_F(LoopTest, PreferenceIntervalWinsWhenLarger) {
    checkpoint_period = 900;
    vm.minimum_checkpoint_interval = 600;
    abort_at(1000, [this](int pass) { runtime.checkpoint_allowed = pass > 1; });
    run();
    // The smaller interval of 600 would have given a snapshot at 600. Pass 1000 ends the run at
    // 999 seconds, before a second one at 1800.
    EXPECT_THAT(vm.snapshots, ElementsAre(900));
}

TEST_F(LoopTest, NoCheckpointUntilTheClientAllowsOne) {
    vm.minimum_checkpoint_interval = 60;
    abort_at(300, [this](int pass) { runtime.checkpoint_allowed = pass >= 200; });
    run();
    // A checkpoint was due from 60 seconds on but waits for permission in pass 200, at 199
    // seconds. The next interval counts from when it was really taken, 199 + 60 = 259, not from
    // when it was due.
    EXPECT_THAT(vm.snapshots, ElementsAre(199, 259));
}

TEST_F(LoopTest, CheckpointCpuTimeIsReportedAfterTheCheckpoint) {
    vm.minimum_checkpoint_interval = 15;
    vm.cpu_time = 40;
    // The machine's own CPU time covers this run alone, so the total is 100 + 40 = 140.
    ctx.current_cpu_time = 100;  // from earlier runs
    abort_at(20, [this](int pass) { runtime.checkpoint_allowed = pass > 1; });
    run();
    EXPECT_THAT(vm.snapshots, ElementsAre(15));
    // Pass 10 reads the CPU time; pass 16 reports the checkpoint's.
    EXPECT_EQ(runtime.status_reports[9].cpu_time, 140);
    // Reports are one per pass, so index 14 is pass 15, before the checkpoint that pass 16 takes
    // at 15 seconds, and still shows the 100 carried over from earlier runs. Index 16 is pass 17,
    // the one after the checkpoint.
    EXPECT_EQ(runtime.status_reports[14].checkpoint_cpu_time, 100);
    EXPECT_EQ(runtime.status_reports[16].checkpoint_cpu_time, 140);
}

TEST_F(LoopTest, NetworkReadEvery600PassesAndRefusedReportRetriedNextPass) {
    prefs.daily_xfer_limit_mb = 100;
    vm.enable_network = true;
    vm.bytes_sent_total = 1000;
    vm.bytes_received_total = 2000;
    vm.vm_pid = 4321;
    abort_at(1300, [this](int pass) {
        // Refuses whatever is reported in pass 601, which is when the totals read in pass 600 are
        // first sent. The loop must keep them pending instead of counting them as delivered.
        runtime.report_result = pass == 601 ? -103 : 0;
        // Without a new total the reading in pass 1200 would match the stored one and send
        // nothing, and the third report would be absent.
        if (pass == 1000) vm.bytes_sent_total = 1500;
    });
    run();
    EXPECT_EQ(vm.count("get_vm_network_bytes_sent"), 2);
    EXPECT_EQ(vm.count("get_vm_network_bytes_received"), 2);
    // Read at the end of passes 600 and 1200; sent by the next status message, refused at
    // 601 and taken at 602, then at 1201.
    ASSERT_EQ(runtime.aux_reports.size(), 3u);
    EXPECT_EQ(runtime.aux_reports[1].other_pid, 4321);
    EXPECT_EQ(runtime.aux_reports[1].bytes_sent, 1000);
    EXPECT_EQ(runtime.aux_reports[1].bytes_received, 2000);
    EXPECT_EQ(runtime.aux_reports[2].bytes_sent, 1500);
    // In place of the ordinary status message, never beside it.
    EXPECT_EQ(runtime.status_reports.size() + runtime.aux_reports.size(), 1299u);
}

TEST_F(LoopTest, NetworkTotalsReachAClientThatTakesOneStatusMessageAPass) {
    prefs.daily_xfer_limit_mb = 100;
    vm.enable_network = true;
    vm.bytes_sent_total = 1000;
    vm.bytes_received_total = 2000;
    runtime.status_channel = true;
    // The client empties the channel before each pass, which leaves room for one message. If a
    // pass sent the ordinary status first and the totals after it, the totals would be refused
    // each time and never arrive.
    abort_at(1300, [this](int) { runtime.client_reads_status(); });
    run();
    // The reading in pass 1200 finds the same totals, so nothing further is sent.
    ASSERT_EQ(runtime.accepted_aux_reports.size(), 1u);
    EXPECT_EQ(runtime.accepted_aux_reports[0].bytes_sent, 1000);
    EXPECT_EQ(runtime.accepted_aux_reports[0].bytes_received, 2000);
}

TEST_F(LoopTest, UnchangedOrUnreadableTotalsSendNoNetworkReport) {
    prefs.daily_xfer_limit_mb = 100;
    vm.enable_network = true;
    vm.network_read_result = -1;
    abort_at(1300, [this](int pass) {
        // The reading in pass 600 fails and the one in pass 1200 succeeds. Both are tried, but
        // neither yields a total that differs from the stored 0.
        if (pass > 700) vm.network_read_result = 0;  // totals still 0, as stored
    });
    run();
    EXPECT_EQ(vm.count("get_vm_network_bytes_sent"), 2);
    EXPECT_TRUE(runtime.aux_reports.empty());
}

TEST_F(LoopTest, NoNetworkReadingWithoutTransferLimit) {
    vm.enable_network = true;
    vm.bytes_sent_total = 1000;
    // Long enough to pass 600, where a reading would be made if a transfer limit were set.
    abort_at(700);
    run();
    EXPECT_EQ(vm.count("get_vm_network_bytes_sent"), 0);
}

TEST_F(LoopTest, FirstPassAppliesThePreferencesAndLaterChangesAgain) {
    prefs.cpu_usage_limit = 50;
    prefs.max_bytes_sec_down = 20480;
    abort_at(10, [this](int pass) {
        if (pass == 5) {
            prefs.cpu_usage_limit = 25;
            runtime.client.reread_app_info = true;
        }
    });
    run();
    EXPECT_EQ(runtime.client.reread_app_info, false);
    EXPECT_THAT(vm.cpu_caps, ElementsAre(50, 25));
    // The limit is given in bytes and passed on in kilobytes, 20480 / 1024 = 20. It appears twice
    // because a reread applies all the preferences again, not just the CPU limit that changed.
    EXPECT_THAT(vm.network_limits, ElementsAre(20, 20));
    EXPECT_EQ(init_data.global_preferences.cpu_usage_limit, 25);
    EXPECT_EQ(std::count(runtime.calls.begin(), runtime.calls.end(), "parse_init_data_file"), 2);
    EXPECT_THAT(log, HasSubstr("Preference change detected"));
}

TEST_F(LoopTest, NetworkSuspensionSwitchesTheCable) {
    vm.enable_network = true;
    // The cable goes off in pass 5 and back on in pass 12. The counts of one show that the loop
    // acts on the difference from vm.network_suspended, which the fake updates, and not on the
    // request in each pass.
    abort_at(20, [this](int pass) { runtime.client.network_suspended = pass >= 5 && pass < 12; });
    run();
    EXPECT_EQ(vm.count("set_network_access false"), 1);
    EXPECT_EQ(vm.count("set_network_access true"), 1);
    EXPECT_FALSE(vm.network_suspended);
}

TEST_F(LoopTest, NetworkSwitchedAlsoWhileSuspended) {
    vm.enable_network = true;
    runtime.client.suspended = true;
    runtime.client.network_suspended = true;
    abort_at(3);
    run();
    // Two passes run before the abort, both with the task suspended and the network switched off
    // by request. The first does the switching.
    EXPECT_EQ(vm.count("set_network_access false"), 1);
}

TEST_F(LoopTest, TriggersAndCpuTimeEveryTenthPass) {
    vm.trickle_trigger_files = {"t1"};
    write_shared("t1", "hello");
    vm.cpu_time = 5;
    ctx.current_cpu_time = 20;
    abort_at(15, [this](int pass) {
        if (pass == 10) {
            // Checked just before pass 10, so nine passes have left the waiting trigger file
            // alone. A run of 15 passes reaches one tenth pass, hence one trickle and one CPU time
            // reading.
            EXPECT_TRUE(runtime.trickles.empty());
        }
    });
    run();
    ASSERT_EQ(runtime.trickles.size(), 1u);
    EXPECT_EQ(vm.count("get_vm_cpu_time"), 1);
    // The machine's 5 seconds are added to the 20 the task came with.
    EXPECT_EQ(ctx.current_cpu_time, 25);
}

TEST_F(LoopTest, UnreadableProgressFileReportsAliveness) {
    vm.fraction_done_filename = "progress";
    abort_at(3, [this](int pass) {
        if (pass == 2) write_shared("progress", "0.4\n");
    });
    run();
    ASSERT_EQ(runtime.status_reports.size(), 2u);
    // Pass 1 finds no progress file and reports 0.001 instead of 0, so the client sees that the
    // task has begun. Pass 2 reads 0.4 from the file.
    EXPECT_DOUBLE_EQ(runtime.status_reports[0].fraction_done, 0.001);
    EXPECT_DOUBLE_EQ(runtime.status_reports[1].fraction_done, 0.4);
}

// A pass looks at the guest's files only when "shared" may have changed; every change the
// guest makes between two passes is still seen by the second, however many quiet passes
// came before it (15: the watch, not its look every tenth answer, must see it).
struct GuestChangeCase {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* progress_name;  // the job's progress file
    // Both 0 means never suspended, since passes are numbered from 1.
    int suspended_from, suspended_to;  // passes the client keeps the task suspended
    // Changes "shared" before pass 15; the test then expects what the case says.
    void (*change)(FAKE_VM& vm, const ScratchDir& slot);
    int ends_at;       // the pass that ends the task (by its trigger), 0: the abort at 30
    double progress;   // the progress the first status report after the change shows
};

void PrintTo(const GuestChangeCase& c, std::ostream* os) { *os << c.name; }

class GuestChangeTest : public LoopTest, public ::testing::WithParamInterface<GuestChangeCase> {};

TEST_P(GuestChangeTest, IsSeenByThePassAfterIt) {
    const GuestChangeCase& c = GetParam();
    vm.fraction_done_filename = c.progress_name;
    // The subdirectory exists from the start in all cases, so that a change inside it is a change
    // of a file and not of the directory tree in "shared".
    ASSERT_EQ(mkdir(shared_file_path("sub").c_str(), 0755), 0);
    write_shared(c.progress_name, "0.25\n");
    size_t reports_before = 0;
    abort_at(30, [&](int pass) {
        runtime.client.suspended = pass >= c.suspended_from && pass <= c.suspended_to;
        if (pass == 15) {
            // Counting the reports finds the first one after the change even when the task is
            // suspended. In the case suspended in passes 12 to 18 there are 11 reports by now, and
            // index 11 is the one of pass 19.
            reports_before = runtime.status_reports.size();
            c.change(vm, slot);
        }
    });
    run();
    EXPECT_EQ(passes, c.ends_at ? c.ends_at : 30);
    // A case that ends the task in pass 15 sends no status after the change, so there is no
    // progress to compare.
    if (c.ends_at) return;
    ASSERT_GT(runtime.status_reports.size(), reports_before);
    EXPECT_DOUBLE_EQ(runtime.status_reports[reports_before - 1].fraction_done, 0.25);
    EXPECT_DOUBLE_EQ(runtime.status_reports[reports_before].fraction_done, c.progress);
}

// The job's progress file ("progress" or "sub/progress") rewritten in place to 0.75: same
// size, same inode.
void rewrite_progress(FAKE_VM& vm, const ScratchDir&) {
    // "r+" neither truncates nor replaces the file. As "0.25\n" and "0.75\n" are both five bytes,
    // neither the size nor the directory entry gives the change away.
    std::FILE* f = std::fopen(shared_file_path(vm.fraction_done_filename).c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("0.75\n", f);
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Loop, GuestChangeTest,
    ::testing::Values(
        GuestChangeCase{"ProgressRewrittenInPlace", "progress", 0, 0, rewrite_progress, 0, 0.75},
        GuestChangeCase{"ProgressReplacedByRename", "progress", 0, 0,
                        [](FAKE_VM&, const ScratchDir& slot) {
                            slot.write(shared_file_path("new"), "0.5\n");
                            ASSERT_EQ(rename(shared_file_path("new").c_str(),
                                             shared_file_path("progress").c_str()),
                                      0);
                        },
                        0, 0.5},
        GuestChangeCase{"ProgressInASubdirectory", "sub/progress", 0, 0, rewrite_progress, 0, 0.75},
        GuestChangeCase{"ProgressChangedWhileSuspended", "progress", 12, 18, rewrite_progress, 0, 0.75},
        GuestChangeCase{"SharedReplacedByAnotherDirectory", "progress", 0, 0,
                        [](FAKE_VM&, const ScratchDir& slot) {
                            // The old directory lives on under another name with 0.25 in its
                            // progress file. A watch tied to that directory and not to the path
                            // would keep reporting the old value.
                            ASSERT_EQ(rename(SHARED_DIRECTORY, "old_shared"), 0);
                            ASSERT_EQ(mkdir(SHARED_DIRECTORY, 0755), 0);
                            slot.write(shared_file_path("progress"), "0.5\n");
                        },
                        0, 0.5},
        GuestChangeCase{"CompletionFileCreated", "progress", 0, 0,
                        [](FAKE_VM& vm, const ScratchDir& slot) {
                            vm.completion_trigger_file = "done";
                            slot.write(shared_file_path("done"), "0\n0\n");
                        },
                        15, 0},
        GuestChangeCase{"TemporaryExitFileCreated", "progress", 0, 0,
                        [](FAKE_VM& vm, const ScratchDir& slot) {
                            vm.temporary_exit_trigger_file = "later";
                            slot.write(shared_file_path("later"), "600\n0\n");
                        },
                        15, 0},
        GuestChangeCase{"CompletionFileInASubdirectory", "progress", 0, 0,
                        [](FAKE_VM& vm, const ScratchDir& slot) {
                            vm.completion_trigger_file = "sub/done";
                            slot.write(shared_file_path("sub/done"), "0\n0\n");
                        },
                        15, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopTest, PeriodicTrickleWhenTheOptionIsSet) {
    // This is not part of `ctx`, so a fresh context doesn't reset it. It is set to 0 to have the
    // period counted from the start of this run.
    last_trickle_report_time = 0;
    ctx.trickle_period = 100;
    abort_at(260);
    run();
    ASSERT_EQ(runtime.trickles.size(), 2u);
    // The reports come at 100 and 200 seconds; the run ends at 259. The value is 100 although the
    // fake machine's CPU time stays 0, so it does not come from the machine.
    EXPECT_EQ(runtime.trickles[0].text, "<cpu_time>100.000000</cpu_time>");
}

TEST_F(LoopTest, GraphicsStatusWrittenEveryPassWhenEnabled) {
    vm.enable_graphics_support = true;
    abort_at(4);
    run();
    // The pass that ends the task is counted too: the status is written before the abort is acted
    // on, unlike the cycling of the logs.
    EXPECT_EQ(runtime.graphics_status_writes, 4);
}

}  // namespace

namespace {

// When the loop asks VirtualBox for the machine's state: each case plays notices, client
// requests and machine states pass by pass and names the passes (before the abort at pass
// 200) that run the state query.
struct StateQueryCase {
    // Forms part of the test's name, with the same limits as in GuestChangeCase.
    const char* name;
    bool notices_available;
    double interval;  // --state_query_interval; -1: the default
    VM_STATE state_before = VM_STATE::running;
    // Before pass `pass`: what the controller tells, the client asks, the machine shows.
    std::function<void(int pass, FAKE_VM&, RECORDING_RUNTIME&)> play;
    std::vector<int> query_passes;
    int no_notice_lines = 0;  // times the log says that no notice comes
};

void PrintTo(const StateQueryCase& c, std::ostream* os) { *os << c.name; }

std::vector<int> passes_from(int first, int last) {
    std::vector<int> passes;
    for (int p = first; p <= last; ++p) passes.push_back(p);
    return passes;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// After a query, a quiet machine is asked again 60 passes later by default, so any extra query
// moves the later ones. A state line before pass 30 gives 30 and 31, then 31 + 60 = 91. A pause in
// pass 20 and a resume in pass 40 give 21 and 41, then 101 and 161.
const StateQueryCase STATE_QUERY_CASES[] = {
    {"QuietMachineIsAskedOnceAMinute", true, -1, VM_STATE::running, nullptr,
     {1, 61, 121, 181}},
    {"ShortIntervalOption", true, 15, VM_STATE::running, nullptr,
     {1, 16, 31, 46, 61, 76, 91, 106, 121, 136, 151, 166, 181, 196}},
    {"StateLineAsksThatPassAndTheNext", true, -1, VM_STATE::running,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME&) {
         if (pass == 30 || pass == 150) vm.notices.state_line = true;
     },
     {1, 30, 31, 91, 150, 151}},
    {"EndedVmProcessAsksEveryPass", true, -1, VM_STATE::running,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME&) {
         // A process end stays in the fake's notices, while a state line is cleared once told.
         // That is why this case queries every pass from 30 on and the state line case just two.
         if (pass == 30) vm.notices.process_ended = true;
     },
     joined({1}, passes_from(30, 199))},
    {"PauseAndResumeAreFollowedByAQuery", true, -1, VM_STATE::running,
     [](int pass, FAKE_VM&, RECORDING_RUNTIME& runtime) {
         runtime.client.suspended = pass >= 20 && pass < 40;
     },
     {1, 21, 41, 101, 161}},
    {"SnapshotIsFollowedByAQuery", true, -1, VM_STATE::running,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME& runtime) {
         vm.disable_automatic_checkpoints = true;
         runtime.checkpoint_allowed = pass == 50;
     },
     {1, 51, 111, 171}},
    {"StartingMachineIsAskedUntilItRuns", true, -1, VM_STATE::starting,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME&) {
         // The state changes inside the poll, so the loop learns of it only by asking. Were a pass
         // skipped while the machine is starting, the query list would show the gap.
         vm.on_poll = [&vm, pass] { vm.vm_state = pass < 5 ? VM_STATE::starting : VM_STATE::running; };
     },
     {1, 2, 3, 4, 5, 65, 125, 185}},
    {"RestoringMachineIsAskedUntilItRuns", true, -1, VM_STATE::restoring,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME&) {
         vm.on_poll = [&vm, pass] { vm.vm_state = pass < 3 ? VM_STATE::restoring : VM_STATE::running; };
     },
     {1, 2, 3, 63, 123, 183}},
    {"SavingMachineIsAskedEveryPass", true, -1, VM_STATE::running,
     [](int pass, FAKE_VM& vm, RECORDING_RUNTIME&) {
         if (pass == 100) vm.notices.state_line = true;
         vm.on_poll = [&vm, pass] {
             // The state line brings on the query in pass 100, which finds the machine saving and
             // keeps the loop asking. Pass 110 finds it running, and the quiet interval starts
             // over: 110 + 60 = 170.
             vm.vm_state = pass >= 100 && pass < 110 ? VM_STATE::saving : VM_STATE::running;
         };
     },
     joined({1, 61}, joined(passes_from(100, 110), {170}))},
    {"WithoutNoticesEveryPassIsAskedAndTheLogSaysSoOnce", false, -1, VM_STATE::running,
     nullptr, passes_from(1, 199), 1},
    {"IntervalZeroAsksEveryPass", true, 0, VM_STATE::running, nullptr, passes_from(1, 199)},
};

class StateQueryTest : public LoopTest, public ::testing::WithParamInterface<StateQueryCase> {};

TEST_P(StateQueryTest, AskedOnlyWhenTheMachineMayHaveChanged) {
    const StateQueryCase& c = GetParam();
    vm.vm_state = c.state_before;
    vm.notices.available = c.notices_available;
    vm.notices.missing = "no VM process id";
    ctx.state_query_interval = c.interval;
    std::vector<int> queried;
    abort_at(200, [&](int pass) {
        // Removes the wrapper of the pass before. Otherwise, in a pass where `play` sets no
        // callback, `also` would hold that old wrapper and earlier pass numbers would be recorded
        // again.
        vm.on_poll = nullptr;
        if (c.play) c.play(pass, vm, runtime);
        // The copy must be made before on_poll is replaced below: a wrapper that called vm.on_poll
        // itself would call itself without end.
        auto also = vm.on_poll;
        vm.on_poll = [&queried, pass, also] {
            queried.push_back(pass);
            if (also) also();
        };
    });
    run();
    // Pass 200 belongs to the abort, and whether it queries the state is not what the cases
    // describe.
    queried.erase(std::remove(queried.begin(), queried.end(), 200), queried.end());
    EXPECT_EQ(queried, c.query_passes);
    size_t lines = 0;
    const std::string no_notice = "VirtualBox gives no notice of this machine's changes (no VM process "
                            "id): its state is asked for on every pass.";
    // Moves on one character after each hit, so that repeated messages are counted and not just
    // the first found. The message must contain the reason set in vm.notices.missing.
    for (size_t at = log.find(no_notice); at != std::string::npos; at = log.find(no_notice, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(c.no_notice_lines)) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, StateQueryTest, ::testing::ValuesIn(STATE_QUERY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
