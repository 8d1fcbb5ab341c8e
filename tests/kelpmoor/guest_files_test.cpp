/*
 * Drives the host side's handling of files a guest leaves in the shared directory: each test puts
 * files, links, directories or a FIFO there, calls one of the functions declared in guest_files.h,
 * and checks the returned values, the log and what is left on disk. The fixtures build on one
 * another: the base prepares the directory and a job naming the files, and a derived one adds a
 * recording runtime that stands for the project client, plus log capture. Triggers and uploads are
 * checked over several passes, because the result of a pass depends on files deleted and flags set
 * by earlier ones. The periodic trickle also depends on a global report time, which its tests
 * reset first. The last group leaves files aside and checks how preferences become CPU and network
 * limits on a fake machine.
 */
#include "guest_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_init_data.h"
#include "case_text.h"
#include "driver_fakes.h"
#include "slot_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GuestFilesTest : public SlotDirTest {
protected:
    // The base set-up has to run before the shared directory is made. A failed assertion here
    // makes the framework skip the test body, so no test runs without that directory. The names
    // put in the job are relative to it, and the tests write their files under these same names.
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(mkdir(SHARED_DIRECTORY, 0755), 0);
        job.fraction_done_filename = "progress";
        job.completion_trigger_file = "done";
        job.temporary_exit_trigger_file = "later";
    }
    // Writes by ordinary path, so unlike the readers under test it goes through a link that stands
    // in for the shared directory itself.
    void write_shared(const std::string& name, const std::string& content) {
        slot.write(shared_file_path(name), content);
    }
    // A link in "shared" to a host file the guest should not be able to read.
    void link_shared_to_host_file(const std::string& name, const std::string& content) {
        // The target is a real, readable file with well-formed content, so a reader that followed
        // the link would return recognisable values instead of merely failing. An assertion that
        // fails here leaves only this helper, and the test goes on.
        std::string target = slot.write("host_secret", content);
        ASSERT_EQ(symlink(target.c_str(), shared_file_path(name).c_str()), 0);
    }

    // What the completion reader made of the file, from values it must overwrite.
    struct COMPLETION {
        // No expected result in the tests using this struct equals 77, so a status the reader
        // failed to store shows up at once.
        unsigned long exit_code = 77;
        bool is_notice = false;
        std::string message = "old";
    };
    COMPLETION read_completion() {
        COMPLETION c;
        read_completion_file_info(c.exit_code, c.is_notice, c.message, job);
        return c;
    }

    VBOX_JOB job;
};

TEST_F(GuestFilesTest, SharedFileExistsNeedsANameAndTheFile) {
    EXPECT_FALSE(shared_file_exists(""));
    EXPECT_FALSE(shared_file_exists("done"));
    write_shared("done", "");
    EXPECT_TRUE(shared_file_exists("done"));
}

// The link's target does not exist, so a check that followed the link would answer false. Counting
// the link itself matters for triggers: a trigger that is a link must be noticed in order to be
// deleted.
TEST_F(GuestFilesTest, SharedFileExistsCountsALinkWithoutFollowingIt) {
    ASSERT_EQ(symlink("/nonexistent/target", shared_file_path("done").c_str()), 0);
    EXPECT_TRUE(shared_file_exists("done"));
}

// One progress file and the fraction it must give. The content is a C string, so these cases
// cannot hold a zero byte.
struct FractionCase {
    const char* content;
    double expected;
};

// The framework finds this overload by the argument's type and uses it to describe the parameter
// of a failing case; without it the struct would be printed as raw bytes.
void PrintTo(const FractionCase& c, std::ostream* os) {
    *os << "progress file " << quoted_text(c.content);
}

class FractionDoneTest : public GuestFilesTest,
                         public ::testing::WithParamInterface<FractionCase> {};

TEST_P(FractionDoneTest, LastNumberInTheFinalBytesCounts) {
    write_shared("progress", GetParam().content);
    // The starting value lies outside 0 to 1, so a reader that returns true without storing a
    // result cannot pass. A file with no number in it is still a successful read, with fraction 0.
    double fraction = -5;
    EXPECT_TRUE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, GetParam().expected);
}

