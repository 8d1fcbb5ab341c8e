#include "time_windows.h"

#include <ctime>

#include <gtest/gtest.h>

namespace {

struct HourCase {
    double start, end, hour;
    bool suspended;
};

TEST(TimeSpan, SuspendedOutsideTheWindow) {
    const HourCase cases[] = {
        {8, 17, 12, false}, {8, 17, 7.5, true}, {8, 17, 17.5, true}, {8, 17, 8, false},
        {8, 17, 17, false}, {22, 6, 23, false}, {22, 6, 5, false},   {22, 6, 12, true},
        {22, 6, 6, true},   {22, 6, 22, false}, {24, 0, 12, true},   {24, 0, 0, true},
        {0, 24, 3, false},  {5, 5, 1, false},   {5, 5, 5, false},
    };
    for (const HourCase& c : cases) {
        TIME_SPAN span(c.start, c.end);
        EXPECT_EQ(span.suspended(c.hour), c.suspended)
            << c.start << " to " << c.end << " at " << c.hour;
    }
}

TEST(TimeSpan, ModeNamesAlwaysNeverAndBetween) {
    EXPECT_EQ(TIME_SPAN(3, 3).mode(), TIME_SPAN::Always);
    EXPECT_EQ(TIME_SPAN(0, 24).mode(), TIME_SPAN::Always);
    EXPECT_EQ(TIME_SPAN(24, 0).mode(), TIME_SPAN::Never);
    EXPECT_EQ(TIME_SPAN(22, 6).mode(), TIME_SPAN::Between);
    EXPECT_EQ(TIME_SPAN::Always, 7000);
    EXPECT_EQ(TIME_SPAN::Never, 7001);
    EXPECT_EQ(TIME_SPAN::Between, 7002);
}

TEST(WeekPrefs, SetIgnoresBadWeekdayAndEmptyWindow) {
    WEEK_PREFS week;
    week.set(-1, 1, 2);
    week.set(7, 1, 2);
    week.set(3, 4, 4);
    for (const TIME_SPAN& day : week.days) {
        EXPECT_FALSE(day.present);
    }
    week.set(2, TIME_SPAN(9, 17));
    EXPECT_TRUE(week.days[2].present);
    EXPECT_EQ(week.days[2].start_hour, 9);
    EXPECT_EQ(week.days[2].end_hour, 17);
    week.unset(2);
    EXPECT_FALSE(week.days[2].present);
}

// Seconds since the epoch of a local date and time.
double local_time(int year, int month, int day, int hour, int minute) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

TEST(TimePrefs, WeekdayWindowReplacesBaseWindow) {
    TIME_PREFS prefs;
    prefs.start_hour = 9;
    prefs.end_hour = 17;
    prefs.week.set(1, 20, 22);  // Monday
    double monday_noon = local_time(2026, 12, 21, 12, 30);
    double tuesday_noon = local_time(2026, 12, 22, 12, 30);
    double monday_evening = local_time(2026, 12, 21, 21, 15);
    EXPECT_TRUE(prefs.suspended(monday_noon));
    EXPECT_FALSE(prefs.suspended(monday_evening));
    EXPECT_FALSE(prefs.suspended(tuesday_noon));
    EXPECT_TRUE(prefs.suspended(local_time(2026, 12, 22, 17, 30)));

    prefs.clear();
    EXPECT_FALSE(prefs.suspended(monday_noon));
    EXPECT_FALSE(prefs.week.days[1].present);
}

}  // namespace
