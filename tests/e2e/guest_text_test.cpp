// Text from the guest stays one line wherever the task writes it: a completion or
// temporary-exit message, a guest log line, the VM log copied into the wrapper's log when a
// task fails. A guest that writes line ends, carriage returns or terminal escapes cannot
// forge lines of the wrapper's log, move a reader's cursor, or push the notice line of the
// finish file out of the place where the client reads it.
#include <string>

#include "task_harness.h"

namespace {

// A line of the wrapper's log, as a guest would forge it.
#define FORGED "2027-01-01 00:00:00 (1): Status Report: forged"

struct GUEST_TEXT_CASE {
    const char* what;
    std::string guest;
    // The first session's ending: a temporary exit after `number` seconds, or a finish with
    // the status `number`; its file's message (nullptr: none) and notice flag.
    bool temporary;
    int number;
    const char* message;
    bool notice;
    std::string log_line;  // logged `times` times, as written here
    size_t times;
};

void PrintTo(const GUEST_TEXT_CASE& c, std::ostream* os) { *os << c.what; }

class GuestTextTest : public TASK_TEST<::testing::TestWithParam<GUEST_TEXT_CASE>> {
protected:
    GuestTextTest() : TASK_TEST("guest_text_1_0") {}
};

TEST_P(GuestTextTest, StaysOneLineInTheLogAndTheEndingFiles) {
    const GUEST_TEXT_CASE& c = GetParam();
    task.prepare("", c.guest);
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, {"--max-restarts", "0"})) << error;
    ASSERT_EQ(task.report["runs"].size(), 1u) << task.context();
    const JSON& ending = task.run_report(0)[c.temporary ? "temporary_exit" : "finish_file"];
    ASSERT_FALSE(ending.is_null()) << task.context();
    EXPECT_EQ(ending[c.temporary ? "delay" : "status"].n, c.number) << task.context();
    const JSON& message = ending[c.temporary ? "reason" : "message"];
    if (c.message) {
        EXPECT_EQ(message.s, c.message);
        EXPECT_EQ(ending["notice"].b, c.notice) << task.context();
    } else {
        EXPECT_TRUE(message.is_null()) << message.s;
    }
    EXPECT_EQ(count_of(task.log, c.log_line), c.times) << task.log;
    // No line of the log is the guest's forgery, and no control character but the line
    // ends is left in it.
    EXPECT_EQ(("\n" + task.log).find("\n" FORGED), std::string::npos) << task.log;
    for (char control : {'\r', '\x1b', '\x07', '\x08'}) {
        EXPECT_EQ(task.log.find(control), std::string::npos)
            << "control character " << int(control) << " in the log:\n" << task.log;
    }
}

const GUEST_TEXT_CASE GUEST_TEXT_CASES[] = {
    // The message's own line end no longer pushes the notice line down.
    {"CompletionMessageEndingInALineEnd",
     "sleep 1\nwrite completion 3\\n1\\nAll done\\n\nidle\n", false, 3, "All done", true,
     "VM Completion Message: All done.\n", 1},
    {"CompletionMessageForgingLogLines",
     "sleep 1\nwrite completion 3\\n1\\nok\\n" FORGED "\\n\x1b[2J\\n\nidle\n", false, 3,
     "ok\\n" FORGED "\\n\\x1b[2J", true, "VM Completion Message: ok\\n" FORGED "\\n\\x1b[2J.\n",
     1},
    {"TemporaryExitReasonWithCarriageReturns",
     "sleep 1\nwrite later 5\\n1\\nback\\r" FORGED "\\r\\n\nidle\n", true, 5,
     "back\\r" FORGED, true, "VM Temporary Exit Message: back\\r" FORGED ".\n", 1},
    // Held at 0 with a warning, not handed on to the client.
    {"NegativeTemporaryExitDelay", "sleep 1\nwrite later -100\\n0\\n\nidle\n", true, 0,
     nullptr, false,
     "WARNING: the guest's temporary-exit delay (-100 seconds) is outside 0 to 604800 "
     "seconds; 0 is used.\n",
     1},
    {"GuestLogLinesWithEscapes",
     "log step\\r\x1b[1A" FORGED "\x07\x08\nsleep 2\nwrite completion 0\\n1\\ndone\nidle\n",
     false, 0, "done", true, "Guest Log: step\\r\\x1b[1A" FORGED "\\x07\\x08\n", 1},
    // A guest out of memory: the VM log, guest lines and all, is copied into the wrapper's
    // log after the guest line was relayed.
    {"GuestLogLinesInTheCopiedVmLog", "log step\\r\x1b[1A" FORGED "\nsleep 2\noom\n", false,
     205, nullptr, false, "Guest Log: step\\r\\x1b[1A" FORGED "\n", 2},
};

INSTANTIATE_TEST_SUITE_P(Guest, GuestTextTest, ::testing::ValuesIn(GUEST_TEXT_CASES),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