// Results are held within 0 to 1: 1.7 and inf give 1, -3 gives 0, while nan is passed over and the
// 0.3 before it counts. In the long row of fives the last 32 bytes are 31 fives and a newline; the
// leading "0." is cut off, so the value is about 5.6e30 and is held at 1. In the final case the
// cut line does no harm because 0.6 follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FractionDoneTest,
    ::testing::Values(FractionCase{"0.25\n0.5\n", 0.5}, FractionCase{"0.75\nabc\n", 0.75},
                      FractionCase{"1.7\n", 1.0}, FractionCase{"-3\n", 0.0},
                      FractionCase{"", 0.0}, FractionCase{"text only\n", 0.0},
                      FractionCase{"  0.4", 0.4}, FractionCase{"0.3\nnan\n", 0.3},
                      FractionCase{"inf\n", 1.0},
                      // Only the last 32 bytes are read: a number before them is lost,
                      // and a line cut by them reads from where the cut falls.
                      FractionCase{"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0.0},
                      FractionCase{"0.5555555555555555555555555555555555555555\n", 1.0},
                      FractionCase{"0.4\n0.5555555555555555555555555555555555555\n0.6\n", 0.6}));

// A missing file differs from an empty one: here the result is false and the caller's last
// fraction stays, whereas an empty file gives true and 0.
TEST_F(GuestFilesTest, MissingProgressFileLeavesFractionUntouched) {
    double fraction = 0.42;
    EXPECT_FALSE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, 0.42);
}

TEST_F(GuestFilesTest, ProgressLinkIsNotFollowed) {
    link_shared_to_host_file("progress", "0.5\n");
    double fraction = 0.42;
    EXPECT_FALSE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, 0.42);
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, and no one
// does so here. A reader that opened it that way would hang the test rather than fail it.
TEST_F(GuestFilesTest, ProgressFifoDoesNotStallTheRead) {
    ASSERT_EQ(mkfifo(shared_file_path("progress").c_str(), 0644), 0);
    double fraction = 0.42;
    EXPECT_FALSE(read_fraction_done(fraction, job));
}

// One completion file and what it must yield: the first line is the status, the second the notice
// flag, and everything after them the message with its newlines kept.
struct CompletionCase {
    const char* content;
    unsigned long exit_code;
    bool is_notice;
    const char* message;
};

void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << "completion file " << quoted_text(c.content);
}

class CompletionFileTest : public GuestFilesTest,
                           public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionFileTest, ReadsStatusNoticeAndMessage) {
    write_shared("done", GetParam().content);
    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, GetParam().exit_code);
    EXPECT_EQ(is_notice, GetParam().is_notice);
    EXPECT_EQ(message, GetParam().message);
}

// The status is parsed leniently: leading spaces and a plus sign are accepted and parsing stops at
// the first character that is no digit, so "  +12abc" gives 12, and "text" gives 0. Any non-zero
// second line sets the notice flag, as 7 does. Lines that are absent leave status 0, no notice and
// an empty message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionFileTest,
    ::testing::Values(CompletionCase{"3\n1\nDone\n", 3, true, "Done\n"},
                      CompletionCase{"3\n0\nDone\n", 3, false, "Done\n"},
                      CompletionCase{"0\n", 0, false, ""}, CompletionCase{"", 0, false, ""},
                      CompletionCase{"  +12abc\n7\nline one\nline two", 12, true,
                                     "line one\nline two"},
                      CompletionCase{"text\n\n", 0, false, ""},
                      // Beyond the range of int the value is held at the end of it.
                      CompletionCase{"99999999999999999999\n", 2147483647, false, ""}));

TEST_F(GuestFilesTest, CompletionFileLongLineReadsAsSeveralLines) {
    // The "5" and 1022 spaces fill exactly one piece of 1023 characters, so the rest of that
    // physical line is taken as the second line. One space fewer would move the "1" into the first
    // piece and change all that follows.
    write_shared("done", "5" + std::string(1022, ' ') + "1\n2\n");
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 5u);
    EXPECT_TRUE(is_notice);  // the piece after the first 1023 characters is "1\n"
    EXPECT_EQ(message, "2\n");
}

// The file was never written. Status and message are reset, but the notice flag keeps the value
// the caller passed in, so a caller has to initialise it.
TEST_F(GuestFilesTest, UnreadableCompletionFileGivesDefaultsAndKeepsNoticeFlag) {
    unsigned long exit_code = 77;
    bool is_notice = true;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "");
}

