// clientsim's readers against files and messages written by hand in the runtime's formats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "error_numbers.h"
#include "readers.h"

namespace fs = std::filesystem;

namespace {

// Gives each test that reads files its own scratch directory, so equal file names in different
// tests cannot meet. The plain TEST cases parse strings and need none.
class ReadersTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array, not a
        // pointer to a literal. The assignment copies the result before the array goes out of
        // scope.
        char templ[] = "/tmp/clientsim_readers_XXXXXX";
        dir = mkdtemp(templ);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Writes the bytes unchanged and returns the full path, so a call can stand directly in a
    // reader's argument list. The temporary stream closes at the end of its statement, so the file
    // is complete before the path is handed out. An existing file of that name is replaced.
    std::string put(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir;
};

TEST(StatusMessage, ReadsEveryElementTheRuntimeSends) {
    STATUS_MESSAGE m;
    // The numbers come in exponent form: 1.250000e+01 has to be read as 12.5 and 7.500000e-01 as
    // 0.75.
    ASSERT_TRUE(parse_status_message(
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<want_network>1</want_network>\n"
        "<fraction_done>7.500000e-01</fraction_done>\n"
        "<other_pid>4321</other_pid>\n"
        "<bytes_sent>100.000000</bytes_sent>\n"
        "<bytes_received>2048.500000</bytes_received>\n",
        m));
    EXPECT_DOUBLE_EQ(*m.current_cpu_time, 12.5);
    EXPECT_DOUBLE_EQ(*m.checkpoint_cpu_time, 10);
    EXPECT_DOUBLE_EQ(*m.fraction_done, 0.75);
    EXPECT_EQ(*m.other_pid, 4321);
    EXPECT_DOUBLE_EQ(*m.bytes_sent, 100);
    EXPECT_DOUBLE_EQ(*m.bytes_received, 2048.5);
    EXPECT_TRUE(m.want_network);
}

TEST(StatusMessage, MissingOrMalformedElementsStayEmpty) {
    STATUS_MESSAGE m;
    // One readable element is enough for success. "half" is no number and the last end tag lacks
    // its closing bracket, so those two fields stay empty without spoiling current_cpu_time.
    ASSERT_TRUE(parse_status_message(
        "<current_cpu_time>3.0</current_cpu_time>\n<fraction_done>half</fraction_done>\n"
        "<bytes_sent>12</bytes_sent", m));
    EXPECT_DOUBLE_EQ(*m.current_cpu_time, 3);
    EXPECT_FALSE(m.fraction_done);
    EXPECT_FALSE(m.bytes_sent);  // no end tag
    EXPECT_FALSE(m.checkpoint_cpu_time);
    EXPECT_FALSE(m.want_network);
    // A message without a single status element is refused, which tells the caller that it is some
    // other message.
    EXPECT_FALSE(parse_status_message("<heartbeat/>", m));
}

TEST_F(ReadersTest, FinishFileWithStatusOnly) {
    FINISH_FILE f;
    std::string raw;
    ASSERT_EQ(read_finish_file(put("nuvix_finish_called", "0\n"), f, raw), 0);
    EXPECT_EQ(f.status, 0);
    EXPECT_FALSE(f.has_message);
    EXPECT_FALSE(f.notice);
}

TEST_F(ReadersTest, FinishFileWithMessageAndNotice) {
    FINISH_FILE f;
    std::string raw;
    ASSERT_EQ(read_finish_file(put("f", "1\nVM failed\nnotice\n"), f, raw), 0);
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(f.has_message);
    EXPECT_EQ(f.message, "VM failed");
    EXPECT_TRUE(f.notice);
    // f still holds the first file's values, so the check of notice below also shows that the
    // reader clears what the new file does not set. The third line here is empty and does not
    // count as a notice.
    ASSERT_EQ(read_finish_file(put("g", "194\nAborted\n\n"), f, raw), 0);
    EXPECT_EQ(f.status, 194);
    EXPECT_EQ(f.message, "Aborted");
    EXPECT_FALSE(f.notice);
}

TEST_F(ReadersTest, TemporaryExitFileLines) {
    struct CASE {
        const char* content;
        int delay;
        bool has_reason;
        const char* reason;
        bool notice;
    };
    // The first line is the delay, the second the reason, and a third line "notice" sets the flag.
    // The reason is a whole line: the double space in the last row has to survive.
    const CASE cases[] = {
        {"600\n", 600, false, "", false},
        {"86400\nVM job unmanageable, restarting later.\n", 86400, true,
         "VM job unmanageable, restarting later.", false},
        {"300\nWaiting to acquire slot directory lock.  Another instance may be running.\nnotice\n",
         300, true, "Waiting to acquire slot directory lock.  Another instance may be running.",
         true},
    };
    for (const CASE& c : cases) {
        // A fresh object for each row, so that a value left from the row before cannot satisfy a
        // check.
        TEMPORARY_EXIT_FILE t;
        std::string raw;
        ASSERT_EQ(read_temporary_exit_file(put("nuvix_temporary_exit", c.content), t, raw), 0)
            << c.content;
        EXPECT_EQ(t.delay, c.delay);
        EXPECT_EQ(t.has_reason, c.has_reason);
        EXPECT_EQ(t.reason, c.reason);
        EXPECT_EQ(t.notice, c.notice);
        EXPECT_EQ(raw, c.content);
    }
}

TEST_F(ReadersTest, EndingFilesThatAreNotUsable) {
    FINISH_FILE f;
    TEMPORARY_EXIT_FILE t;
    std::string raw;
    // The codes keep three cases apart: no file at all, a file whose first line is not a number
    // (or is absent), and a path that exists but cannot be read as a file.
    EXPECT_EQ(read_finish_file(dir + "/absent", f, raw), ERR_NOT_FOUND);
    EXPECT_EQ(read_finish_file(put("empty", ""), f, raw), ERR_BAD_FORMAT);
    EXPECT_EQ(read_temporary_exit_file(put("words", "soon\n"), t, raw), ERR_BAD_FORMAT);
    // The raw text is filled in even when parsing fails, so a report can show what the file held.
    EXPECT_EQ(raw, "soon\n");
    ASSERT_EQ(mkdir((dir + "/a_dir").c_str(), 0755), 0);
    EXPECT_EQ(read_finish_file(dir + "/a_dir", f, raw), ERR_FOPEN);
}

TEST_F(ReadersTest, TrickleUpFileKeepsTheMessageExactly) {
    TRICKLE_UP_FILE t;
    std::string raw;
    // The variety element and the newline after it are cut off; the rest is kept byte for byte,
    // including the absence of a final newline.
    ASSERT_EQ(read_trickle_up_file(
                  put("trickle_up.xml", "<variety>progress</variety>\n<p>0.5</p>\nno end"), t, raw),
              0);
    EXPECT_EQ(t.variety, "progress");
    EXPECT_EQ(t.text, "<p>0.5</p>\nno end");
    // Nothing after the variety is a valid, empty message. A missing or unclosed variety, as in
    // the two files after it, is a format error.
    ASSERT_EQ(read_trickle_up_file(put("t2", "<variety>empty</variety>\n"), t, raw), 0);
    EXPECT_EQ(t.text, "");
    EXPECT_EQ(read_trickle_up_file(put("t3", "<p>no variety</p>\n"), t, raw), ERR_BAD_FORMAT);
    EXPECT_EQ(read_trickle_up_file(put("t4", "<variety>cut"), t, raw), ERR_BAD_FORMAT);
}

TEST_F(ReadersTest, UploadRequestsAreTheNamesAfterThePrefix) {
    put("nuvix_ufr_result.zip", "");
    put("nuvix_ufr_a", "");
    put("nuvix_ufs_b", "<status>0</status>\n");
    put("nuvix_ufr_", "");  // no logical name
    put("other", "");
    // The names are expected in alphabetical order, although "a" was created second, so the result
    // may not depend on the order in which the directory lists them.
    EXPECT_EQ(find_upload_requests(dir), (std::vector<std::string>{"a", "result.zip"}));
}

TEST(ElementText, TakesTheFirstElementAsItStands) {
    // The entity stays encoded: the function cuts text out and does not decode it. Without an end
    // tag, or in empty text, it gives no value.
    EXPECT_EQ(*element_text("<web_graphics_url>http://h:1/a&amp;b</web_graphics_url>",
                            "web_graphics_url"),
              "http://h:1/a&amp;b");
    EXPECT_FALSE(element_text("<remote_desktop_addr>x", "remote_desktop_addr"));
    EXPECT_FALSE(element_text("", "x"));
}

}  // namespace
