#include "guest_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "slot_dir.h"

namespace {

class GuestFilesTest : public SlotDirTest {
protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(mkdir(SHARED_DIRECTORY, 0755), 0);
        job.fraction_done_filename = "progress";
        job.completion_trigger_file = "done";
        job.temporary_exit_trigger_file = "later";
    }
    void write_shared(const std::string& name, const std::string& content) {
        slot.write(shared_file_path(name), content);
    }
    // A link in "shared" to a host file the guest should not be able to read.
    void link_shared_to_host_file(const std::string& name, const std::string& content) {
        std::string target = slot.write("host_secret", content);
        ASSERT_EQ(symlink(target.c_str(), shared_file_path(name).c_str()), 0);
    }

    VBOX_JOB job;
};

TEST_F(GuestFilesTest, SharedFileExistsNeedsANameAndTheFile) {
    EXPECT_FALSE(shared_file_exists(""));
    EXPECT_FALSE(shared_file_exists("done"));
    write_shared("done", "");
    EXPECT_TRUE(shared_file_exists("done"));
}

TEST_F(GuestFilesTest, SharedFileExistsCountsALinkWithoutFollowingIt) {
    ASSERT_EQ(symlink("/nonexistent/target", shared_file_path("done").c_str()), 0);
    EXPECT_TRUE(shared_file_exists("done"));
}

struct FractionCase {
    const char* content;
    double expected;
};

class FractionDoneTest : public GuestFilesTest,
                         public ::testing::WithParamInterface<FractionCase> {};

TEST_P(FractionDoneTest, LastNumberInTheFinalBytesCounts) {
    write_shared("progress", GetParam().content);
    double fraction = -5;
    EXPECT_TRUE(read_fraction_done(fraction, job));
    EXPECT_DOUBLE_EQ(fraction, GetParam().expected);
}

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

TEST_F(GuestFilesTest, ProgressFifoDoesNotStallTheRead) {
    ASSERT_EQ(mkfifo(shared_file_path("progress").c_str(), 0644), 0);
    double fraction = 0.42;
    EXPECT_FALSE(read_fraction_done(fraction, job));
}

struct CompletionCase {
    const char* content;
    unsigned long exit_code;
    bool is_notice;
    const char* message;
};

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
    write_shared("done", "5" + std::string(1022, ' ') + "1\n2\n");
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 5u);
    EXPECT_TRUE(is_notice);  // the piece after the first 1023 characters is "1\n"
    EXPECT_EQ(message, "2\n");
}

TEST_F(GuestFilesTest, UnreadableCompletionFileGivesDefaultsAndKeepsNoticeFlag) {
    unsigned long exit_code = 77;
    bool is_notice = true;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_TRUE(is_notice);
    EXPECT_EQ(message, "");
}

TEST_F(GuestFilesTest, CompletionDirectoryReadsAsUnreadable) {
    ASSERT_EQ(mkdir(shared_file_path("done").c_str(), 0755), 0);
    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message = "old";
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_EQ(message, "");
}

TEST_F(GuestFilesTest, CompletionLinkToAHostFileIsNotRead) {
    link_shared_to_host_file("done", "9\n1\nsecret\n");
    unsigned long exit_code = 77;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    EXPECT_EQ(exit_code, 0u);
    EXPECT_FALSE(is_notice);
    EXPECT_EQ(message, "");
}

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

}  // namespace