// A directory can often be opened for reading although its content cannot be read as a file, so a
// successful open alone must not count as a readable completion file.
TEST_F(GuestFilesTest, CompletionDirectoryReadsAsUnreadable) {
    ASSERT_EQ(mkdir(shared_file_path("done").c_str(), 0755), 0);
    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(message, "");
}

// Had the link been followed, the result would be status 9, a notice and the text "secret"; each
// of the three checks rules out one of these.
TEST_F(GuestFilesTest, CompletionLinkToAHostFileIsNotRead) {
    link_shared_to_host_file("done", "9\n1\nsecret\n");
    COMPLETION got = read_completion();
    EXPECT_EQ(got.exit_code, 0u);
    EXPECT_FALSE(got.is_notice);
    EXPECT_EQ(got.message, "");
}

// The status is stored in an unsigned long, where -1 becomes the largest value of that type.
// Narrowing it to int gives -1 again, which is how a negative status survives the trip.
TEST_F(GuestFilesTest, NegativeCompletionStatusIsStoredAsTheConversionWould) {
    write_shared("done", "-1\n");
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(static_cast<int>(exit_code), -1);
}

TEST_F(GuestFilesTest, TemporaryExitFileGivesDelayNoticeAndMessage) {
    write_shared("later", "600\n1\nBack later\n");
    int delay = 86400;
    bool is_notice = false;
    std::string message;
    read_temporary_exit_file_info(delay, is_notice, message, job);
    EXPECT_EQ(delay, 600);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "Back later\n");
}

// The first pass has no file at all and the second has a link; both must replace the one-day
// starting value with 0. The order matters, since the link stays in place once it is made.
TEST_F(GuestFilesTest, UnreadableTemporaryExitFileGivesNoDelay) {
    for (bool as_link : {false, true}) {
        if (as_link) link_shared_to_host_file("later", "600\n1\nsecret\n");
        int delay = 86400;
        bool is_notice = false;
        std::string message = "old";
        read_temporary_exit_file_info(delay, is_notice, message, job);
        EXPECT_EQ(delay, 0);
        EXPECT_FALSE(is_notice);
        EXPECT_EQ(message, "");
    }
}

// Adds the runtime double, which records trickles, upload requests and status queries, failed ones
// included. The framework builds a new fixture for each test, so these records start empty.
class TriggerTest : public GuestFilesTest {
protected:
    // Runs `check` with the wrapper's log kept in `log`.
    template <class F>
    void logged(F check) {
        // The framework allows one stderr capture at a time, so calls to this helper cannot be
        // nested. Each call replaces the previous log, which means a check on the log concerns
        // only the latest captured pass.
        testing::internal::CaptureStderr();
        check();
        log = testing::internal::GetCapturedStderr();
    }

    RECORDING_RUNTIME runtime;
    std::string log;
};

// Sending and deleting belong together: the first pass removes both files, so the second finds
// nothing to send. When the guest writes t1 again, that is a new event and brings the third
// trickle, with the new text.
TEST_F(TriggerTest, TrickleSentOncePerAppearanceAndResentWhenTheFileReappears) {
    job.trickle_trigger_files = {"t1", "t2"};
    write_shared("t2", "second");
    write_shared("t1", "<msg>first</msg>\n");
    logged([&] { check_trickle_triggers(job, runtime); });
    ASSERT_EQ(runtime.trickles.size(), 2u);
    EXPECT_EQ(runtime.trickles[0].variety, "t1");  // job order, not the order of writing
    EXPECT_EQ(runtime.trickles[0].text, "<msg>first</msg>\n");
    EXPECT_EQ(runtime.trickles[1].variety, "t2");
    EXPECT_EQ(runtime.trickles[1].text, "second");
    EXPECT_THAT(log, HasSubstr("Reporting a trickle. (t1)"));
    EXPECT_FALSE(shared_file_exists("t1"));
    EXPECT_FALSE(shared_file_exists("t2"));

    check_trickle_triggers(job, runtime);
    EXPECT_EQ(runtime.trickles.size(), 2u);

    write_shared("t1", "again");
    check_trickle_triggers(job, runtime);
    ASSERT_EQ(runtime.trickles.size(), 3u);
    EXPECT_EQ(runtime.trickles[2].text, "again");
}

