/*
 * Checks MFILE, a writer that collects text in memory and passes it to its file at flush or close.
 * Most tests share a fixture that gives each one a fresh directory with a file path in it. They
 * write through the MFILE, then compare its len, buf and f with the expected state or read the
 * file back through a separate stream. Some open no file, to watch the buffer alone, and others
 * open device files so that a chosen step of closing fails.
 */
#include "mfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "miofile.h"

namespace {

class MfileTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mfile_test.XXXXXX";
        // mkdtemp fills in the X's in place, so dir can only be copied from tmpl after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/out.xml";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first. Tests that never create
        // the file let unlink fail unnoticed.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string contents() const {
        FILE* f = fopen(path.c_str(), "rb");
        // The marker separates a file that does not exist from one that is created but still
        // empty, which gives "".
        if (!f) return "<missing>";
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    std::string dir, path;
};

TEST_F(MfileTest, ContentReachesDiskAtClose) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.puts("abc"), 3);
    EXPECT_EQ(m.write("def", 1, 3), 3u);
    EXPECT_EQ(m._putchar('g'), 'g');
    // tell counts what has gone to the file, not the seven characters still waiting in memory.
    EXPECT_EQ(m.tell(), 0);
    EXPECT_EQ(contents(), "");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), "abcdefg");
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.f, nullptr);
}

TEST_F(MfileTest, FlushWritesAndEmpties) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.printf("<n>%d</n>\n", 12), 10);
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.len, 0);
    EXPECT_EQ(m.tell(), 10);
    m.puts("x");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(), "<n>12</n>\nx");
}

TEST_F(MfileTest, WritingAfterCloseStartsANewBuffer) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.close(), 0);
    m.puts("again");
    ASSERT_NE(m.buf, nullptr);
    EXPECT_STREQ(m.buf, "again");
    EXPECT_EQ(m.close(), 0);  // no file: nothing written
    EXPECT_EQ(contents(), "");
}

TEST_F(MfileTest, OversizedPrintfIsRefused) {
    MFILE m;
    m.puts("kept");
    std::string big(100000, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.printf("%s", big.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The refused text is exactly as long as the limit: with its terminating null it would need
    // 100001 bytes, so 99999 characters is the most one call can add.
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(m.len, 4);
    EXPECT_STREQ(m.buf, "kept");
    // The largest text that fits is appended.
    EXPECT_EQ(m.printf("%s", big.c_str() + 1), 99999);
    EXPECT_EQ(m.len, 4 + 99999);
}

TEST_F(MfileTest, GetBufHandsOverAndGrowsAgain) {
    MFILE m;
    m.puts("abc");
    char* b = nullptr;
    int l = -1;
    // Ownership of the buffer passes to the caller, who frees it. The MFILE is left with a null
    // buf and len 0 and allocates anew at the next write.
    m.get_buf(b, l);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(l, 3);
    EXPECT_STREQ(b, "abc");
    free(b);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0);
    std::string big(70000, 'y');
    EXPECT_EQ(m.puts(big.c_str()), 70000);
    m.get_buf(b, l);
    ASSERT_EQ(l, 70000);
    EXPECT_EQ(std::string(b), big);
    free(b);
}

TEST_F(MfileTest, BufferGrowsBeyondStartingCapacity) {
    MFILE m;
    std::string chunk(1000, 'z');
    for (int i = 0; i < 200; i++) m.write(chunk.data(), 1, chunk.size());
    EXPECT_EQ(m.len, 200000);
    EXPECT_EQ(strlen(m.buf), 200000u);
}

TEST_F(MfileTest, OpenOfADirectoryFails) {
    MFILE m;
    EXPECT_EQ(m.open(dir.c_str(), "w"), ERR_FOPEN);
    EXPECT_EQ(m.tell(), -1);
    EXPECT_EQ(m.flush(), ERR_NULL);
}

TEST_F(MfileTest, FlushWithoutFileKeepsContent) {
    MFILE m;
    m.puts("abc");
    EXPECT_EQ(m.flush(), ERR_NULL);
    EXPECT_EQ(m.len, 3);
}

TEST_F(MfileTest, FailedWritesAreReportedAndContentDropped) {
    // Small content sits in the stream's buffer until fflush; large content is written
    // at once.
    struct Case {
        size_t size;
        int rc;
    } cases[] = {{10, ERR_FFLUSH}, {100000, ERR_FWRITE}};
    for (const Case& c : cases) {
        MFILE m;
        ASSERT_EQ(m.open("/dev/full", "w"), 0);
        std::string text(c.size, 'q');
        m.puts(text.c_str());
        EXPECT_EQ(m.close(), c.rc) << c.size;
        // The text is dropped even when close fails, so a second close could not retry it.
        EXPECT_EQ(m.len, 0);
    }
}

TEST_F(MfileTest, FailedSyncIsReported) {
    // /dev/null takes every write but cannot be synced.
    MFILE m;
    ASSERT_EQ(m.open("/dev/null", "w"), 0);
    m.puts("x");
    EXPECT_EQ(m.close(), ERR_FSYNC);
}

TEST_F(MfileTest, OpenedFileIsNotInherited) {
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    int flags = fcntl(fileno(m.f), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(m.close(), 0);
}

// The product of the two sizes is 2^80, which wraps to 0 in a 64-bit size_t, so the call has to
// end before that product is used as a length.
TEST(MfileDeathTest, BufferThatCannotGrowEndsTheProcess) {
    EXPECT_EXIT(
        {
            MFILE m;
            m.write("x", static_cast<size_t>(1) << 40, static_cast<size_t>(1) << 40);
        },
        testing::ExitedWithCode(1),
        "ERROR: realloc\\(\\) failed in MFILE::write\\(\\); len 0 size 1099511627776 nitems "
        "1099511627776");
}

TEST(MfileMiofileTest, RecordWriterPrintsIntoMfile) {
    MFILE m;
    MIOFILE mf;
    mf.init_mfile(&m);
    mf.printf("<a>%d</a>\n", 1);
    mf.printf("<b>%s</b>\n", "x");
    EXPECT_STREQ(m.buf, "<a>1</a>\n<b>x</b>\n");
}

}  // namespace
