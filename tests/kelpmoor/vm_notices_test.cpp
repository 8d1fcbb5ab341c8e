/*
 * Checks how VirtualBox log lines that tell of a VM state change are recognised, how a growing log
 * is followed for them, and how the end of a process is noticed. The follower tests share a
 * fixture that starts with an empty VBox.log; they append text, read, and then take the answer.
 * Taking it clears it, so each expectation covers only what came since the one before, and the
 * order of appends and reads is part of the test. The process tests fork real children and reap
 * them before expecting a lasting end.
 */
#include "vm_notices.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "slot_dir.h"

namespace {

struct LINE_CASE {
    const char* line;
    bool state_line;
};

// The guest cases carry the same wording as real state lines, so only the "Guest Log:" prefix can
// tell them apart. In the run-together case the state text starts in mid-line with no separator
// before it.
const LINE_CASE LINE_CASES[] = {
    {"00:00:05.100000 Changing the VM state from 'RUNNING' to 'SUSPENDED'", true},
    {"00:00:05.100000 Changing the VM state from 'RUNNING' to 'SUSPENDED'.", true},
    {"00:01:42.677582 Console: Machine state changed to 'Paused'", true},
    {"00:00:03.704852 !!                 Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)", true},
    {"00:00:03.704852 !! VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)", true},
    {"00:10:00.000001 Resuming VM execution, reason 'host resume'", true},
    // Two lines run together, as a real 7.2 log has them.
    {"00:00:00.158102 fallback virtual nameserver: 50462730Changing the VM state from "
     "'CREATED' to 'POWERING_ON'", true},
    // Line ends as a Windows host writes them.
    {"00:01:46.875687 Changing the VM state from 'POWERING_OFF' to 'OFF'\r", true},
    // Not state changes.
    {"00:01:46.875816  RUNNING -> POWERING_OFF, SUSPENDED -> POWERING_OFF failed, because the "
     "VM state is actually OFF", false},
    {"00:00:03.704922 !! Skipping ring-0 registers and stack, rcErr=VINF_EM_TRIPLE_FAULT", false},
    {"00:00:00.019783 Process ID: 7561", false},
    {"", false},
    // What the guest writes is the guest's, whatever it says.
    {"00:00:07.000000 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'", false},
    {"00:00:07.000000 VMMDev: Guest Log: !! Guru Meditation 1155", false},
    {"00:00:07.000000 VMMDev: Guest Log: Console: Machine state changed to 'Paused'", false},
};

TEST(VmStateLine, KnowsEveryFormVirtualBoxWritesAndNoGuestLine) {
    for (const LINE_CASE& c : LINE_CASES) {
        EXPECT_EQ(is_vm_state_line(c.line), c.state_line) << c.line;
    }
}

class LogFollower : public SlotDirTest {
protected:
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next read. A missing file is created, which is how the tests begin a new log after a
    // rename.
    void append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }
    void SetUp() override {
        SlotDirTest::SetUp();
        slot.write("VBox.log", "");
    }
    // Reads and tells whether a state line came.
    bool state_line_after_read() {
        // A failed read is reported without ending the test, and the answer is taken all the same.
        EXPECT_TRUE(follower.read("VBox.log"));
        return follower.take_state_line();
    }

    VM_LOG_FOLLOWER follower;
};

// The first append comes before any read, so its state line counts as old and is skipped.
TEST_F(LogFollower, FirstReadStartsAtTheEndAndLaterOnesTakeOnlyWhatWasAppended) {
    append("VBox.log", "00:00:00.1 Changing the VM state from 'CREATED' to 'POWERING_ON'\n");
    EXPECT_FALSE(state_line_after_read());
    EXPECT_TRUE(follower.following());
    append("VBox.log", "00:00:01.0 VMMDev: Guest Log: booting\n");
    EXPECT_FALSE(state_line_after_read());
    append("VBox.log", "00:00:02.0 Console: Machine state changed to 'Paused'\n");
    EXPECT_TRUE(state_line_after_read());
    // Told once.
    EXPECT_FALSE(state_line_after_read());
    EXPECT_FALSE(follower.take_state_line());
}

TEST_F(LogFollower, LineIsLookedAtOnceItIsWhole) {
    EXPECT_FALSE(state_line_after_read());
    append("VBox.log", "00:00:02.0 Changing the VM st");
    EXPECT_FALSE(state_line_after_read());
    append("VBox.log", "ate from 'RUNNING' to 'SUSPENDED'");
    EXPECT_FALSE(state_line_after_read());
    // The newline completes the SUSPENDED line, and the rest begins another. The next append
    // brings only "NING'", which is no state line alone, so the unfinished start must be kept
    // between reads.
    append("VBox.log", "\n00:00:03.0 Changing the VM state from 'SUSPENDED' to 'RUN");
    EXPECT_TRUE(state_line_after_read());
    append("VBox.log", "NING'\n");
    EXPECT_TRUE(state_line_after_read());
}

