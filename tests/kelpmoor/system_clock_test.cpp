// The driver's real clock sleeps through the runtime's interval signal: the signal waits
// while the main thread sleeps and its handler runs once the sleep is over.
#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "driver_main.h"
#include "util.h"

namespace {

volatile sig_atomic_t alarms = 0;

void count_alarm(int) { alarms = alarms + 1; }

class IntervalSignal : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = count_alarm;
        sa.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old_action_), 0);
        itimerval every_10ms{{0, 10000}, {0, 10000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);
    }
    void TearDown() override {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
    }
    struct sigaction old_action_ {};
};

TEST_F(IntervalSignal, WaitsOutTheSleepAndReachesTheHandlerAfterIt) {
    SYSTEM_CLOCK clock;
    alarms = 0;
    double start = dtime();
    clock.sleep(0.3);
    double slept = dtime() - start;
    // Thirty expiries fell into the sleep; a held signal is pending once, not thirty times.
    EXPECT_EQ(alarms, 1);
    EXPECT_GE(slept, 0.285);
    EXPECT_LT(slept, 0.6);

    // The signal is no longer held: it reaches its handler at its own pace again.
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGALRM));
    alarms = 0;
    double until = dtime() + 0.2;
    while (dtime() < until) {
    }
    EXPECT_GE(alarms, 5);
}

TEST_F(IntervalSignal, KeepsASignalHeldBeforeTheSleepHeld) {
    sigset_t alarm_only, before;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, &before), 0);
    SYSTEM_CLOCK clock;
    alarms = 0;
    clock.sleep(0.05);
    EXPECT_EQ(alarms, 0);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_TRUE(sigismember(&after, SIGALRM));
    EXPECT_EQ(alarms, 1);  // the one that waited, delivered as the mask is restored
}

}  // namespace