// The fake records the attempt even though it returns an error, hence the one entry. The file is
// gone by the second pass, so setting the result back to 0 brings no second attempt.
TEST_F(TriggerTest, FailedTrickleIsLoggedAndDroppedWithTheFile) {
    job.trickle_trigger_files = {"t1"};
    write_shared("t1", "x");
    runtime.trickle_result = -108;
    logged([&] { check_trickle_triggers(job, runtime); });
    EXPECT_THAT(log, HasSubstr("nuvix_send_trickle_up() failed: "));
    EXPECT_THAT(log, HasSubstr(" (-108)"));
    EXPECT_FALSE(shared_file_exists("t1"));
    runtime.trickle_result = 0;
    check_trickle_triggers(job, runtime);
    EXPECT_EQ(runtime.trickles.size(), 1u);
}

// The link must be removed even though it is not read, or each later pass would find it and log
// the same error. Removal acts on the link itself, which the last check confirms by reading the
// target.
TEST_F(TriggerTest, TriggerLinkIsDeletedWithoutSendingItsTarget) {
    job.trickle_trigger_files = {"t1"};
    link_shared_to_host_file("t1", "host secret");
    logged([&] { check_trickle_triggers(job, runtime); });
    EXPECT_TRUE(runtime.trickles.empty());
    EXPECT_THAT(log, HasSubstr("ERROR: can't read trickle trigger file t1"));
    EXPECT_FALSE(shared_file_exists("t1"));
    EXPECT_EQ(file_text(slot / "host_secret"), "host secret");  // the target is untouched
}

// The guest's delay is held within 0 to one week, the end it passed named in a warning.
struct DelayCase {
    const char* first_line;
    int delay;
    bool warned;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << "delay " << c.first_line; }

class TemporaryExitDelayTest : public TriggerTest,
                               public ::testing::WithParamInterface<DelayCase> {};

TEST_P(TemporaryExitDelayTest, IsHeldWithinAWeekWithAWarning) {
    write_shared("later", std::string(GetParam().first_line) + "\n1\nBack later\n");
    int delay = 86400;
    bool is_notice = false;
    std::string message;
    // For "-100" the log must hold "(-100 seconds) is outside 0 to 604800 seconds; 0 is used.";
    // for a delay within range the captured log must be entirely empty. Correcting the delay does
    // not affect the notice flag or the message.
    logged([&] { read_temporary_exit_file_info(delay, is_notice, message, job); });
    EXPECT_EQ(delay, GetParam().delay);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "Back later\n");
    if (GetParam().warned) {
        EXPECT_THAT(log, HasSubstr("WARNING: the guest's temporary-exit delay (" +
                                   std::string(GetParam().first_line) +
                                   " seconds) is outside 0 to 604800 seconds; " +
                                   std::to_string(GetParam().delay) + " is used.\n"));
    } else {
        EXPECT_EQ(log, "");
    }
}

// Both ends of the range are accepted without a warning: 0 and 604800, which is 7 times 86400. One
// step past either end is corrected to that end, so -1 gives 0 and 604801 gives 604800.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryExitDelayTest,
    ::testing::Values(DelayCase{"600", 600, false}, DelayCase{"0", 0, false},
                      DelayCase{"604800", 604800, false}, DelayCase{"-100", 0, true},
                      DelayCase{"-1", 0, true}, DelayCase{"604801", 604800, true},
                      DelayCase{"2147483647", 604800, true}));

// Whatever the guest leaves in a trigger file (nothing, bytes that are no text, megabytes),
// every reader returns with values taken from the file and the task goes on.
struct HostileTriggerCase {
    const char* what;
    std::string content;
    double fraction;
    unsigned long exit_code;
    bool is_notice;
    std::string message;
    std::string trickle;  // text handed on as a trickle-up: up to the first zero byte
};

void PrintTo(const HostileTriggerCase& c, std::ostream* os) { *os << c.what; }

// 8388608 bytes, 128 times the 65536-byte limit.
const std::string huge_line(8 << 20, 'z');

class HostileTriggerTest : public TriggerTest,
                           public ::testing::WithParamInterface<HostileTriggerCase> {};