TEST_F(LogFollower, RotatedLogIsReadToItsEndThenTheNewOneFromItsStart) {
    append("VBox.log", "00:00:00.1 Process ID: 100\n");
    EXPECT_FALSE(state_line_after_read());
    // The machine powered off (written to the old file after the last read) and was started
    // again: VirtualBox renames the log away and begins a new one.
    append("VBox.log", "00:00:09.0 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n");
    ASSERT_EQ(rename("VBox.log", "VBox.log.1"), 0);
    append("VBox.log", "00:00:00.1 Process ID: 200\n");
    // The new log holds only a process ID line, so the state line can only come from the unread
    // end of the renamed file.
    EXPECT_TRUE(state_line_after_read());
    // The new file is followed from where that read left it.
    append("VBox.log.1", "00:00:10.0 Console: Machine state changed to 'PoweredOff'\n");
    EXPECT_FALSE(state_line_after_read());
    append("VBox.log", "00:00:01.0 Console: Machine state changed to 'Running'\n");
    EXPECT_TRUE(state_line_after_read());
}

// Here the old file has nothing unread, so the answer must come from the new one.
TEST_F(LogFollower, RotationIntoAFreshLogWithAStateLineIsSeen) {
    append("VBox.log", "00:00:00.1 Process ID: 100\n");
    EXPECT_FALSE(state_line_after_read());
    ASSERT_EQ(rename("VBox.log", "VBox.log.1"), 0);
    append("VBox.log", "00:00:00.2 Changing the VM state from 'CREATED' to 'POWERING_ON'\n");
    EXPECT_TRUE(state_line_after_read());
}

TEST_F(LogFollower, LogCutShorterIsReadFromItsStart) {
    append("VBox.log", std::string(5000, 'x') + "\n");
    EXPECT_FALSE(state_line_after_read());
    // The last read ended at byte 5001, far beyond the end of this short text; reading on from
    // there would find nothing.
    slot.write("VBox.log", "00:00:00.2 Console: Machine state changed to 'Aborted'\n");
    EXPECT_TRUE(state_line_after_read());
}

TEST_F(LogFollower, MoreThanTheReadLimitCountsAsAStateLine) {
    EXPECT_FALSE(state_line_after_read());
    std::string line = "00:00:01.0 VMMDev: Guest Log: " + std::string(200, 'y') + "\n";
    // Each line is 231 bytes and none is a state line, so the size alone gives the answer: a state
    // change may have been in the part skipped.
    std::string flood;
    while (flood.size() <= VM_LOG_FOLLOWER::READ_LIMIT) flood += line;
    append("VBox.log", flood);
    EXPECT_TRUE(state_line_after_read());
    // What comes after the skipped part is read as before.
    append("VBox.log", line);
    EXPECT_FALSE(state_line_after_read());
}

// The same kind of text counts at the start of a line but not after 3 * LINE_LIMIT filler
// characters. Both lines must stay within READ_LIMIT, or the second would count for its size.
TEST_F(LogFollower, OverlongLineIsJudgedByItsStart) {
    EXPECT_FALSE(state_line_after_read());
    append("VBox.log", "00:00:01.0 Console: Machine state changed to '" +
                           std::string(3 * VM_LOG_FOLLOWER::LINE_LIMIT, 'z') + "'\n");
    EXPECT_TRUE(state_line_after_read());
    append("VBox.log", "00:00:02.0 " + std::string(3 * VM_LOG_FOLLOWER::LINE_LIMIT, 'z') +
                           " Console: Machine state changed to 'Paused'\n");
    EXPECT_FALSE(state_line_after_read());
}

TEST_F(LogFollower, LogThatAppearsLaterIsReadFromItsStart) {
    ASSERT_EQ(unlink("VBox.log"), 0);
    EXPECT_FALSE(follower.read("VBox.log"));
    EXPECT_FALSE(follower.following());
    append("VBox.log", "00:00:00.2 Changing the VM state from 'CREATED' to 'POWERING_ON'\n");
    // Unlike a log present at the first read, this one is read from its start, so the line already
    // in it counts.
    EXPECT_TRUE(state_line_after_read());
}

TEST_F(LogFollower, DirectoryInTheLogsPlaceIsNotFollowed) {
    ASSERT_EQ(unlink("VBox.log"), 0);
    ASSERT_EQ(mkdir("VBox.log", 0755), 0);
    EXPECT_FALSE(follower.read("VBox.log"));
    EXPECT_FALSE(follower.following());
    EXPECT_FALSE(follower.take_state_line());
}

TEST(VmProcessWatch, EndOfTheWatchedProcessIsSeen) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        // Leaves the child without returning into the test runner it was forked from.
        _exit(0);
    }
    VM_PROCESS_WATCH watch;
    EXPECT_TRUE(watch.watch(child));
    EXPECT_TRUE(watch.watching());
    EXPECT_FALSE(watch.ended());
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status;
    // SIGKILL takes effect asynchronously; waiting here makes sure the child is gone before its
    // end is expected.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(watch.ended());
    // It stays ended.
    EXPECT_TRUE(watch.ended());
    EXPECT_TRUE(watch.watching());
}

TEST(VmProcessWatch, ProcessThatIsGoneIsEndedAtOnceAndNoIdWatchesNothing) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    VM_PROCESS_WATCH watch;
    // The child is already reaped, so its id no longer names it. The call fails yet leaves the
    // watch ended, while an id of 0 resets it to neither watching nor ended.
    EXPECT_FALSE(watch.watch(child));
    EXPECT_TRUE(watch.ended());
    EXPECT_FALSE(watch.watch(0));
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(watch.ended());
}

}  // namespace
