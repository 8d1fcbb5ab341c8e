#include "vboxcheckpoint.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../lib/full_disk.h"
#include "error_numbers.h"
#include "slot_dir.h"

namespace {

using ::testing::HasSubstr;

// The object under test lives through all calls of one test, so ports set before an update are
// what that update writes. The log holds the output of the latest logged call only, because each
// capture replaces it.
class VboxCheckpointTest : public SlotDirTest {
protected:
    // Writes vbox_checkpoint.xml with `content` and parses it into `cp`, keeping the log.
    int parse_checkpoint(const std::string& content) {
        slot.write(CHECKPOINT_FILENAME, content);
        return parse_logged();
    }
    // Separate from parse_checkpoint() so that a test can parse without a file being written
    // first.
    int parse_logged() {
        testing::internal::CaptureStderr();
        int retval = cp.parse();
        log = testing::internal::GetCapturedStderr();
        return retval;
    }
    // update() with its log kept.
    void update_logged(double elapsed, double cpu) {
        // The zero result is expected even in the tests where writing fails, since update()
        // reports such failures only through the log.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cp.update(elapsed, cpu), 0);
        log = testing::internal::GetCapturedStderr();
    }

    VBOX_CHECKPOINT cp;
    std::string log;
};

// The checkpoint file as written for these values.
std::string checkpoint_text(const char* elapsed, const char* cpu, int webapi, int rd) {
    // The times are passed as text so that each test states the exact digits. The layout has to
    // match byte for byte, and one test inserts text at a fixed offset in it.
    return std::string("<vbox_checkpoint>\n    <elapsed_time>") + elapsed +
           "</elapsed_time>\n    <cpu_time>" + cpu + "</cpu_time>\n    <webapi_port>" +
           std::to_string(webapi) + "</webapi_port>\n    <remote_desktop_port>" +
           std::to_string(rd) + "</remote_desktop_port>\n</vbox_checkpoint>\n";
}

// How many lines of the log name a failed write.
int write_failures(const std::string& log) {
    int n = 0;
    // Moving pos one past each hit keeps the search from finding the same message again.
    for (size_t pos = 0; (pos = log.find("VBOX_CHECKPOINT::write(): can't write", pos)) != std::string::npos; pos++) n++;
    return n;
}

// Times are written with six decimals, and ports that were not set are written as 0 in all three
// files.
TEST_F(VboxCheckpointTest, UpdateWritesTheExactFormat) {
    update_logged(1234.5, 56.25);
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), checkpoint_text("1234.500000", "56.250000", 0, 0));
    EXPECT_EQ(file_text(WEBAPI_FILENAME), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    EXPECT_EQ(file_text(REMOTEDESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(log, "");
    EXPECT_EQ(cp.elapsed_time, 1234.5);
    EXPECT_EQ(cp.cpu_time, 56.25);
}

// After the second update the checkpoint carries the new ports 9090 and 5902, while the port files
// still show 8080 and 5901.
TEST_F(VboxCheckpointTest, PortFilesAreWrittenOnlyOnce) {
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 5901;
    update_logged(10, 1);
    cp.webapi_port = 9090;
    cp.remote_desktop_port = 5902;
    update_logged(20.125, 2);
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), checkpoint_text("20.125000", "2.000000", 9090, 5902));
    EXPECT_EQ(file_text(WEBAPI_FILENAME), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    EXPECT_EQ(file_text(REMOTEDESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
    // A port file that is already there, by whatever hand, is left alone too.
    slot.write(WEBAPI_FILENAME, "other");
    // Removing the file makes the next update write it again, now with 5902. So what counts is
    // whether the file exists, not whether this object has written it before.
    ASSERT_EQ(unlink(REMOTEDESKTOP_FILENAME), 0);
    update_logged(30, 3);
    EXPECT_EQ(file_text(WEBAPI_FILENAME), "other");
    EXPECT_EQ(file_text(REMOTEDESKTOP_FILENAME),
              "<remote_desktop>\n  <host_port>5902</host_port>\n</remote_desktop>\n");
}

TEST_F(VboxCheckpointTest, WrittenStateReadsBack) {
    cp.webapi_port = 33001;
    cp.remote_desktop_port = 33002;
    // The first time has exactly six decimals, so the written text loses none of it, and 12.0625
    // is exact in binary. Reading into a second object makes sure the values come from the file.
    cp.update(86399.999999, 12.0625);
    VBOX_CHECKPOINT back;
    EXPECT_EQ(back.parse(), 0);
    EXPECT_DOUBLE_EQ(back.elapsed_time, 86399.999999);
    EXPECT_EQ(back.cpu_time, 12.0625);
    EXPECT_EQ(back.webapi_port, 33001);
    EXPECT_EQ(back.remote_desktop_port, 33002);
}

// The repeated cpu_time ends as 2.5, the later value, and the port 0x10 is read as hexadecimal,
// giving 16.
TEST_F(VboxCheckpointTest, ElementsAreReadInAnyOrderLastOneWinning) {
    EXPECT_EQ(parse_checkpoint("<?xml version=\"1.0\"?><vbox_checkpoint>"
                               "<remote_desktop_port>7</remote_desktop_port>"
                               "<cpu_time>1</cpu_time><webapi_port>0x10</webapi_port>"
                               "<elapsed_time>5</elapsed_time><cpu_time>2.5</cpu_time>"
                               "</vbox_checkpoint>"),
              0);
    EXPECT_EQ(cp.elapsed_time, 5);
    EXPECT_EQ(cp.cpu_time, 2.5);
    EXPECT_EQ(cp.webapi_port, 16);
    EXPECT_EQ(cp.remote_desktop_port, 7);
    EXPECT_EQ(log, "");
}

TEST_F(VboxCheckpointTest, ExtraElementGivesThreeUnexpectedLines) {
    EXPECT_EQ(parse_checkpoint(checkpoint_text("3.000000", "1.500000", 1, 2)
                                   .insert(18, "    <note>x</note>\n")),
              0);
    EXPECT_EQ(cp.elapsed_time, 3);
    EXPECT_EQ(cp.cpu_time, 1.5);
    EXPECT_EQ(cp.webapi_port, 1);
    EXPECT_EQ(cp.remote_desktop_port, 2);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        // Cuts each line after its first "): ", which ends the prefix before the message. The
        // message has the same characters in "parse(): ", and searching from the start of the line
        // leaves those in place.
        lines.push_back(log.substr(log.find("): ", start) + 3, end - log.find("): ", start) - 3));
    }
    // The unknown element is not skipped as a unit: its opening tag, its text and its closing tag
    // are each reported, and parsing then goes on with the known elements.
    EXPECT_THAT(lines, testing::ElementsAre("VBOX_CHECKPOINT::parse(): unexpected text note",
                                            "VBOX_CHECKPOINT::parse(): unexpected text x",
                                            "VBOX_CHECKPOINT::parse(): unexpected text /note"));
}

TEST_F(VboxCheckpointTest, CutFileIsParseErrorKeepingValuesBeforeTheCut) {
    std::string full = checkpoint_text("3.000000", "1.500000", 1, 2);
    // The tag is 13 characters long, so adding 15 keeps "1<" after it. The port's digit is there
    // but its closing tag is not, and the value is not stored.
    EXPECT_EQ(parse_checkpoint(full.substr(0, full.find("<webapi_port>") + 15)), ERR_XML_PARSE);
    EXPECT_EQ(cp.elapsed_time, 3);
    EXPECT_EQ(cp.cpu_time, 1.5);
    EXPECT_EQ(cp.webapi_port, 0);
    EXPECT_EQ(cp.remote_desktop_port, 0);
}

// The value 4 survives, so the fields are not cleared before the file has been opened.
TEST_F(VboxCheckpointTest, MissingFileIsOpenErrorWithoutMessage) {
    cp.elapsed_time = 4;  // stays as it is
    EXPECT_EQ(parse_logged(), ERR_FOPEN);
    EXPECT_EQ(log, "");
    EXPECT_EQ(cp.elapsed_time, 4);
}

// A known element inside a foreign root is not taken over, and an empty file gives the same error
// as a wrong root.
TEST_F(VboxCheckpointTest, OtherRootIsParseError) {
    EXPECT_EQ(parse_checkpoint("<vbox_job><elapsed_time>1</elapsed_time></vbox_job>"), ERR_XML_PARSE);
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(parse_checkpoint(""), ERR_XML_PARSE);
}

TEST_F(VboxCheckpointTest, ClearZeroesEveryField) {
    cp.elapsed_time = 1;
    cp.cpu_time = 2;
    cp.webapi_port = 3;
    cp.remote_desktop_port = 4;
    cp.clear();
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.cpu_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);
    EXPECT_EQ(cp.remote_desktop_port, 0);
}

// A write that fails anywhere leaves the previous checkpoint whole, logs one line and
// still returns 0.
TEST_F(VboxCheckpointTest, FailedWriteKeepsThePreviousCheckpoint) {
    update_logged(100, 50);
    const std::string previous = file_text(CHECKPOINT_FILENAME);
    const std::string temp = std::string(CHECKPOINT_FILENAME) + ".tmp";

    // The disk is full: the temporary file's content cannot reach it. The limit leaves
    // room for the log line, not for the checkpoint's text.
    {
        FULL_DISK full(150);
        ASSERT_TRUE(full.set);
        update_logged(200, 60);
    }
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), previous);
    EXPECT_EQ(write_failures(log), 1) << log;
    EXPECT_THAT(log, HasSubstr("can't write vbox_checkpoint.xml"));
    struct stat st;
    EXPECT_NE(lstat(temp.c_str(), &st), 0) << "temporary file left behind";

    // The temporary file cannot be created.
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    update_logged(300, 70);
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), previous);
    EXPECT_EQ(write_failures(log), 1) << log;
    ASSERT_EQ(rmdir(temp.c_str()), 0);

    // Once the disk has room again the next write goes through.
    update_logged(400, 80);
    EXPECT_EQ(file_text(CHECKPOINT_FILENAME), checkpoint_text("400.000000", "80.000000", 0, 0));
    EXPECT_EQ(log, "");
}

