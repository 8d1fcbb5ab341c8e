#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "str_util.h"

namespace {

// Local time is what these functions print; pin it to UTC so the texts are fixed.
class TimeFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

constexpr double MAR_5_2014_170211 = 1394038931;  // 2014-03-05 17:02:11 UTC

}  // namespace

TEST_F(TimeFormat, TimeToStringShowsDashesForZeroAndTheLocalTimeOtherwise) {
    EXPECT_STREQ(time_to_string(0), "---");
    EXPECT_STREQ(time_to_string(MAR_5_2014_170211), "05-Mar-2014 17:02:11");
    EXPECT_STREQ(time_to_string(MAR_5_2014_170211 + 0.9), "05-Mar-2014 17:02:11");
}

TEST_F(TimeFormat, PrecisionTimeTruncatesToTenThousandths) {
    EXPECT_STREQ(precision_time_to_string(MAR_5_2014_170211 + 0.12349), "2014-03-05 17:02:11.1234");
    // Truncated, never rounded up into the next second.
    EXPECT_STREQ(precision_time_to_string(MAR_5_2014_170211 + 0.99999), "2014-03-05 17:02:11.9999");
    EXPECT_STREQ(precision_time_to_string(MAR_5_2014_170211), "2014-03-05 17:02:11.0000");
}

// A tiny negative time has a fraction that rounds to a whole second: 10000 ten-thousandths
// move to the next second instead of printing ".10000".
TEST_F(TimeFormat, PrecisionTimeCarriesAFullFractionIntoTheNextSecond) {
    EXPECT_STREQ(precision_time_to_string(-1e-20), "1970-01-01 00:00:00.0000");
    EXPECT_STREQ(precision_time_to_string(-0.25), "1969-12-31 23:59:59.7500");
}

TEST_F(TimeFormat, TheTwoTimeTextsUseSeparateBuffers) {
    const char* coarse = time_to_string(MAR_5_2014_170211);
    const char* fine = precision_time_to_string(MAR_5_2014_170211 + 60);
    EXPECT_STREQ(coarse, "05-Mar-2014 17:02:11");
    EXPECT_STREQ(fine, "2014-03-05 17:03:11.0000");
}

TEST_F(TimeFormat, MysqlTimestampIsDigitsOnly) {
    char out[15];
    mysql_timestamp(MAR_5_2014_170211, out);
    EXPECT_STREQ(out, "20140305170211");
}

TEST(TimediffFormat, EachRangeHasItsForm) {
    struct Case {
        double secs;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00"},
        {59, "00:00:59"},
        {59.9, "00:00:59"},
        {60, "00:01:00"},
        {3599, "00:59:59"},
        {3600, "01:00:00"},
        {86399, "23:59:59"},
        {86400, "1 days 00:00:00"},
        {90061, "1 days 01:01:01"},
        {10 * 86400 + 5, "10 days 00:00:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timediff_format(c.secs), c.text) << c.secs;
}

TEST(SecsToHmsf, HoursMinutesSecondsHundredths) {
    struct Case {
        double secs;
        const char* text;
    };
    const Case cases[] = {
        {3725.5, "1h02m05s50"}, {0, "0h00m00s00"},        {0.29, "0h00m00s29"},
        {59.99, "0h00m59s99"},  {360000, "100h00m00s00"}, {-5, "0h00m00s00"},
    };
    for (const Case& c : cases) {
        char out[32];
        secs_to_hmsf(c.secs, out);
        EXPECT_STREQ(out, c.text) << c.secs;
    }
}

TEST(NbytesToString, UnitByAmountOrByTotal) {
    const double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    struct Case {
        double nbytes, total;
        const char* text;
    };
    const Case cases[] = {
        {1536, 0, "1.50 KB"},
        {512, 2048, "0.50/2.00 KB"},
        {1023, 0, "1023 bytes"},
        {1024, 0, "1.00 KB"},
        {0, 0, "0 bytes"},
        {5 * MB / 2, 0, "2.50 MB"},
        {GB, 0, "1.00 GB"},
        {3 * TB, 0, "3.00 TB"},
        {2048 * TB, 0, "2048.00 TB"},
        {100, 1000, "100/1000 bytes"},
        {GB, 4 * GB, "1.00/4.00 GB"},
        {MB, TB, "0.00/1.00 TB"},
        {2 * GB, MB, "2048.00/1.00 MB"},  // the total picks the unit, even when smaller
    };
    for (const Case& c : cases) {
        char out[64];
        nbytes_to_string(c.nbytes, c.total, out, sizeof(out));
        EXPECT_STREQ(out, c.text) << c.nbytes << " " << c.total;
    }
}

TEST(NbytesToString, CutToTheBuffer) {
    char out[5];
    nbytes_to_string(1536, 0, out, sizeof(out));
    EXPECT_STREQ(out, "1.50");
}

TEST(NdaysToString, SmallestUnitWithDecimalsLargerOnesWholeAboveOne) {
    struct Case {
        double days;
        int unit;
        const char* text;
    };
    const Case cases[] = {
        {1.5, 0, "1 days 12 hr 0.00 sec "},
        {400, 3, "1 yr 34.75 days "},
        {730.5, 4, "2.000 yr "},
        {0.5, 2, "12.00 hr "},
        {1.0, 3, "1.00 day "},
        {2.0, 3, "2.00 days "},
        {1.0 / 24 * 1.5, 1, "1 hr 30.00 min "},
        {1.0, 1, "0.00 min "},  // one whole day is not above 1: no larger unit shows
        {0, 0, "0.00 sec "},
    };
    for (const Case& c : cases) {
        char out[NDAYS_STRING_LEN];
        ASSERT_EQ(ndays_to_string(c.days, c.unit, out), 0);
        EXPECT_STREQ(out, c.text) << c.days << " unit " << c.unit;
    }
}

TEST(NdaysToString, NegativeDurationOrNullOutputIsRefused) {
    char out[NDAYS_STRING_LEN];
    EXPECT_EQ(ndays_to_string(-0.1, 0, out), ERR_NULL);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr), ERR_NULL);
}

TEST(NdaysToString, HugeDurationStaysInTheBuffer) {
    char out[NDAYS_STRING_LEN];
    ASSERT_EQ(ndays_to_string(1e300, 4, out), 0);
    EXPECT_LT(std::string(out).size(), NDAYS_STRING_LEN);
    ASSERT_EQ(ndays_to_string(1e300, 0, out), 0);
    EXPECT_LT(std::string(out).size(), NDAYS_STRING_LEN);
    EXPECT_EQ(std::string(out).rfind("2", 0), 0u);  // 2.7e297 years
}
