/*
 * Checks the wrapper's log output by capturing stderr around each call. The first group covers
 * vboxlog_msg, its line prefix and return value, and sanitize_format, which makes arbitrary text
 * usable as a format. The second covers vboxlog_warning, which limits repeats while a
 * VBOX_WARNING_COUNT is in scope and reports the rest when the outermost one is destroyed. That is
 * why those tests use inner blocks: the count line has to be written before the capture is read.
 */
#include "vboxlogging.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Text passed as the format itself, a null one included, is the use these tests pin down.
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

using ::testing::MatchesRegex;

TEST(VboxLogTest, LineHasLocalTimeAndProcessIdPrefix) {
    testing::internal::CaptureStderr();
    int n = vboxlog_msg("job %s started with %d ports", "x1", 3);
    std::string out = testing::internal::GetCapturedStderr();
    // The result counts the message alone, without prefix or newline: 27 characters here.
    EXPECT_EQ(n, static_cast<int>(std::string("job x1 started with 3 ports").size()));
    std::string pid = std::to_string(getpid());
    // MatchesRegex has to match the whole output, so this also rules out a second line or stray
    // text.
    EXPECT_THAT(out, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(" +
                                  pid + "\\): job x1 started with 3 ports\n"));
}

TEST(VboxLogTest, NullFormatWritesNothing) {
    const char* none = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vboxlog_msg(none), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The message has 5003 characters, and the "end" at its tail would be lost first if a fixed buffer
// cut it.
TEST(VboxLogTest, LongMessageIsWrittenWhole) {
    std::string text(5000, 'a');
    text += "end";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vboxlog_msg("%s", text.c_str()), static_cast<int>(text.size()));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(out.find("): ") + 3), text + "\n");
}

// The sanitized text is passed as the format with no arguments. An undoubled %s or %n would then
// read arguments that do not exist, which is undefined behaviour. "100%" becomes "100%%" and
// prints as "100%", with 4 returned.
TEST(VboxLogTest, SanitizedTextComesOutUnchanged) {
    const char* texts[] = {"", "100%", "%%", "a%sb%d%n", "%", "no percent", "%%%x%"};
    for (const char* text : texts) {
        std::string format = text;
        sanitize_format(format);
        testing::internal::CaptureStderr();
        int n = vboxlog_msg(format.c_str());
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, static_cast<int>(strlen(text))) << text;
        EXPECT_EQ(out.substr(out.find("): ") + 3), std::string(text) + "\n") << text;
    }
}

TEST(VboxLogTest, SanitizeDoublesEveryPercent) {
    std::string s = "50% of %d";
    sanitize_format(s);
    EXPECT_EQ(s, "50%% of %%d");
}

}  // namespace

namespace {

// Counts occurrences, which equals the number of lines as long as `text` comes once per line.
size_t lines_with(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

TEST(VboxWarningTest, RepeatedWarningIsWrittenUpToTheLimitThenCountedOnce) {
    testing::internal::CaptureStderr();
    {
        VBOX_WARNING_COUNT count;
        // All 25 calls share one tally although their texts differ, since the format is the same.
        // Numbers 0 to 9 are written and 10 to 24 make up the 15 counted.
        for (int i = 0; i < 25; i++) vboxlog_warning("reader: unexpected text %d", i);
        vboxlog_warning("reader: unspecified port");
    }
    std::string log = testing::internal::GetCapturedStderr();
    // The trailing space keeps the count line out, as that one has a colon after "text".
    EXPECT_EQ(lines_with(log, "reader: unexpected text "), 10u) << log;
    EXPECT_NE(log.find("): reader: unexpected text 9\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("reader: unexpected text 10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): reader: unexpected text: 15 more not logged\n"), std::string::npos)
        << log;
    // Another warning has its own tally, and one within the limit gets no count line.
    EXPECT_EQ(lines_with(log, "reader: unspecified port"), 1u) << log;
    EXPECT_EQ(lines_with(log, "more not logged"), 1u) << log;
}

// Three rounds of ten share the outer tally: 10 of the 30 are written and 20 counted. The end of
// an inner count neither reports nor resets anything.
TEST(VboxWarningTest, NestedCountsSumUpOnceWhenTheOutermostEnds) {
    testing::internal::CaptureStderr();
    {
        VBOX_WARNING_COUNT outer;
        for (int round = 0; round < 3; round++) {
            VBOX_WARNING_COUNT inner;
            for (int i = 0; i < 10; i++) vboxlog_warning("rule: unspecified host port");
        }
        // Reading the log ends the capture, so a new one is opened before `outer` goes away and
        // holds just the count line.
        EXPECT_EQ(lines_with(testing::internal::GetCapturedStderr(), "more not logged"), 0u);
        testing::internal::CaptureStderr();
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.substr(log.find("): ") + 3), "rule: unspecified host port: 20 more not logged\n");
}

// Each pass writes 10 of its 12 warnings and counts 2, giving 20 lines and two count lines. A
// tally that outlived its scope would leave the second pass silent.
TEST(VboxWarningTest, EachCountStartsAfresh) {
    testing::internal::CaptureStderr();
    for (int file = 0; file < 2; file++) {
        VBOX_WARNING_COUNT count;
        for (int i = 0; i < 12; i++) vboxlog_warning("file: unexpected text %s", "x");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, "file: unexpected text x"), 20u) << log;
    EXPECT_EQ(lines_with(log, "file: unexpected text: 2 more not logged"), 2u) << log;
}

// The limit depends on a live VBOX_WARNING_COUNT; without one, all 15 warnings are written, past
// the usual ten.
TEST(VboxWarningTest, WithoutACountEveryWarningIsWritten) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 15; i++) vboxlog_warning("loose: unexpected text %d", i);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(log, "loose: unexpected text "), 15u);
    EXPECT_EQ(lines_with(log, "more not logged"), 0u);
}

}  // namespace
