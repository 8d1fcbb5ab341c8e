// The command runner against a fake VBoxManage: result codes, retries and their delays,
// the explanatory notes, the failure log, the trace and replay files, and the guarantee
// that values reach the tool as single arguments with nothing interpreting them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "fake_vboxmanage.h"
#include "filesys.h"
#include "unexpected_ops.h"
#include "vbox_vboxmanage.h"

namespace {

using Args = std::vector<std::string>;

// The tests here call only vbm_popen and vbm_popen_raw on this VM, the first through Runner::run.
class TEST_VM : public UNEXPECTED_OPS<vboxmanage::VBOX_VM> {};

// Runs commands through the VM against the fake tool, with a clock that records each requested
// delay instead of waiting. The sleeps add up over a whole test, while each run replaces `log`, so
// a test that runs several commands must gather the log itself.
class Runner : public ::testing::Test {
  protected:
    // vbox_clock is global, so it is saved before its sleep is replaced. The new sleep holds a
    // pointer to this fixture and must not outlive it, which is why TearDown has to put the old
    // clock back.
    void SetUp() override {
        saved_clock = vbox_clock;
        vbox_clock.sleep = [this](double s) { sleeps.push_back(s); };
    }
    void TearDown() override { vbox_clock = saved_clock; }

    // Runs `command` through vbm_popen and returns its result; the wrapper log goes to `log`.
    int run(const VBOX_COMMAND& command, bool log_error, bool retry_failures, bool log_trace) {
        ::testing::internal::CaptureStderr();
        // "host info" is the name the failure log gives the operation, as in "Error in host info
        // for VM: -108".
        int retval =
            vm.vbm_popen(command, output, "host info", log_error, retry_failures, log_trace);
        log = ::testing::internal::GetCapturedStderr();
        return retval;
    }