TEST_F(VboxCheckpointTest, UnreplaceableCheckpointIsLoggedOnce) {
    // The temporary file can be written here, but a file cannot replace a directory of the same
    // name, so it is the last step that fails. The temporary file must still be gone afterwards.
    ASSERT_EQ(mkdir(CHECKPOINT_FILENAME, 0755), 0);
    update_logged(1, 1);
    EXPECT_EQ(write_failures(log), 1) << log;
    struct stat st;
    EXPECT_NE(lstat((std::string(CHECKPOINT_FILENAME) + ".tmp").c_str(), &st), 0);
    // The port files do not depend on the checkpoint file.
    EXPECT_EQ(file_text(WEBAPI_FILENAME), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
}

// A writer killed at any moment leaves a checkpoint that parses and holds one of the
// states it wrote, never a mixture or a cut file.
TEST_F(VboxCheckpointTest, KilledWriterLeavesAWrittenState) {
    constexpr int webapi = 40123, rd = 40124;
    // Gives each round its own block of state numbers, so a number tells which writer made it:
    // round 3 starts at 3000000 and round 4 at 4000000.
    constexpr long states_per_writer = 1000000;
    // State i: elapsed i seconds, CPU i/4 (exact in binary and in "%f").
    auto state_text = [](long i) {
        char elapsed[64], cpu[64];
        snprintf(elapsed, sizeof elapsed, "%f", static_cast<double>(i));
        snprintf(cpu, sizeof cpu, "%f", i / 4.0);
        return checkpoint_text(elapsed, cpu, webapi, rd);
    };
    cp.webapi_port = webapi;
    cp.remote_desktop_port = rd;
    // Writes state 0 before any writer starts, so that a child killed before its first write still
    // leaves a file to parse. It matches the initial last_seen.
    cp.update(0, 0);

    std::mt19937 rng(12345);
    // Delays of 0 to 15 ms let the kill land at varying points of the child's work, including
    // before its first write.
    std::uniform_int_distribution<int> delay_us(0, 15000);
    long last_seen = 0;
    int advanced = 0;
    for (int round = 1; round <= 100; round++) {
        const long first = round * states_per_writer;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            VBOX_CHECKPOINT writer;
            writer.webapi_port = webapi;
            writer.remote_desktop_port = rd;
            // The loop has no exit, so the child cannot return into the test framework and run the
            // rest of the tests a second time; only the signal ends it.
            for (long i = first;; i++) writer.update(static_cast<double>(i), i / 4.0);
        }
        usleep(delay_us(rng));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status;
        // Waiting ensures that the writer is gone before its file is read, and the status below
        // confirms that it died from the signal and not from a crash of its own.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string text = file_text(CHECKPOINT_FILENAME);
        VBOX_CHECKPOINT read;
        ASSERT_EQ(read.parse(), 0) << "round " << round << ":\n" << text;
        const long i = static_cast<long>(read.elapsed_time);
        // Rebuilds the whole file from the elapsed time and compares every byte. For state 3000005
        // the CPU time must be 750001.250000, so a file mixing two states fails even though it
        // parses.
        ASSERT_EQ(text, state_text(i)) << "round " << round;
        // Either the state left by an earlier writer or one this writer wrote.
        ASSERT_TRUE(i == last_seen || (i >= first && i < first + states_per_writer))
            << "round " << round << ": state " << i;
        // Counts the rounds in which the killed writer had completed at least one write. An
        // unchanged state is allowed in a single round, but it says nothing about interrupted
        // writes.
        if (i != last_seen) advanced++;
        last_seen = i;
    }
    // The kills must have landed while writes were going on, or nothing was shown.
    EXPECT_GT(advanced, 10);
}

}  // namespace
