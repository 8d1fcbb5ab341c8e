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
    EXPECT_EQ(n, static_cast<int>(std::string("job x1 started with 3 ports").size()));
    std::string pid = std::to_string(getpid());
    EXPECT_THAT(out, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(" +
                                  pid + "\\): job x1 started with 3 ports\n"));
}

TEST(VboxLogTest, NullFormatWritesNothing) {
    const char* none = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vboxlog_msg(none), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VboxLogTest, LongMessageIsWrittenWhole) {
    std::string text(5000, 'a');
    text += "end";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vboxlog_msg("%s", text.c_str()), static_cast<int>(text.size()));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(out.find("): ") + 3), text + "\n");
}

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