// The same bytes go to every file, so the readers can be compared directly: the delay must equal
// the status, which holds because no status in these cases lies outside the delay's range.
TEST_P(HostileTriggerTest, EveryReaderReturnsWhatTheFileHolds) {
    const HostileTriggerCase& c = GetParam();
    for (const char* name : {"progress", "done", "later", "t1"}) write_shared(name, c.content);
    job.trickle_trigger_files = {"t1"};

    double fraction = -1;
    EXPECT_TRUE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, c.fraction);

    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(is_notice, c.is_notice);
    // Compares with == inside EXPECT_TRUE and prints only the size, since EXPECT_EQ would put tens
    // of thousands of bytes into a failure report.
    EXPECT_TRUE(message == c.message) << message.size() << " bytes";

    int delay = -1;
    is_notice = false;
    read_temporary_exit_file_info(delay, is_notice, message, job);
    EXPECT_EQ(delay, static_cast<int>(c.exit_code));
    EXPECT_TRUE(message == c.message) << message.size() << " bytes";

    logged([&] { check_trickle_triggers(job, runtime); });
    ASSERT_EQ(runtime.trickles.size(), 1u);
    EXPECT_EQ(runtime.trickles[0].variety, "t1");
    EXPECT_TRUE(runtime.trickles[0].text == c.trickle) << runtime.trickles[0].text.size();
    EXPECT_FALSE(shared_file_exists("t1"));
}

// An empty trigger is still a readable one, so it sends a trickle with empty text, unlike a
// trigger that cannot be read. The binary case passes its length explicitly; otherwise the string
// would end at the embedded zero byte, which is where both message and trickle must stop. In the
// limit case 5 bytes of header and GUEST_FILE_SIZE_LIMIT - 5 letters make a file of exactly the
// limit, and its tail holds only letters, so the fraction is 0.
INSTANTIATE_TEST_SUITE_P(
    Contents, HostileTriggerTest,
    ::testing::Values(
        HostileTriggerCase{"empty", "", 0.0, 0, false, "", ""},
        HostileTriggerCase{"binary", std::string("7\xff\xfe\n1\n\x80\x01msg\0tail", 15), 1.0,
                           7, true, "\x80\x01msg", "7\xff\xfe\n1\n\x80\x01msg"},
        // The largest file read whole: the message keeps every byte after the two lines.
        HostileTriggerCase{"at the limit", "12\n1\n" + std::string(GUEST_FILE_SIZE_LIMIT - 5, 'z'),
                           0.0, 12, true, std::string(GUEST_FILE_SIZE_LIMIT - 5, 'z'),
                           "12\n1\n" + std::string(GUEST_FILE_SIZE_LIMIT - 5, 'z')}));

// A trigger past the limit is not read at all: it is handled as a file that cannot be read
// (status or delay 0, no message, no trickle), while the progress file's tail still counts.
TEST_F(TriggerTest, FilesPastTheSizeLimitReadAsUnreadable) {
    // The content starts with a valid status and notice line, so a reader that kept the beginning
    // of a large file would return 12 and a notice. The last 32 bytes end in a line holding 0.5,
    // which is all the progress reader needs.
    const std::string content = "12\n1\n" + huge_line + "\n0.5\n";
    for (const char* name : {"progress", "done", "later", "t1"}) write_shared(name, content);
    job.trickle_trigger_files = {"t1"};

    double fraction = -1;
    EXPECT_TRUE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, 0.5);

    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message = "old";
    logged([&] { read_completion_file_info(exit_code, is_notice, message, job); });
    EXPECT_EQ(exit_code, 0u);
    EXPECT_FALSE(is_notice);
    EXPECT_EQ(message, "");
    EXPECT_THAT(log, HasSubstr("ERROR: guest file 'done' is larger than 65536 bytes; it is not "
                               "read.\n"));

    int delay = -1;
    logged([&] { read_temporary_exit_file_info(delay, is_notice, message, job); });
    EXPECT_EQ(delay, 0);
    EXPECT_EQ(message, "");

    logged([&] { check_trickle_triggers(job, runtime); });
    EXPECT_TRUE(runtime.trickles.empty());
    EXPECT_THAT(log, HasSubstr("ERROR: can't read trickle trigger file t1"));
    EXPECT_FALSE(shared_file_exists("t1"));
}

