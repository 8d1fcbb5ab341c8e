// Ending the task: finish files, the temporary-exit file, exit statuses and the slot lock;
// critical-section depth and the application's checkpoint minimum.
#include <sys/stat.h>

#include "runtime_fixture.h"

using ::testing::HasSubstr;

namespace {

// One way to end the task and the traces it must leave: the exit status and exactly one of the two
// ending files.
struct EndingCase {
    // Passed as a single argument that the application splits at its colons, so a message in it
    // can hold newlines but no colon.
    const char* step;
    int exit_code;
    const char* file;      // the file the ending leaves in the slot
    const char* contents;  // its contents
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndingCase; without it a failing case is shown as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.step;
}

// WithParamInterface adds the parameter to the fixture that the TEST_F tests below use
// unparameterised.
class Ending : public RuntimeTest, public ::testing::WithParamInterface<EndingCase> {};

// The exit:99 step is reached only if the ending returns to its caller, so a status of 99 means
// that the process was not ended by c.step.
TEST_P(Ending, WritesItsFileAndExitStatus) {
    const EndingCase& c = GetParam();
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    int status = run({"main_process=1", "watch_heartbeat=1", "init", c.step, "exit:99"});
    EXPECT_EQ(SlotClient::exit_code(status), c.exit_code);
    EXPECT_EQ(client.read(c.file), c.contents);
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
    // Picks the name of the ending file that this case must not leave.
    const char* other = std::string(c.file) == "nuvix_finish_called" ? "nuvix_temporary_exit"
                                                                     : "nuvix_finish_called";
    EXPECT_FALSE(client.exists(other));
}

// For "finish_msg:3:disk full:0" the application passes 3, "disk full" and false, and the file
// keeps an empty third line where "notice" would stand. The temporary-exit file has no such line
// without a notice. A text of "-" becomes a null message, and then the notice line is absent even
// with the flag at 1. A newline at the end of a message is dropped, while one inside it is written
// as a backslash and n.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ending,
    ::testing::Values(
        EndingCase{"finish:0", 0, "nuvix_finish_called", "0\n"},
        EndingCase{"finish:42", 42, "nuvix_finish_called", "42\n"},
        EndingCase{"finish_msg:3:disk full:1", 3, "nuvix_finish_called", "3\ndisk full\nnotice\n"},
        EndingCase{"finish_msg:3:disk full:0", 3, "nuvix_finish_called", "3\ndisk full\n\n"},
        EndingCase{"temp_exit:86400:VM busy:0", 0, "nuvix_temporary_exit", "86400\nVM busy\n"},
        EndingCase{"temp_exit:60:VM busy:1", 0, "nuvix_temporary_exit", "60\nVM busy\nnotice\n"},
        EndingCase{"temp_exit:60:-:1", 0, "nuvix_temporary_exit", "60\n"},
        // A message is one line whatever it holds: the notice line stays where the client
        // looks for it, and no line of the message can pass for one of the file's.
        EndingCase{"finish_msg:3:Done\n:1", 3, "nuvix_finish_called", "3\nDone\nnotice\n"},
        EndingCase{"finish_msg:3:a\nnotice\n\x1b[2J:0", 3, "nuvix_finish_called",
                   "3\na\\nnotice\\n\\x1b[2J\n\n"},
        EndingCase{"temp_exit:60:back\rlater\n:1", 0, "nuvix_temporary_exit",
                   "60\nback\\rlater\nnotice\n"}));

TEST_F(RuntimeTest, FinishLogsTheCallAndSendsNoFileWithoutMainProcess) {
    int status = run({"init", "finish:6"});
    EXPECT_EQ(SlotClient::exit_code(status), 6);
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    EXPECT_THAT(client.log(), HasSubstr(" called nuvix_finish(6)\n"));
}

TEST_F(RuntimeTest, FinishFileThatCannotBeWrittenDoesNotStopTheExit) {
    // A directory under the file's name makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir((client.slot() / "nuvix_finish_called").c_str(), 0755), 0);
    int status = run({"main_process=1", "init", "finish:8"});
    EXPECT_EQ(SlotClient::exit_code(status), 8);
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
    EXPECT_THAT(client.log(), HasSubstr(" Can't write nuvix_finish_called: Is a directory\n"));
}

TEST_F(RuntimeTest, TemporaryExitThatCannotWriteItsFileReturnsAndKeepsRunning) {
    ASSERT_EQ(mkdir((client.slot() / "nuvix_temporary_exit").c_str(), 0755), 0);
    int status = run({"main_process=1", "init", "temp_exit:60:x:0", "report", "exit:4"});
    EXPECT_EQ(SlotClient::exit_code(status), 4);
    // Matching both lines as one string shows that the next step ran straight after the failed
    // call.
    EXPECT_THAT(client.read("app_report"), HasSubstr("temp_exit -108\nstate"));
    EXPECT_THAT(client.log(), HasSubstr(" Can't write nuvix_temporary_exit: Is a directory\n"));
}

// A depth that followed the two extra ends down to -2 would report -2 and then -1, instead of 0
// and 1.
TEST_F(RuntimeTest, UnmatchedCriticalSectionEndLeavesDepthZero) {
    int status = run({"init", "end_cs", "end_cs", "report", "begin_cs", "report", "exit:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr(" cs=0 "));
    EXPECT_THAT(report, HasSubstr(" cs=1 "));
}

struct MinimumCase {
    int period;   // the user's checkpoint period
    int minimum;  // the application's minimum, set after initialisation
    int countdown;
};

void PrintTo(const MinimumCase& c, std::ostream* os) {
    *os << "period " << c.period << ", minimum " << c.minimum;
}

class MinimumCheckpointPeriod : public RuntimeTest,
                                public ::testing::WithParamInterface<MinimumCase> {};

// The expected countdown is the larger of the two values: 600 raises 100 to 600 but leaves 900
// alone, and a minimum of 0 changes nothing.
TEST_P(MinimumCheckpointPeriod, RaisesOnlyAShorterCountdown) {
    const MinimumCase& c = GetParam();
    ASSERT_TRUE(client.prepare_attached("<checkpoint_period>" + std::to_string(c.period) +
                                        "</checkpoint_period>\n"));
    int status = run({"init", "min_cp:" + std::to_string(c.minimum), "report", "exit:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    // The trailing space ends the number, so that 100 cannot match a countdown of 1000.
    EXPECT_THAT(client.read("app_report"),
                HasSubstr("countdown=" + std::to_string(c.countdown) + " "));
}

INSTANTIATE_TEST_SUITE_P(Cases, MinimumCheckpointPeriod,
                         ::testing::Values(MinimumCase{100, 600, 600}, MinimumCase{900, 600, 900},
                                           MinimumCase{100, 0, 100}));

}  // namespace
