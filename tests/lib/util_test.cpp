#include "util.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ctime>

#include "error_numbers.h"
#include "scratch_dir.h"

namespace {

constexpr double LN2 = 0.6931471805599453;
constexpr double DAY = 86400;

double seconds_slept(double request) {
    double start = dtime();
    nuvix_sleep(request);
    return dtime() - start;
}

TEST(Time, DtimeIsTheWallClockAndDdayStartsTheDay) {
    double now = dtime();
    EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 2);
    double day = dday();
    EXPECT_EQ(std::fmod(day, DAY), 0);
    EXPECT_LE(day, now);
    EXPECT_GT(day, now - DAY);
}

TEST(Sleep, SleepsTheRequestedTime) {
    for (double request : {0.5, 2.3}) {
        double slept = seconds_slept(request);
        EXPECT_GE(slept, request - 0.011) << request;
        EXPECT_LT(slept, request + 0.25) << request;
    }
    EXPECT_LT(seconds_slept(0), 0.05);
    EXPECT_LT(seconds_slept(-1), 0.05);
}

void ignore_alarm(int) {}

TEST(Sleep, SignalsDoNotCutTheSleepShort) {
    // The runtime's 0.1 s interval signal interrupts every sleep of the main thread.
    struct sigaction sa {}, old_sa {};
    sa.sa_handler = ignore_alarm;
    sigaction(SIGALRM, &sa, &old_sa);
    itimerval every_tenth{{0, 100000}, {0, 100000}}, off{}, old_timer{};
    setitimer(ITIMER_REAL, &every_tenth, &old_timer);
    double short_sleep = seconds_slept(0.5);
    double long_sleep = seconds_slept(1.5);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_GE(short_sleep, 0.49);
    EXPECT_GE(long_sleep, 1.49);
    EXPECT_LT(long_sleep, 1.8);
}

TEST(UpdateAverage, FirstDaysWorkIsOneDayPerDay) {
    double avg = 0, avg_time = 0;
    update_average(1000 + DAY, 1000, DAY, 7 * DAY, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, DAY);
    EXPECT_EQ(avg_time, 1000 + DAY);
}

TEST(UpdateAverage, HalfLifeLaterWithNoWorkHalvesIt) {
    double half_life = 7 * DAY;
    double avg = DAY, avg_time = 5000;
    update_average(5000 + half_life, 0, 0, half_life, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, DAY / 2);
    EXPECT_EQ(avg_time, 5000 + half_life);
}

TEST(UpdateAverage, SecondCallAtTheSameTimeAddsTheLimitInsteadOfDividingByZero) {
    double half_life = 10 * DAY;
    double avg = 0, avg_time = 0;
    update_average(2 * DAY, DAY, 500, half_life, avg, avg_time);
    ASSERT_DOUBLE_EQ(avg, 500);
    update_average(2 * DAY, DAY, 300, half_life, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 500 + 300 * LN2 * DAY / half_life);
    EXPECT_TRUE(std::isfinite(avg));
}

TEST(UpdateAverage, ClockGoingBackCountsAsNoTimePassed) {
    double half_life = DAY;
    double avg = 100, avg_time = 10 * DAY;
    update_average(9 * DAY, 0, 50, half_life, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 100 + 50 * LN2 * DAY / half_life);
    EXPECT_EQ(avg_time, 9 * DAY);
}

TEST(UpdateAverage, NoWorkAndNoHistoryOnlySetsTheTime) {
    double avg = 0, avg_time = 0;
    update_average(DAY, 0, 0, DAY, avg, avg_time);
    EXPECT_EQ(avg, 0);
    EXPECT_EQ(avg_time, DAY);
}

TEST(RandNormal, HasMeanZeroAndVarianceOne) {
    srand(12345);
    const int n = 200000;
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum_sq += x * x;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0, 0.02);
    EXPECT_NEAR(sum_sq / n - mean * mean, 1, 0.02);
}

TEST(RandNormal, SecondValueOfAPairDrawsNoRandomNumbers) {
    srand(7);
    rand_normal();  // either the first of a pair or a cached one
    rand_normal();
    // Now at the start of a pair: the first draws two numbers, the second none.
    srand(99);
    rand_normal();
    int after_pair = rand();
    srand(99);
    rand();
    rand();
    int expected = rand();
    srand(99);
    rand_normal();
    rand_normal();
    int after_cached = rand();
    EXPECT_EQ(after_pair, expected);
    EXPECT_EQ(after_cached, expected);
}

TEST(CpuTime, GrowsWithWork) {
    double before = -1, after = -1;
    ASSERT_EQ(nuvix_calling_thread_cpu_time(before), 0);
    // Burn a measured amount of process CPU (this test has one thread), not of wall time,
    // which a loaded machine stretches.
    volatile double x = 0;
    std::clock_t start = std::clock();
    while (std::clock() - start < CLOCKS_PER_SEC / 5) x = x + 1;
    ASSERT_EQ(nuvix_calling_thread_cpu_time(after), 0);
    EXPECT_GT(after, before + 0.1);
}

TEST(Misc, FiniteAndPushUnique) {
    EXPECT_TRUE(nuvix_is_finite(1.5));
    EXPECT_FALSE(nuvix_is_finite(INFINITY));
    EXPECT_FALSE(nuvix_is_finite(NAN));
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

TEST(CrashDeathTest, Aborts) { EXPECT_DEATH(nuvix_crash(), ""); }

TEST(ReadFile, WholeHeadAndTail) {
    ScratchDir d;
    std::string path = d.write("ten", "0123456789");
    struct Case {
        size_t max_len;
        bool tail;
        std::string expected;
    } cases[] = {
        {0, false, "0123456789"}, {0, true, "0123456789"}, {4, false, "0123"},
        {4, true, "6789"},        {10, true, "0123456789"}, {20, true, "0123456789"},
    };
    for (const Case& c : cases) {
        std::string s = "stale";
        EXPECT_EQ(read_file_string(path.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_EQ(s, c.expected) << c.max_len << (c.tail ? " tail" : " head");
    }
}

TEST(ReadFile, MallocBufferIsTerminatedAndKeepsNuls) {
    ScratchDir d;
    std::string contents("a\0b", 3);
    std::string path = d.write("f", contents);
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path.c_str(), buf), 0);
    EXPECT_EQ(memcmp(buf, "a\0b\0", 4), 0);
    free(buf);
    std::string s;
    ASSERT_EQ(read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, contents);
}

TEST(ReadFile, FailuresLeaveNothingBehind) {
    ScratchDir d;
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc((d / "missing").c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    // A directory has a size, but is not opened.
    EXPECT_EQ(read_file_malloc(d.path().c_str(), buf), ERR_FOPEN);
    EXPECT_EQ(buf, nullptr);
    std::string s = "stale";
    EXPECT_EQ(read_file_string((d / "missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
}

}  // namespace