// Names with a directory are walked from "shared" one component at a time: a component that
// is a link (to a host directory here) makes the file unreachable, for reading, checking
// and deleting alike.
TEST_F(TriggerTest, PathThroughALinkedDirectoryIsNotReached) {
    ASSERT_EQ(mkdir((slot / "host").c_str(), 0755), 0);
    slot.write("host/done", "9\n1\nhost file\n");
    slot.write("host/t1", "host secret");
    slot.write("host/part1", "host data");
    // A relative link target is resolved from the directory holding the link, so "../host" leads
    // from the shared directory to the one created above. The files behind it really exist, and
    // what stops the readers is the link on the way.
    ASSERT_EQ(symlink("../host", shared_file_path("sub").c_str()), 0);
    job.completion_trigger_file = "sub/done";
    job.trickle_trigger_files = {"sub/t1"};
    job.intermediate_upload_files.resize(1);
    job.intermediate_upload_files[0].file = "sub/part1";

    EXPECT_FALSE(shared_file_exists("sub/done"));
    COMPLETION got = read_completion();
    EXPECT_EQ(got.exit_code, 0u);
    EXPECT_EQ(got.message, "");
    check_trickle_triggers(job, runtime);
    check_intermediate_uploads(job, runtime);
    EXPECT_TRUE(runtime.trickles.empty());
    EXPECT_TRUE(runtime.uploads_requested.empty());
    EXPECT_FALSE(delete_shared_file("sub/t1"));
    EXPECT_EQ(file_text(slot / "host/t1"), "host secret");

    // The same names in a real directory are reached.
    ASSERT_EQ(unlink(shared_file_path("sub").c_str()), 0);
    ASSERT_EQ(mkdir(shared_file_path("sub").c_str(), 0755), 0);
    write_shared("sub/done", "3\n0\n");
    EXPECT_EQ(read_completion().exit_code, 3u);
}

TEST_F(TriggerTest, NamesThatCouldClimbOutOfSharedAreNotReached) {
    // Lies just outside the shared directory, where "../done" would arrive if it were followed.
    // Its content is compared at the end to show that no delete call reached it.
    slot.write("done", "9\n");
    for (const char* name : {"../done", "./../done", "sub/../../done", "/done", "sub//x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(shared_file_exists(name));
        struct stat st;
        // A refused name is reported as ENOENT, just like a file that does not exist, so callers
        // need no separate case for it.
        EXPECT_EQ(shared_file_status(name, st), ENOENT);
        EXPECT_FALSE(delete_shared_file(name));
    }
    EXPECT_EQ(file_text(slot / "done"), "9\n");
}

// A pass reaches "shared" through one descriptor opened for the whole visit: within it,
// every reader reaches what it reaches without one, and nothing more.
TEST_F(TriggerTest, ReadersWithinAVisitReachWhatTheyReachWithout) {
    ASSERT_EQ(mkdir((slot / "host").c_str(), 0755), 0);
    slot.write("host/t1", "host secret");
    slot.write("done", "9\n");
    ASSERT_EQ(symlink("../host", shared_file_path("sub").c_str()), 0);
    link_shared_to_host_file("later", "5\n1\nhost file\n");
    write_shared("progress", "0.25\n");
    write_shared("t2", "from the guest");
    job.completion_trigger_file = "real/done";
    job.trickle_trigger_files = {"sub/t1", "t2"};
    ASSERT_EQ(mkdir(shared_file_path("real").c_str(), 0755), 0);
    write_shared("real/done", "3\n1\nfinished\n");

    // Stays alive to the end of the test, so every call below runs within the visit. If the end of
    // the inner visit closed the shared descriptor, the reads that follow would fail.
    SHARED_DIRECTORY_VISIT visit;
    {
        // A visit within a visit leaves the outer one's descriptor open when it ends.
        SHARED_DIRECTORY_VISIT inner;
    }
    double fraction = -1;
    EXPECT_TRUE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, 0.25);
    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 3u);
    EXPECT_EQ(message, "finished\n");
    int delay = -1;
    read_temporary_exit_file_info(delay, is_notice, message, job);
    EXPECT_EQ(delay, 0);
    EXPECT_EQ(message, "");
    for (const char* name : {"../done", "sub/../../done", "sub/t1", "/done"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(shared_file_exists(name));
        EXPECT_FALSE(delete_shared_file(name));
    }
    // Of the two triggers in the job only t2 is sent: sub/t1 lies behind a link and is passed over
    // without stopping the loop.
    logged([&] { check_trickle_triggers(job, runtime); });
    ASSERT_EQ(runtime.trickles.size(), 1u);
    EXPECT_EQ(runtime.trickles[0].text, "from the guest");
    EXPECT_FALSE(shared_file_exists("t2"));
    EXPECT_EQ(file_text(slot / "host/t1"), "host secret");
    EXPECT_EQ(file_text(slot / "done"), "9\n");
}

