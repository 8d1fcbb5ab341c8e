/*
 * Runs the MIOFILE reader and printer over each of its backings: a string, a stdio stream, a
 * caller's buffer and an MFILE. The init call picks the backing, and the tests show where the
 * backings differ, above all in how they treat a last line without a newline and text that does
 * not fit.
 */
#include "miofile.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mfile.h"

namespace {

TEST(MiofileTest, StringLinesNeedANewline) {
    MIOFILE mf;
    mf.init_buf_read("one\ntwo\nlast");
    char buf[64];
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "two\n");
    // The rest has no newline, so it is not handed out as a line, yet the source counts as
    // finished afterwards.
    EXPECT_EQ(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_TRUE(mf.eof());
}

TEST(MiofileTest, StringLineThatDoesNotFitIsCutAndSkipped) {
    MIOFILE mf;
    mf.init_buf_read("abcdefgh\nxy\n");
    // Room for four characters and the terminator. The rest of the long line is thrown away, so
    // the next call starts at the following line.
    char buf[5];
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "abcd");
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "xy\n");
}

TEST(MiofileTest, StreamLinesAndEof) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("one\nlast", f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    char buf[64];
    EXPECT_FALSE(mf.eof());
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    // Unlike a string source, a stream does hand out a last line without a newline.
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

TEST(MiofileTest, UngetcGoesBackOne) {
    MIOFILE mf;
    mf.init_buf_read("ab");
    EXPECT_EQ(mf._getc(), 'a');
    mf._ungetc('a');
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), 'b');
    // The end of the string reads as 0, and goes on doing so on further calls.
    EXPECT_EQ(mf._getc(), 0);
    EXPECT_EQ(mf._getc(), 0);
}

TEST(MiofileTest, NoSourceReadsAsEnd) {
    MIOFILE mf;
    char buf[8];
    EXPECT_EQ(mf._getc(), 0);
    EXPECT_EQ(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_TRUE(mf.eof());
    // With nothing to write to, printing reports a negative result.
    EXPECT_LT(mf.printf("x"), 0);
}

TEST(MiofileTest, PrintfIntoCallersBufferIsCut) {
    char buf[8] = "zzzzzzz";
    MIOFILE mf;
    // Setting the buffer up empties it, so the old content is not added to.
    mf.init_buf_write(buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    mf.printf("abc");
    mf.printf("%s", "defghij");
    // Eight bytes hold seven characters and the terminator: "abc" and the first four of the second
    // text. Later prints are dropped entirely.
    EXPECT_STREQ(buf, "abcdefg");
    mf.printf("more");
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(MiofileTest, PrintfToStream) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf.printf("<n>%d</n>\n", 5), 9);
    rewind(f);
    char buf[32];
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "<n>5</n>\n");
    fclose(f);
}

TEST(MiofileTest, PrintfToMfileTakesPrecedence) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MFILE m;
    MIOFILE mf;
    mf.init_file(f);
    mf.init_mfile(&m);
    EXPECT_EQ(mf.printf("%s-%d", "x", 1), 3);
    EXPECT_STREQ(m.buf, "x-1");
    // The stream was set first and still got nothing.
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
}

}  // namespace
