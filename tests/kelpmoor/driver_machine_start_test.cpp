/*
 * Drives driver_machine_start against a fake VM, runtime and clock and checks which step it
 * returns, what it logs, what it writes to disk and in which order it acts. Each test first sets
 * the outcome of run and a poll hook on the fake VM, then calls the function once or twice. The
 * fakes append each action as text to one shared event list, so both presence and order are
 * checked by comparing strings. Three tables cover failed runs, failed waits and machines that
 * stop right after coming online; single tests cover the successful start, deadlines and
 * precedence between causes.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_start_fakes.h"
#include "error_numbers.h"
#include "filesys.h"
#include "vboxcheckpoint.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Fixture shared by the tests here. It gives the context and the fake VM recognisable numbers and
// adds helpers for searching the event list and reading back the checkpoint.
class MachineStartTest : public DriverTest {
protected:
    // The values differ from each other so that an event such as "report_app_status_aux(56, 56,
    // 0.25, 4321, 0, 0)" shows where its arguments came from: CPU time, fraction done and VM pid.
    // A test that needs another value overrides it before calling the driver.
    void SetUp() override {
        DriverTest::SetUp();
        ctx.elapsed_time = 1234;
        ctx.current_cpu_time = 56;
        ctx.fraction_done = 0.25;
        vm.vm_pid = 4321;
        start_time = clock.time;
    }

    // The machine comes online at the first poll.
    void machine_comes_online() {
        // The hook's bool is the argument of poll, true for the poll that logs the state. It is
        // ignored here, so the machine also stays running in the poll that follows the wait.
        vm.on_poll = [](FAKE_VM& m, bool) { m.vm_state = VM_STATE::running; };
    }

    bool checkpoint_written() const { return nuvix_file_exists(CHECKPOINT_FILENAME); }
    // Parses the file that the driver wrote, so the values checked have gone through the disk and
    // not just through memory. A failed parse marks the test as failed but still returns the
    // object, and later comparisons then run on whatever it holds.
    VBOX_CHECKPOINT written_checkpoint() const {
        VBOX_CHECKPOINT back;
        EXPECT_EQ(back.parse(), 0);
        return back;
    }
    // The whole text must match, arguments included: "poll(false)" does not find "poll(true)", and
    // "deregister_vm(true)" does not find "deregister_vm(false)".
    bool happened(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // Position of the first such event, or -1.
    int position(const std::string& event) const {
        // Since a missing event gives -1, an order check of the form "a before b" passes wrongly
        // when a is missing. Callers therefore assert first that the earlier event exists.
        auto it = std::find(events.begin(), events.end(), event);
        return it == events.end() ? -1 : static_cast<int>(it - events.begin());
    }

    // Fake clock reading at the end of SetUp; tests measure the length of the wait from it.
    double start_time = 0;
};

// One row of the table of run's results.
struct RUN_CASE {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only characters that GoogleTest accepts there.
    const char* name;
    int run_result;
    bool temporary;            // temporary exit (86400, reason, false); else finish
    int finish_status;
    // Read only when temporary is true, so rows that finish leave it null; finish_status is
    // likewise read only for rows that finish.
    const char* reason;
    // Searched for with a newline put in front, so the text must start at the beginning of a log
    // line, leading spaces included. With null, the log must not contain "NOTE" at all.
    const char* note;          // a line of the note logged, or null for none
    bool cleanup;              // the machine is removed before the finish
    bool dump;                 // full log dump before the finish
    bool checkpoint_updated;
    bool register_only = false;  // the run was asked only to register the machine
};

// Codes above the int range are written as unsigned hex and cast, which makes them negative:
// 0x80004005 becomes -2147467259. In this table the rows that finish update the checkpoint and the
// temporary ones leave it unwritten, so a retry does not record progress from a start that failed.
const RUN_CASE RUN_CASES[] = {
    {"ServiceCrashDuringRestore", static_cast<int>(0x800706BAu), false, ERR_EXEC, nullptr,
     "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
     "critical\n    operation and this job cannot be recovered.\n",
     false, false, true},
    {"SessionLocked", static_cast<int>(0x80BB0007u), true, 0,
     "VM environment needed to be cleaned up.", "   NOTE: VM session lock error encountered.\n",
     false, false, false},
    {"AlreadyRunning", ERR_NOT_EXITED, true, 0, "VM environment needed to be cleaned up.",
     "   NOTE: VM was already running.\n", false, false, false},
    {"NoHardwareAccelerationFor64Bit", ERR_INVALID_PARAM, true, 0,
     "Please upgrade NUVIX to the latest version.", nullptr, false, false, false},
    {"RetryLater", -1000, true, 0, "VM environment needed to be cleaned up.",
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     false, false, false},
    // What a register-only run made is what it was asked for: it stays.
    {"RegisterOnly", ERR_FOPEN, false, ERR_FOPEN, nullptr, nullptr, false, true, true, true},
    // The same code from a run that was to start the machine is a failure like any other.
    {"FopenWithoutRegisterOnly", ERR_FOPEN, false, ERR_FOPEN, nullptr, nullptr, true, true,
     true},
    {"OtherFailure", static_cast<int>(0x80004005u), false, static_cast<int>(0x80004005u),
     nullptr, nullptr, true, true, true},
    {"CreationFailure", ERR_EXEC, false, ERR_EXEC, nullptr, nullptr, true, true, true},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const RUN_CASE& c, std::ostream* os) { *os << c.name; }

class RunResultTest : public MachineStartTest,
                      public ::testing::WithParamInterface<RUN_CASE> {};

// Injects the row's run result and checks the single ending, the order of the steps before it, the
// checkpoint and the log. It runs once for each row of RUN_CASES.
TEST_P(RunResultTest, EndsAsTheTableSays) {
    const RUN_CASE& c = GetParam();
    vm.run_result = c.run_result;
    vm.register_only = c.register_only;

    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);

    // An assertion that stops the test, because endings[0] is read below and would be out of
    // bounds on an empty list.
    ASSERT_EQ(runtime.endings.size(), 1u);
    if (c.temporary) {
        EXPECT_THAT(runtime.endings[0], TemporaryExit(86400, c.reason, false));
        // The client learns the VM's process first, then the process pauses 5 s and leaves.
        int report = position("report_app_status_aux(56, 56, 0.25, 4321, 0, 0)");
        int pause = position("sleep(5)");
        // Without this check a missing report would have position -1, and the pause would still
        // count as coming after it.
        ASSERT_GE(report, 0);
        ASSERT_GT(pause, report);
        EXPECT_GT(position("temporary_exit(86400)"), pause);
    } else {
        EXPECT_THAT(runtime.endings[0], Finished(c.finish_status));
        EXPECT_FALSE(happened("sleep(5)"));
    }
    EXPECT_EQ(happened("cleanup"), c.cleanup);
    // No row may take the machine's media along with its registration. The row with
    // ERR_INVALID_PARAM does deregister, but with false, which
    // RefusedMachineIsRemovedKeepingItsMediaBeforeTheRetry checks.
    EXPECT_FALSE(happened("deregister_vm(true)"));
    EXPECT_EQ(happened("dump_hypervisor_logs(true)"), c.dump);
    if (c.cleanup) {
        // The dump comes after the removal. A missing dump would have position -1 and fail here
        // too, so a row with cleanup set must also have dump set.
        EXPECT_LT(position("cleanup"), position("dump_hypervisor_logs(true)"));
    }
    EXPECT_EQ(checkpoint_written(), c.checkpoint_updated);
    if (c.checkpoint_updated) {
        EXPECT_EQ(written_checkpoint().elapsed_time, 1234);
        EXPECT_EQ(written_checkpoint().cpu_time, 56);
    }
    if (c.note) {
        EXPECT_THAT(log(), HasSubstr(std::string("\n") + c.note));
    } else {
        EXPECT_THAT(log(), Not(HasSubstr("NOTE")));
    }
    // Nothing of the start after run happens.
    EXPECT_FALSE(happened("poll(false)"));
    EXPECT_THAT(log(), Not(HasSubstr("Reporting VM Process ID")));
}

// The generator turns the row's name into the suffix, giving names such as
// MachineStart/RunResultTest.EndsAsTheTableSays/SessionLocked in place of a bare index.
INSTANTIATE_TEST_SUITE_P(MachineStart, RunResultTest, ::testing::ValuesIn(RUN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The table already checks how a register-only run ends; this one looks at the log sentence, which
// names the machine and both media files, and at the ports stored in the checkpoint although the
// machine was never started.
TEST_F(MachineStartTest, RegisterOnlySaysWhatItLeftAndRecordsTheMachinesPorts) {
    vm.register_only = true;
    vm.run_result = ERR_FOPEN;
    vm.vm_master_name = "nuvix_0123456789abcdef";
    vm.image_filename = "vm_image.vdi";
    vm.floppy_image_filename = "vm_floppy_3.img";
    vm.pf_host_port = 50123;
    vm.rd_host_port = 50124;

    driver_machine_start(ctx);

    EXPECT_THAT(log(), HasSubstr("Register only: the VM 'nuvix_0123456789abcdef' is left "
                                 "registered in VirtualBox, not started, with its media "
                                 "'vm_image.vdi', 'vm_floppy_3.img' attached."));
    // A later run of the task forwards the ports the registered machine has.
    EXPECT_EQ(written_checkpoint().webapi_port, 50123);
    EXPECT_EQ(written_checkpoint().remote_desktop_port, 50124);
}

TEST_F(MachineStartTest, RefusedMachineIsRemovedKeepingItsMediaBeforeTheRetry) {
    vm.run_result = ERR_INVALID_PARAM;
    driver_machine_start(ctx);
    int removed = position("deregister_vm(false)");
    // Makes sure that the removal took place, since -1 would pass the order check below. A missing
    // temporary exit needs no such guard: its -1 is smaller than any valid position and fails the
    // comparison.
    ASSERT_GE(removed, 0);
    EXPECT_FALSE(happened("deregister_vm(true)"));
    EXPECT_LT(removed, position("temporary_exit(86400)"));
}

// VirtualBox did not answer in time (run gives -1000) while the client was aborting: the
// abort's ending, not a restart; a quit beside the abort keeps the restart.
TEST_F(MachineStartTest, RetryLaterDuringAnAbortEndsAsTheAbort) {
    // Both passes share one fixture, so the events and endings of the first pass are cleared
    // before the second. With abort alone the ending is Finished(194) after a cleanup; with abort
    // and quit together it is the temporary exit of the RetryLater row.
    for (bool quit_too : {false, true}) {
        SCOPED_TRACE(quit_too);
        events.clear();
        runtime.endings.clear();
        runtime.client_status.abort_request = true;
        runtime.client_status.quit_request = quit_too;
        vm.run_result = -1000;
        EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
        ASSERT_EQ(runtime.endings.size(), 1u);
        if (quit_too) {
            EXPECT_TRUE(happened("temporary_exit(86400)"));
            EXPECT_FALSE(happened("cleanup"));
        } else {
            EXPECT_THAT(runtime.endings[0], Finished(194));
            // The full list also proves what is absent: the abort path neither reports the VM
            // process nor pauses 5 seconds, as the temporary path would.
            EXPECT_THAT(events, ElementsAre("run(true)", "reset_vm_process_priority", "cleanup",
                                            "dump_hypervisor_logs(true)", "finish(194)"));
        }
    }
}

// With pid 0 there is no process to tell the client about, so the status report is dropped. The 5
// second pause before the temporary exit stays.
TEST_F(MachineStartTest, TemporaryPathWithoutVmProcessReportsNothing) {
    vm.vm_pid = 0;
    vm.run_result = static_cast<int>(0x80BB0007u);
    driver_machine_start(ctx);
    EXPECT_THAT(events, ElementsAre("run(true)", "sleep(5)", "temporary_exit(86400)"));
}

// The argument of run tells whether to restore. It follows from the CPU time in the context: 0
// gives run(false), a positive value gives run(true).
TEST_F(MachineStartTest, RestoresOnlyWhenTheCheckpointHoldsCpuTime) {
    machine_comes_online();
    ctx.current_cpu_time = 0;
    driver_machine_start(ctx);
    EXPECT_EQ(events.front(), "run(false)");

    events.clear();
    // Half a second is enough to ask for a restore, so the value must not be cut to whole seconds
    // before the comparison, which would turn it into 0. The list was cleared so that front() is
    // the run of this second call.
    ctx.current_cpu_time = 0.5;
    driver_machine_start(ctx);
    EXPECT_EQ(events.front(), "run(true)");
}

// When temporary_exit returns an error the process is still alive, so the driver carries on as if
// the run had succeeded: it reports the pid, polls, and returns go_on.
TEST_F(MachineStartTest, FailedTemporaryExitGoesOnWithTheStart) {
    vm.run_result = ERR_NOT_EXITED;
    runtime.temporary_exit_result = ERR_FOPEN;
    machine_comes_online();

    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::go_on);
    EXPECT_GT(position("poll(false)"), position("temporary_exit(86400)"));
    EXPECT_THAT(log(), HasSubstr("Reporting VM Process ID to NUVIX."));
}

TEST_F(MachineStartTest, OnlineMachineIsHandedOverToTheLoop) {
    machine_comes_online();
    vm.pf_host_port = 8080;
    vm.rd_host_port = 3390;

    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::go_on);

    EXPECT_THAT(runtime.endings, IsEmpty());
    // The exact sequence of a successful start. The pid is reported before the first poll, the
    // process priority is lowered once the wait is over, and poll(true) then logs the state before
    // the addresses are announced. The request to reread the application info comes last, after
    // both addresses are set. No sleep appears because the first poll already finds the machine
    // online.
    EXPECT_THAT(events,
                ElementsAre("run(true)", "report_app_status_aux(56, 56, 0.25, 4321, 0, 0)",
                            "poll(false)", "lower_vm_process_priority", "poll(true)",
                            "web_graphics_url(http://localhost:8080)",
                            "remote_desktop_addr(localhost:3390)", "set_reread_app_info(1)"));
    EXPECT_TRUE(runtime.client_status.reread_app_info);
    // The checkpoint written on this path carries the forwarded ports as well as the times, so
    // both must be known before it is written.
    VBOX_CHECKPOINT back = written_checkpoint();
    EXPECT_EQ(back.webapi_port, 8080);
    EXPECT_EQ(back.remote_desktop_port, 3390);
    EXPECT_EQ(back.elapsed_time, 1234);
    EXPECT_EQ(back.cpu_time, 56);
    EXPECT_TRUE(nuvix_file_exists(WEBAPI_FILENAME));
    EXPECT_TRUE(nuvix_file_exists(REMOTEDESKTOP_FILENAME));
    EXPECT_THAT(log(), HasSubstr("Reporting VM Process ID to NUVIX.\n"));
    EXPECT_THAT(log(), HasSubstr("Detected: Web Application Enabled (http://localhost:8080)\n"));
    EXPECT_THAT(log(), HasSubstr("Detected: Remote Desktop Enabled (localhost:3390)\n"));
}

// A graphics_app file in the slot suppresses the web graphics URL even though a web port is
// forwarded. The search goes by substring, so an announcement with any address at all would be
// caught.
TEST_F(MachineStartTest, TaskWithItsOwnGraphicsAnnouncesNoWebApplication) {
    machine_comes_online();
    vm.pf_host_port = 8080;
    slot.write("graphics_app", "");
    driver_machine_start(ctx);
    EXPECT_THAT(events, Not(Contains(HasSubstr("web_graphics_url"))));
    EXPECT_THAT(events, Not(Contains(HasSubstr("remote_desktop_addr"))));
}

TEST_F(MachineStartTest, MachineOnlineAfter120SecondsIsAccepted) {
    // The state depends on the fake clock, which moves with the driver's one-second sleeps. Polls
    // at seconds 0 to 119 see the machine off and the poll at second 120 sees it running.
    vm.on_poll = [this](FAKE_VM& m, bool) {
        m.vm_state = clock.time >= start_time + 120 ? VM_STATE::running : VM_STATE::off;
    };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::go_on);
    // Equality shows that the driver went on at the first online poll and did not sleep again
    // afterwards.
    EXPECT_EQ(clock.time, start_time + 120);
    EXPECT_THAT(runtime.endings, IsEmpty());
    EXPECT_TRUE(happened("set_reread_app_info(1)"));
    EXPECT_TRUE(checkpoint_written());
}

TEST_F(MachineStartTest, RestoringMachineIsWaitedFor) {
    // Restoring counts as still on the way up: the polls at seconds 0 to 6 see it, and the one at
    // second 7 sees the machine running and ends the wait.
    vm.on_poll = [this](FAKE_VM& m, bool) {
        m.vm_state = clock.time < start_time + 7 ? VM_STATE::restoring : VM_STATE::running;
    };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::go_on);
    EXPECT_EQ(clock.time, start_time + 7);
}

// One row of the table of a failed start's causes.
struct DIAGNOSIS_CASE {
    const char* name;
    // Sets the failure flags on the test's own fake VM, which does not exist yet when the table is
    // built. A plain function pointer is enough because the lambdas capture nothing.
    void (*set_cause)(FAKE_VM&);
    bool temporary;
    const char* reason;       // temporary exits
    int finish_status;        // unrecoverable endings
    const char* note;         // a piece of the note logged
    bool dump;
};

// Two tests read this table: one where the machine never comes online and one where the start
// itself was refused. Reasons and notes are compared literally with what the driver produces, so a
// change of wording there has to be made here as well. The Timeout row sets no flag and stands for
// a failure without a known cause.
const DIAGNOSIS_CASE DIAGNOSIS_CASES[] = {
    {"ExtensionsDisabled", [](FAKE_VM& m) { m.extensions_disabled = true; }, false, nullptr,
     ERR_EXEC,
     "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
     "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
     false},
    {"ExtensionsNotSupported", [](FAKE_VM& m) { m.extensions_not_supported = true; }, false,
     nullptr, ERR_EXEC, "    Please report this issue to the project so that it can be addresssed.\n",
     false},
    {"ExtensionsInUse", [](FAKE_VM& m) { m.extensions_in_use = true; }, true,
     "Forign VM Hypervisor locked hardware acceleration features.", 0,
     "    for virtual machines feature in exclusive mode.\n", false},
    {"HostOutOfMemory", [](FAKE_VM& m) { m.host_out_of_memory = true; }, true,
     "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
     "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.\n",
     false},
    {"Timeout", [](FAKE_VM&) {}, true,
     "VM Hypervisor failed to enter an online state in a timely fashion.", 0,
     "   NOTE: VM failed to enter an online state within the timeout period.\n", true},
};

void PrintTo(const DIAGNOSIS_CASE& c, std::ostream* os) { *os << c.name; }

class DiagnosisTest : public MachineStartTest,
                      public ::testing::WithParamInterface<DIAGNOSIS_CASE> {};

// No poll hook is set, so the machine never reaches an online state and the driver looks for the
// cause after the wait. Causes that a later attempt may not meet give a temporary exit without
// cleanup; the two that finish remove the machine and write the checkpoint.
TEST_P(DiagnosisTest, MachineThatNeverComesOnlineEndsAsTheTableSays) {
    const DIAGNOSIS_CASE& c = GetParam();
    c.set_cause(vm);

    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);

    // The wait lasted the whole 300 seconds, polling once a second.
    EXPECT_EQ(std::count(events.begin(), events.end(), "poll(false)"), 300);
    ASSERT_EQ(runtime.endings.size(), 1u);
    if (c.temporary) {
        EXPECT_THAT(runtime.endings[0], TemporaryExit(86400, c.reason, false));
        EXPECT_FALSE(happened("cleanup"));
        EXPECT_FALSE(checkpoint_written());
        // Removes the 300 repeated polls and sleeps so that the remaining order can be compared as
        // a whole. The status report shows up twice: once after run and once more just before the
        // pause of the temporary exit.
        DRIVER_EVENTS tail = events_without({"poll(false)", "sleep(1)"});
        if (c.dump) {
            EXPECT_THAT(tail, ElementsAre("run(true)",
                                          "report_app_status_aux(56, 56, 0.25, 4321, 0, 0)",
                                          "lower_vm_process_priority", "poll(true)",
                                          "report_app_status_aux(56, 56, 0.25, 4321, 0, 0)",
                                          "sleep(5)", "dump_hypervisor_logs(true)",
                                          "temporary_exit(86400)"));
        } else {
            EXPECT_THAT(tail, ElementsAre("run(true)",
                                          "report_app_status_aux(56, 56, 0.25, 4321, 0, 0)",
                                          "lower_vm_process_priority", "poll(true)",
                                          "report_app_status_aux(56, 56, 0.25, 4321, 0, 0)",
                                          "sleep(5)", "temporary_exit(86400)"));
        }
    } else {
        EXPECT_THAT(runtime.endings[0], Finished(c.finish_status));
        EXPECT_TRUE(happened("cleanup"));
        EXPECT_FALSE(happened("sleep(5)"));
        EXPECT_FALSE(happened("dump_hypervisor_logs(true)"));
        EXPECT_EQ(written_checkpoint().elapsed_time, 1234);
    }
    EXPECT_THAT(log(), HasSubstr(c.note));
    EXPECT_FALSE(happened("set_reread_app_info(1)"));
    EXPECT_FALSE(happened("write_floppy"));
}

// VirtualBox refuses the power-up in startvm itself (run fails with its code): the reason it
// gives ends the task as it would after the wait, at once; with no reason the table knows,
// the task ends with VirtualBox's code like any failed run.
TEST_P(DiagnosisTest, StartThatVirtualBoxRefusedEndsAsTheTableSaysWithoutWaiting) {
    const DIAGNOSIS_CASE& c = GetParam();
    c.set_cause(vm);
    // Computed from the flags after set_cause has run. Only the Timeout row leaves it false,
    // because its cause is empty.
    bool named = vm.extensions_disabled || vm.extensions_not_supported || vm.extensions_in_use ||
                 vm.host_out_of_memory;
    vm.run_result = VBOX_RESULT_FAILED;
    // Marks the failure as a refused power-up. This lets the driver consult the failure flags; the
    // same run result without it ends as an ordinary failed run, as
    // OtherFailedRunIgnoresFailureMarkersInTheLog shows.
    vm.start_failed = true;
    vm.vm_pid = 0;  // no VM process came up

    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);

    EXPECT_FALSE(happened("poll(false)"));
    EXPECT_THAT(log(), Not(HasSubstr("Reporting VM Process ID")));
    ASSERT_EQ(runtime.endings.size(), 1u);
    // The Timeout row ends differently here than after a wait: there was no wait to time out, so
    // the result of run is passed on after cleanup and dump. Returning early skips the row's note,
    // which is not expected in this case.
    if (!named) {
        EXPECT_THAT(runtime.endings[0], Finished(VBOX_RESULT_FAILED));
        EXPECT_THAT(events, ElementsAre("run(true)", "cleanup", "dump_hypervisor_logs(true)",
                                        "finish(-2147467259)"));
        return;
    }
    if (c.temporary) {
        EXPECT_THAT(runtime.endings[0], TemporaryExit(86400, c.reason, false));
        // The same ending as after the wait, but without the status report, since the pid is 0.
        EXPECT_THAT(events, ElementsAre("run(true)", "sleep(5)", "temporary_exit(86400)"));
    } else {
        EXPECT_THAT(runtime.endings[0], Finished(c.finish_status));
        EXPECT_TRUE(happened("cleanup"));
        EXPECT_FALSE(happened("dump_hypervisor_logs(true)"));
        EXPECT_EQ(written_checkpoint().elapsed_time, 1234);
    }
    EXPECT_THAT(log(), HasSubstr(c.note));
}

INSTANTIATE_TEST_SUITE_P(MachineStart, DiagnosisTest, ::testing::ValuesIn(DIAGNOSIS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A machine still not online when the clock reads exactly 300 seconds is treated as timed out and
// retried, not as one that stopped by itself. MachineWhoseVmProcessEndedIsNotWaitedFor covers a
// wait that ends before the deadline.
TEST_F(MachineStartTest, WaitEndingExactlyAtTheDeadlineIsATimeout) {
    double diagnosed_at = 0;
    vm.on_poll = [&](FAKE_VM&, bool log_state) {
        // The poll that logs the state is the one made after the wait, so its time is the moment
        // of the diagnosis.
        if (log_state) diagnosed_at = clock.time;
    };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
    EXPECT_EQ(diagnosed_at, start_time + 300);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0],
                TemporaryExit(86400,
                              "VM Hypervisor failed to enter an online state in a timely fashion.",
                              false));
}

// Three causes are set at once. The other two would each give a temporary exit, so
// Finished(ERR_EXEC) shows that extensions_not_supported takes precedence, whatever order the
// flags were set in.
TEST_F(MachineStartTest, FirstLoggedCauseDecides) {
    vm.extensions_in_use = true;
    vm.host_out_of_memory = true;
    vm.extensions_not_supported = true;
    driver_machine_start(ctx);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(ERR_EXEC));
}

// Online during the wait and down by the poll after it: a failed start ended as the loop
// ends a machine that stopped on its own, never a success for a crash.
struct STOPPED_CASE {
    const char* name;
    bool crashed;
    // Zero means that the job has no set duration. With 3600 a machine that powers off right after
    // its start is too early and ends with 194; with 0 the same power-off is a normal end with
    // status 0.
    double job_duration;
    // A nonzero code replaces the default status of a crash: 3 ends the task with 3, while 0 ends
    // it with 194.
    unsigned long exit_code;
    int status;
    const char* log_line;
};

const STOPPED_CASE STOPPED_CASES[] = {
    {"CrashEndsWith194", true, 0, 0, 194, "VM Premature Shutdown Detected."},
    {"CrashWithAnExitCodeEndsWithIt", true, 0, 3, 3, "VM Premature Shutdown Detected."},
    {"PoweroffBeforeTheJobDurationEndsWith194", false, 3600, 0, 194,
     "VM Premature Shutdown Detected."},
    {"PoweroffWithoutAJobDurationIsTheGuestsOwnEnd", false, 0, 0, 0, "Virtual machine exited."},
};

void PrintTo(const STOPPED_CASE& c, std::ostream* os) { *os << c.name; }

class StoppedAfterOnlineTest : public MachineStartTest,
                               public ::testing::WithParamInterface<STOPPED_CASE> {};

TEST_P(StoppedAfterOnlineTest, EndsAsTheLoopEndsAStoppedMachine) {
    const STOPPED_CASE& c = GetParam();
    vm.job_duration = c.job_duration;
    vm.exit_code = c.exit_code;
    // The wait's polls pass false and see a running machine, so the wait ends at once. The
    // following poll(true) then sees it crashed or off, which places the stop exactly between the
    // two.
    vm.on_poll = [&c](FAKE_VM& m, bool log_state) {
        m.vm_state = !log_state  ? VM_STATE::running
                     : c.crashed ? VM_STATE::crashed
                                 : VM_STATE::off;
    };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(c.status));
    EXPECT_THAT(log(), HasSubstr(c.log_line));
    EXPECT_TRUE(happened("cleanup"));
    // Logs are dumped for the failing statuses; the guest's own end with status 0 is cleaned up
    // without a dump.
    EXPECT_EQ(happened("dump_hypervisor_logs(true)"), c.status != 0);
    EXPECT_FALSE(happened("set_floppy_image"));
}

TEST_F(MachineStartTest, MachineThatCrashesAsItStartsEndsAtOnceWith194) {
    // The crash is visible at the very first poll, before any sleep, so the clock must not have
    // moved by the time the driver ends.
    vm.on_poll = [](FAKE_VM& m, bool) { m.vm_state = VM_STATE::crashed; };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(194));
    EXPECT_EQ(clock.time, start_time) << "waited for a crashed machine";
    EXPECT_THAT(log(), HasSubstr("VM Premature Shutdown Detected."));
    EXPECT_TRUE(happened("cleanup"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedAfterOnlineTest, ::testing::ValuesIn(STOPPED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A failed run that was not a refused start (here a failed restore) is not diagnosed from the
// VM log, which may still hold an earlier run's failure.
TEST_F(MachineStartTest, OtherFailedRunIgnoresFailureMarkersInTheLog) {
    vm.run_result = VBOX_RESULT_FAILED;
    // This marker alone would lead to a temporary exit if the log were consulted. Unlike in the
    // refused-start test, start_failed is not set here, so the result of run decides.
    vm.extensions_in_use = true;
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(VBOX_RESULT_FAILED));
    EXPECT_TRUE(happened("cleanup"));
}

// The VM process ended during the wait (the machine never came online): waiting on for the
// rest of the 300 seconds would change nothing.
TEST_F(MachineStartTest, MachineWhoseVmProcessEndedIsNotWaitedFor) {
    int polls = 0;
    vm.on_poll = [&](FAKE_VM& m, bool) {
        // The third poll happens at second 2, after two sleeps, which gives the three polls and
        // the two elapsed seconds checked below. The machine's state is never changed, so the
        // ended process alone breaks off the wait.
        if (++polls == 3) m.vm_process_ended = true;
    };
    EXPECT_EQ(driver_machine_start(ctx), DRIVER_STEP::ended);
    EXPECT_EQ(std::count(events.begin(), events.end(), "poll(false)"), 3);
    EXPECT_EQ(clock.time, start_time + 2);
    // Stopped before the deadline with nothing in the logs: removed, ended with the status
    // report's result.
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(0));
    EXPECT_TRUE(happened("cleanup"));
}

}  // namespace