// A "shared" that is a link is not opened by a visit, with or without one alive.
TEST_F(TriggerTest, VisitOfASharedDirectoryThatIsALinkReachesNothing) {
    // The real directory is moved aside and a link put under its name, so ordinary paths still
    // work and the completion file does exist. The readers must find nothing all the same.
    ASSERT_EQ(rename(SHARED_DIRECTORY, (slot / "elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", SHARED_DIRECTORY), 0);
    write_shared("done", "9\n1\nthrough the link\n");
    SHARED_DIRECTORY_VISIT visit;
    EXPECT_FALSE(shared_file_exists("done"));
    COMPLETION got = read_completion();
    EXPECT_EQ(got.exit_code, 0u);
    EXPECT_EQ(got.message, "");
}

// The entry is marked ignored as well as refused, so it is settled for good rather than examined
// again on each pass.
TEST_F(TriggerTest, UploadFileThatIsALinkIsNeverRequested) {
    job.intermediate_upload_files.resize(1);
    job.intermediate_upload_files[0].file = "part1";
    link_shared_to_host_file("part1", "host data");
    logged([&] { check_intermediate_uploads(job, runtime); });
    EXPECT_TRUE(runtime.uploads_requested.empty());
    EXPECT_TRUE(job.intermediate_upload_files[0].ignore);
    EXPECT_THAT(log, HasSubstr("ERROR: intermediate upload file part1 is not a regular file; it "
                               "is not uploaded."));
}

TEST_F(TriggerTest, UploadRequestedOnceThenPolledUntilDone) {
    job.intermediate_upload_files.resize(2);
    job.intermediate_upload_files[0].file = "part1";
    job.intermediate_upload_files[1].file = "part2";
    write_shared("part1", "data");
    int status = -161;
    // The lambda captures the local status by reference, so the later assignment of 0 changes what
    // the fake answers without installing a new function. The non-zero value stands for an upload
    // that has not finished.
    runtime.upload_status_of = [&](const std::string&) { return status; };

    logged([&] { check_intermediate_uploads(job, runtime); });
    EXPECT_THAT(runtime.uploads_requested, ElementsAre("part1"));
    EXPECT_THAT(log, HasSubstr("Reporting an intermediate file. (part1)"));
    EXPECT_TRUE(job.intermediate_upload_files[0].reported);
    // The pass that requests an upload does not query it. Each later pass asks once until the
    // answer is 0, which gives two queries while pending and a third that sees the end. The entry
    // is then ignored and the count stays at 3. The second entry's file is never written, so it is
    // never requested.
    EXPECT_TRUE(runtime.upload_status_queries.empty());

    check_intermediate_uploads(job, runtime);
    check_intermediate_uploads(job, runtime);
    EXPECT_EQ(runtime.uploads_requested.size(), 1u);
    EXPECT_THAT(runtime.upload_status_queries, ElementsAre("part1", "part1"));

    status = 0;
    logged([&] { check_intermediate_uploads(job, runtime); });
    EXPECT_THAT(log, HasSubstr("Intermediate file uploaded. (part1)"));
    EXPECT_TRUE(job.intermediate_upload_files[0].ignore);
    check_intermediate_uploads(job, runtime);
    EXPECT_EQ(runtime.upload_status_queries.size(), 3u);
    EXPECT_EQ(runtime.uploads_requested.size(), 1u);
    EXPECT_TRUE(shared_file_exists("part1"));  // upload files are never touched
}

// A refused request sets the ignore flag but not the reported flag. Three further passes with a
// working runtime therefore neither repeat the request nor ask for a status.
TEST_F(TriggerTest, FailedUploadRequestIsNeverRetried) {
    job.intermediate_upload_files.resize(1);
    job.intermediate_upload_files[0].file = "part1";
    write_shared("part1", "data");
    runtime.upload_result = -108;
    logged([&] { check_intermediate_uploads(job, runtime); });
    EXPECT_THAT(log, HasSubstr("nuvix_upload_file() failed: "));
    EXPECT_TRUE(job.intermediate_upload_files[0].ignore);
    EXPECT_FALSE(job.intermediate_upload_files[0].reported);
    runtime.upload_result = 0;
    for (int i = 0; i < 3; ++i) check_intermediate_uploads(job, runtime);
    EXPECT_EQ(runtime.uploads_requested.size(), 1u);
    EXPECT_TRUE(runtime.upload_status_queries.empty());
}

// An absent file is not a failure: the entry stays unreported, so a later pass can still request
// it once the guest has written it.
TEST_F(TriggerTest, UploadWaitsForItsFile) {
    job.intermediate_upload_files.resize(1);
    job.intermediate_upload_files[0].file = "part1";
    check_intermediate_uploads(job, runtime);
    EXPECT_TRUE(runtime.uploads_requested.empty());
    EXPECT_FALSE(job.intermediate_upload_files[0].reported);
}

TEST_F(TriggerTest, PeriodicTrickleAtEachMultipleOfThePeriod) {
    // The report time is a global that outlives each test, so it has to be reset or the outcome
    // would depend on the order of the tests.
    last_trickle_report_time = 0;
    double period = 3600;
    std::vector<double> sent_at;
    for (double elapsed = 1; elapsed <= 11000; elapsed += 1) {
        size_t before = runtime.trickles.size();
        check_trickle_period(elapsed, period, runtime);
        if (runtime.trickles.size() > before) sent_at.push_back(elapsed);
    }
    EXPECT_THAT(sent_at, ElementsAre(3600, 7200, 10800));
    ASSERT_EQ(runtime.trickles.size(), 3u);
    EXPECT_EQ(runtime.trickles[0].variety, "cpu_time");
    EXPECT_EQ(runtime.trickles[1].text, "<cpu_time>7200.000000</cpu_time>");
}

// With the last report at 0, an elapsed time of 5000 is already past the 3600-second period, so a
// trickle goes out on the first call. The period then runs from that report: the next one is due
// at 8600, and 8599 sends nothing. The failed attempt counts as a report too, so it is not
// repeated early.
TEST_F(TriggerTest, RestartedTaskSendsItsFirstPeriodicTrickleAtOnce) {
    last_trickle_report_time = 0;
    double period = 3600, elapsed = 5000;
    runtime.trickle_result = -108;
    logged([&] { check_trickle_period(elapsed, period, runtime); });
    EXPECT_EQ(runtime.trickles.size(), 1u);
    EXPECT_THAT(log, HasSubstr("Status Report: Trickle-Up Event."));
    EXPECT_THAT(log, HasSubstr("Sending Trickle-Up Event failed (-108)."));
    elapsed = 8599;
    check_trickle_period(elapsed, period, runtime);
    EXPECT_EQ(runtime.trickles.size(), 1u);
}

// The vectors list the values of all expected calls to the machine, in order; an empty one means
// that the setter must not be called at all.
struct ThrottleCase {
    double cpu_usage_limit, max_down, max_up;
    std::vector<int> cpu_caps, network_limits;
};

void PrintTo(const ThrottleCase& c, std::ostream* os) {
    *os << "CPU limit " << c.cpu_usage_limit << "%, down " << c.max_down << " B/s, up "
        << c.max_up << " B/s";
}

class ThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottleTest, PreferencesBecomeMachineLimits) {
    const ThrottleCase& c = GetParam();
    APP_INIT_DATA init_data;
    init_data.global_preferences.cpu_usage_limit = c.cpu_usage_limit;
    init_data.global_preferences.max_bytes_sec_down = c.max_down;
    init_data.global_preferences.max_bytes_sec_up = c.max_up;
    FAKE_VM vm;
    set_throttles(init_data, vm);
    EXPECT_EQ(vm.cpu_caps, c.cpu_caps);
    EXPECT_EQ(vm.network_limits, c.network_limits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleTest,
    ::testing::Values(ThrottleCase{0, 20480, 0, {100}, {20}},
                      ThrottleCase{50, 0, 0, {50}, {}},
                      ThrottleCase{0.5, 0, 0, {1}, {}},
                      ThrottleCase{75.9, 0, 10240, {75}, {10}},
                      ThrottleCase{100, 40960, 10240, {100}, {10}},  // the stricter one
                      ThrottleCase{100, 10240, 40960, {100}, {10}},
                      ThrottleCase{100, 10240, 10240, {100}, {10}},
                      ThrottleCase{100, 3000, 0, {100}, {2}},
                      // Below 1 KB/s is still a limit, not the controller's "no limit".
                      ThrottleCase{100, 500, 0, {100}, {1}}));

}  // namespace