    FAKE_VBOXMANAGE fake;
    TEST_VM vm;
    // Delays asked for, in seconds and in order. Six attempts leave at most five entries, because
    // nothing is waited for after the last one.
    std::vector<double> sleeps;
    // `output` is what the last command printed, with the explanatory notes appended when it
    // failed on a service problem. `log` is what the last run wrote to standard error.
    std::string output, log;
    VBOX_CLOCK saved_clock;
};

// One answer of the tool, its text and exit status, and the result code the runner must make of
// the two together.
struct CodeCase {
    const char* output;
    int exit_status;
    int code;
};

TEST_F(Runner, ResultCodeIsTheNamedCodeOrTheFirstParenthesizedHexOrTheServiceText) {
    // The order of precedence shows in the pairs. The service text beats a code, a code after an
    // upper-case name beats an earlier "(0x", and the first "(0x" beats later ones. "E_fail" has
    // lower-case letters, so it is no name and the plain rule gives 5. "(0x)" has no digits and
    // gives 0, while "(0x1f" counts without its closing parenthesis. The exit status decides only
    // when the text holds no code.
    const CodeCase cases[] = {
        {"Processor count: 4\n", 0, 0},
        {"error: lock failed (0x80bb0007)\n", 1, VBOX_RESULT_SESSION_LOCKED},
        {"VBoxManage: error: details: code E_FAIL (0x80004005), component Machine\n", 1,
         static_cast<int>(0x80004005u)},
        {"nothing after it (0x)\n", 0, 0},
        {"no closing parenthesis (0x1f", 0, 0x1f},
        {"first one counts (0x2) then (0x3)\n", 0, 2},
        // The code VirtualBox names on its Details line wins over an earlier "(0x".
        {"VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
         "with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
         "component MachineWrap, interface IMachine\n",
         1, static_cast<int>(0x80004005u)},
        {"VBoxManage: error: exit code 1 (0x1)\nVBoxManage: error: Code VBOX_E_INVALID_OBJECT_STATE "
         "(0x80bb0007) - Operation failed\n",
         1, VBOX_RESULT_SESSION_LOCKED},
        {"a code E_fail (0x5) is no name\n", 1, 5},
        // A failure without any code is still a failure; success without one is success.
        {"VBoxManage: error: Machine 'x' is not currently running\n", 1, VBOX_RESULT_FAILED},
        {"", 2, VBOX_RESULT_FAILED},
        {"code (0x80004005) and RPC_S_SERVER_UNAVAILABLE\n", 1, VBOX_RESULT_SERVER_UNAVAILABLE},
        {"RPC_S_SERVER_UNAVAILABLE without a code\n", 0, VBOX_RESULT_SERVER_UNAVAILABLE},
    };
    for (const auto& c : cases) {
        fake.reply("", c.output);
        fake.exit_status("", c.exit_status);
        EXPECT_EQ(vm.vbm_popen_raw(VBOX_COMMAND("list hostinfo"), output), c.code) << c.output;
        // The raw call hands the text back as printed; notes are added by vbm_popen.
        EXPECT_EQ(output, c.output);
    }
}

TEST_F(Runner, ToolKilledBySignalHasFailed) {
    const std::string tool = fake.bin / "VBoxManage";
    std::string script = file_text(tool);
    // The script kills its own shell, so the tool ends without an exit status and without any text
    // to read a code from. It must be made executable again after each write of the file.
    fake.bin.write("VBoxManage", "#!/bin/sh\nkill -9 $$\n");
    chmod(tool.c_str(), 0755);
    EXPECT_EQ(vm.vbm_popen_raw(VBOX_COMMAND("list hostinfo"), output), VBOX_RESULT_FAILED);
    fake.bin.write("VBoxManage", script);
    chmod(tool.c_str(), 0755);
}

// An answer past the bound keeps its start, and the log says how much was dropped.
TEST_F(Runner, OutputPastTheBoundIsCutAndTheDropLogged) {
    // With a bound of 1048576 this prints 1049589 bytes, so 1013 are dropped. The text holds no
    // code and the exit status is not set to a failure, so the cut alone must not turn the result
    // into one.
    fake.reply("", std::string(VBOX_COMMAND::OUTPUT_LIMIT + 1013, 'v'));
    ::testing::internal::CaptureStderr();
    // The raw call does not go through run, so standard error is captured by hand here.
    EXPECT_EQ(vm.vbm_popen_raw(VBOX_COMMAND("list hostinfo"), output), 0);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(output.size(), VBOX_COMMAND::OUTPUT_LIMIT);
    EXPECT_NE(log.find("VBoxManage printed 1013 bytes more than the 1048576 kept; they were "
                       "dropped: VBoxManage -q list hostinfo\n"),
              std::string::npos)
        << log;
}

// No failing exit status is set, so the result can come only from the text on standard error.
TEST_F(Runner, CodeOnStandardErrorCountsLikeOneOnStandardOutput) {
    fake.stderr_text("VBoxManage: error: (0x80bb0007)\n");
    EXPECT_EQ(vm.vbm_popen_raw(VBOX_COMMAND("list hostinfo"), output), VBOX_RESULT_SESSION_LOCKED);
}

// A tool missing from the search path is said once, with the path searched, and not
// retried: it would be missing again. Found again, and missing under another path, it is
// said again.
TEST_F(Runner, ToolMissingFromTheSearchPathIsSaidOnceAndNotRetried) {
    ScratchDir empty;
    // Copied into a string, since the pointer getenv returns may no longer be valid after setenv.
    std::string old_path = getenv("PATH");
    setenv("PATH", empty.path().c_str(), 1);
    std::string said_all;
    int first = run(VBOX_COMMAND("list hostinfo"), true, true, true);
    said_all += log;
    int second = run(VBOX_COMMAND("list vms"), true, true, true);
    said_all += log;
    // The tool is still missing, but the path searched differs from the one already reported, so
    // the message is due again.
    setenv("PATH", (empty.path() + ":/nowhere").c_str(), 1);
    int third = run(VBOX_COMMAND("list vms"), true, true, true);
    said_all += log;
    // Restored before the checks, so that the rest of the process has its search path back
    // whatever they find.
    setenv("PATH", old_path.c_str(), 1);
    log = said_all;
    EXPECT_EQ(first, ERR_FOPEN);
    EXPECT_EQ(second, ERR_FOPEN);
    EXPECT_EQ(third, ERR_FOPEN);
    // Retrying was asked for in all three runs, yet none of them waited.
    EXPECT_TRUE(sleeps.empty());
    const std::string said = "ERROR: VBoxManage was not found in the search path (PATH=";
    size_t lines = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
        lines++;
    }
    // Three runs give two messages: the second run searched the same path as the first and stays
    // quiet.
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find(said + empty.path() + ").\n"), std::string::npos) << log;
    EXPECT_NE(log.find(said + empty.path() + ":/nowhere).\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("vbm_popen popen failed!"), std::string::npos) << log;
    EXPECT_NE(log.find("Error in host info for VM: -108\n"), std::string::npos) << log;
    // The replay file gets a command even when the tool could not be started.
    EXPECT_EQ(file_text(fake.slot / REPLAYLOG_FILENAME),
              "VBoxManage -q list hostinfo\nVBoxManage -q list vms\nVBoxManage -q list vms\n");
}

TEST_F(Runner, SuccessReturnsZeroWithTheOutputAndLogsNothing) {
    fake.reply("", "Processor count: 4\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, true, true), 0);
    EXPECT_EQ(output, "Processor count: 4\n");
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_EQ(log, "");
}

TEST_F(Runner, OrdinaryFailureWithoutRetryRunsOnceAndIsLoggedWithTheFullCommand) {
    fake.reply("", "error (0x80004005)\n");
    VBOX_COMMAND command("list hostinfo");
    // The code is returned as a signed 32-bit number, so 0x80004005 shows in the log as
    // -2147467259.
    EXPECT_EQ(run(command, true, false, false), static_cast<int>(0x80004005u));
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(command.text().rfind("VBoxManage -q ", 0), 0u);
    EXPECT_NE(log.find("Error in host info for VM: -2147467259\nCommand:\n"
                       "VBoxManage -q list hostinfo\nOutput:\nerror (0x80004005)\n\n"),
              std::string::npos)
        << log;
    // Notes belong to the service problems; an ordinary failure gets none.
    EXPECT_EQ(log.find("Notes:"), std::string::npos);
}

TEST_F(Runner, FailureIsNotLoggedWithoutLogError) {
    fake.reply("", "error (0x80004005)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), false, false, false),
              static_cast<int>(0x80004005u));
    EXPECT_EQ(log, "");
    // Only the log is suppressed: the caller still gets the code and the text.
    EXPECT_EQ(output, "error (0x80004005)\n");
}

TEST_F(Runner, OrdinaryFailureWithRetryRunsSixTimesOneSecondApart) {
    fake.reply("", "error (0x80004005)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, true, false), static_cast<int>(0x80004005u));
    EXPECT_EQ(fake.calls(), 6);
    // Five delays lie between six attempts, and an ordinary failure does not lengthen them.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 1, 1, 1, 1}));
}

TEST_F(Runner, CommandPastItsTimeLimitIsEndedTracedAndNotRetried) {
    const std::vector<VBOX_COMMAND_LIMIT> saved = vbox_command_limits;
    // The limits are a global table, replaced here by a single short entry. It is put back right
    // after the run, before any check.
    vbox_command_limits = {{"", "", 0.3, true}};
    fake.reply("", "no end\n");
    fake.hang(120);
    VBOX_COMMAND command("list hostinfo");
    int retval = run(command, true, true, true);
    vbox_command_limits = saved;
    EXPECT_EQ(retval, ERR_TIMEOUT);
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_NE(log.find("VBoxManage gave no answer in time and was ended: VBoxManage -q list "
                       "hostinfo\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error in host info for VM: -182\n"), std::string::npos) << log;
    // What the tool had printed before it was ended is kept and traced.
    EXPECT_NE(file_text(fake.slot / TRACELOG_FILENAME).find("Exit Code: -182\nOutput:\nno end\n"),
              std::string::npos);
}

TEST_F(Runner, UnreachableServiceRetriedSixTimesWithDoublingDelayEvenWithoutRetry) {
    fake.reply("", "error (0x80080005)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, false, false),
              VBOX_RESULT_SERVICE_UNREACHABLE);
    EXPECT_EQ(fake.calls(), 6);
    // The first delay is 1 and each further service problem doubles it, 31 seconds in all if the
    // clock were real.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
    const std::string notes =
        "\nNotes:\n\n"
        "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
        "be reinstalled.\n\n";
    // All six attempts met the same problem, but its note is appended once, after the text of the
    // last attempt.
    EXPECT_EQ(output, "error (0x80080005)\n" + notes);
    EXPECT_NE(log.find("Output:\nerror (0x80080005)\n" + notes), std::string::npos) << log;
}

TEST_F(Runner, SessionLockRetriedWithDoublingDelayAndExplainedOnce) {
    fake.reply("", "error (0x80bb0007)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, true, false), VBOX_RESULT_SESSION_LOCKED);
    EXPECT_EQ(fake.calls(), 6);
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_EQ(output,
              "error (0x80bb0007)\n"
              "\nNotes:\n\n"
              "Another VirtualBox management application has locked the session for\n"
              "this VM. NUVIX cannot properly monitor this VM\n"
              "and so this job will be aborted.\n\n");
}

TEST_F(Runner, NotesOfBothServiceProblemsAreEachAddedOnceInTheOrderSeen) {
    fake.reply("", "error (0x80080005)\n");
    // A numbered key answers that one call and the empty key the rest, so the attempts see
    // unreachable, locked, unreachable, locked, unreachable, unreachable. The last one gives the
    // result.
    fake.reply("2", "error (0x80bb0007)\n");
    fake.reply("4", "error (0x80bb0007)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, false, false),
              VBOX_RESULT_SERVICE_UNREACHABLE);
    EXPECT_EQ(fake.calls(), 6);
    size_t unreachable = output.find("Unable to communicate with VirtualBox");
    size_t locked = output.find("Another VirtualBox management");
    ASSERT_NE(unreachable, std::string::npos);
    ASSERT_NE(locked, std::string::npos);
    EXPECT_LT(unreachable, locked);
    EXPECT_EQ(output.find("Unable to communicate", unreachable + 1), std::string::npos);
    EXPECT_EQ(output.find("Another VirtualBox management", locked + 1), std::string::npos);
    EXPECT_NE(output.find("\nNotes:\n\nUnable to communicate"), std::string::npos);
}

TEST_F(Runner, DelayCarriesOverAndDoublesOnlyOnServiceProblems) {
    fake.reply("1", "error (0x80004005)\n");
    fake.reply("2", "error (0x80bb0007)\n");
    fake.reply("3", "error (0x80bb0007)\n");
    fake.reply("4", "error (0x80004005)\n");
    fake.reply("5", "all well\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, true, false), 0);
    EXPECT_EQ(fake.calls(), 5);
    // Attempt 1 fails in the ordinary way and waits 1. Attempts 2 and 3 meet the lock and double
    // the delay to 2 and then 4. Attempt 4 is ordinary again and keeps 4, neither doubling nor
    // resetting it.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 4}));
    // Once an attempt succeeds, the notes collected for the earlier lock are not added.
    EXPECT_EQ(output, "all well\n");
    EXPECT_EQ(log, "");
}

TEST_F(Runner, OrdinaryFailureAfterAServiceProblemIsNotRetriedWithoutRetry) {
    fake.reply("1", "error (0x80080005)\n");
    fake.reply("2", "error (0x80004005)\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, false, false),
              static_cast<int>(0x80004005u));
    // The service problem earns the second attempt by itself. That attempt fails in the ordinary
    // way, which is retried only on request, so its code is the result.
    EXPECT_EQ(fake.calls(), 2);
    EXPECT_EQ(sleeps, (std::vector<double>{1}));
    // The explanation of the first attempt's problem still goes with the failure.
    EXPECT_NE(output.find("\nNotes:\n\nUnable to communicate with VirtualBox."), std::string::npos);
}

TEST_F(Runner, NoTraceOrReplayWithoutLogTraceEvenOnFailure) {
    fake.reply("", "error (0x80004005)\n");
    run(VBOX_COMMAND("list hostinfo"), true, true, false);
    EXPECT_FALSE(nuvix_file_exists(TRACELOG_FILENAME));
    EXPECT_FALSE(nuvix_file_exists(REPLAYLOG_FILENAME));
}

TEST_F(Runner, EveryAttemptIsTracedAndReplayedInTheirFormats) {
    // The lock is retried even without retry_failures, which gives one command two attempts and so
    // two records.
    fake.reply("1", "error (0x80bb0007)\n");
    fake.reply("2", "Processor count: 4\n");
    VBOX_COMMAND command("showvminfo");
    command.quoted("nuvix_abc").add("--machinereadable");
    EXPECT_EQ(run(command, true, false, true), 0);

    const std::string line = "VBoxManage -q showvminfo \"nuvix_abc\" --machinereadable";
    EXPECT_EQ(file_text(fake.slot / REPLAYLOG_FILENAME), line + "\n" + line + "\n");

    const std::string pid = std::to_string(getpid());
    // Each record opens with a local-looking date and time, which can't be known beforehand, and
    // this process's id in parentheses, which can.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \()" + pid + R"(\): )";
    // The text between the stamps must match literally, so its special characters get a backslash:
    // "(0x80bb0007)" becomes "\(0x80bb0007\)". In the replacement, "$&" stands for the character
    // matched.
    auto escape = [](const std::string& s) {
        return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    std::regex record(stamp +
                      escape("\nCommand: " + line +
                             "\nExit Code: -2135228409\nOutput:\n"
                             "error (0x80bb0007)\n\n") +
                      stamp +
                      escape("\nCommand: " + line +
                             "\nExit Code: 0\nOutput:\n"
                             "Processor count: 4\n\n"));
    std::string trace = file_text(fake.slot / TRACELOG_FILENAME);
    // regex_match must cover the whole file, so an extra or missing record fails too.
    EXPECT_TRUE(std::regex_match(trace, record)) << trace;
}

TEST_F(Runner, TraceFileThatCannotBeOpenedIsSkippedSilently) {
    // A directory with the trace file's name cannot be opened for writing, whatever rights the
    // user running the test has.
    ASSERT_EQ(mkdir(TRACELOG_FILENAME, 0755), 0);
    fake.reply("", "Processor count: 4\n");
    EXPECT_EQ(run(VBOX_COMMAND("list hostinfo"), true, true, true), 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(file_text(fake.slot / REPLAYLOG_FILENAME), "VBoxManage -q list hostinfo\n");
}

TEST_F(Runner, ValuesReachTheToolUnchangedAsSingleArgumentsAndNothingRuns) {
    // Several values would create this file if a shell interpreted them, so its absence shows that
    // none did.
    const std::string marker = fake.slot / "executed";
    const Args values = {
        "say \"hello\"",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a; touch " + marker,
        "two  blanks and\ttab",
        "line one\nline two",
        "--leading-dash",
        "back\\slash 'single' & | > " + marker,
        "",
    };
    for (const auto& v : values) {
        VBOX_COMMAND command("modifyvm");
        // Each value is passed twice, as a middle and as a last argument, with a plain word
        // between.
        command.quoted(v).add("--description").quoted(v);
        run(command, true, false, true);
    }
    ASSERT_EQ(fake.calls(), static_cast<int>(values.size()));
    for (size_t i = 0; i < values.size(); i++) {
        // The fake numbers its calls from 1, hence the added one.
        EXPECT_EQ(fake.argv(static_cast<int>(i) + 1),
                  (Args{"-q", "modifyvm", values[i], "--description", values[i]}));
    }
    EXPECT_FALSE(nuvix_file_or_symlink_exists(marker.c_str()));

    // The replay file holds one line per command, and run by the shell it gives the tool the
    // same arguments again and runs nothing else.
    const std::string replay = file_text(fake.slot / REPLAYLOG_FILENAME);
    // One value contains a line break, so this count also shows that the break is not written as a
    // real one.
    EXPECT_EQ(std::count(replay.begin(), replay.end(), '\n'),
              static_cast<long>(values.size()))
        << replay;
    // A value with shell characters is written in single quotes, unlike a plain name, which the
    // trace test finds in double quotes.
    EXPECT_NE(replay.find("VBoxManage -q modifyvm '$(touch " + marker + ")' --description"),
              std::string::npos)
        << replay;
    // The replay calls the fake again, so its calls follow the first round: with nine values,
    // calls 10 to 18 repeat 1 to 9.
    ASSERT_EQ(system(("bash " + (fake.slot / REPLAYLOG_FILENAME)).c_str()), 0);
    ASSERT_EQ(fake.calls(), static_cast<int>(2 * values.size()));
    for (size_t i = 0; i < values.size(); i++) {
        EXPECT_EQ(fake.argv(static_cast<int>(values.size() + i) + 1),
                  (Args{"-q", "modifyvm", values[i], "--description", values[i]}));
    }
    // Checked a second time because now a real shell has read the values.
    EXPECT_FALSE(nuvix_file_or_symlink_exists(marker.c_str()));
}

// A line break inside a value must not start a new line in the trace, where it could pass for part
// of the record.
TEST_F(Runner, TraceShowsControlCharactersOfTheCommandEscaped) {
    fake.reply("", "line 1\nline 2\tand\x1b[31m\n");
    VBOX_COMMAND command("modifyvm");
    command.quoted("a\nFake: line\r");
    run(command, true, false, true);
    const std::string trace = file_text(fake.slot / TRACELOG_FILENAME);
    // The command's line break and carriage return appear as "\n" and "\r". The output keeps its
    // real line breaks, but its tab and escape character are written as "\t" and "\x1b".
    EXPECT_NE(trace.find("\nCommand: VBoxManage -q modifyvm \"a\\nFake: line\\r\"\nExit Code: 0\n"
                         "Output:\nline 1\nline 2\\tand\\x1b[31m\n\n"),
              std::string::npos)
        << trace;
}

}  // namespace
