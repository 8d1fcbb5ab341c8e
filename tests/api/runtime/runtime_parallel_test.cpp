// Parallel mode: a master that talks to the client and relays its requests to the forked
// worker that runs the application.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "runtime_fixture.h"

using ::testing::HasSubstr;

namespace {

// The tests start a master in an attached slot, wait until the worker has reported its
// initialisation, and then send requests through the client's channel or a signal straight to the
// worker. The effects are observed from outside: the tick counter tells whether the worker is
// working, /proc tells whether it is stopped, and the master's exit status and finish file tell
// how the task ended. A last test on the plain fixture makes the fork fail.
class ParallelTest : public RuntimeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(client.prepare_attached());
        client.start_heartbeats();
    }
    // The flags precede the steps so that they are set when init runs and forks. The id returned
    // is the master's; the worker's has to come from worker_pid().
    int start_parallel(const std::vector<std::string>& steps) {
        std::vector<std::string> args = {"main_process=1", "watch_heartbeat=1",
                                         "obey_control_msgs=1", "report_status=1", "fork_worker=1"};
        args.insert(args.end(), steps.begin(), steps.end());
        return client.start(args);
    }
    // The worker's process id, from its report of initialisation.
    int worker_pid() {
        std::smatch m;
        const std::string report = client.read("app_report");
        // The worker writes this line, so call this only after wait_report("init 0") has
        // succeeded; before that the result is -1.
        if (!std::regex_search(report, m, std::regex("init 0 pid=([0-9]+)"))) return -1;
        return std::stoi(m[1]);
    }
    // Whether the process is stopped (by a signal) within `timeout`.
    static bool becomes_stopped(int pid, double timeout) {
        const double end = dtime() + timeout;
        while (dtime() < end) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            // The state letter follows the command name, which stands in parentheses and may
            // itself contain some, so the last one is searched for. 'T' means stopped. For a
            // process that is gone nothing is read, and the loop runs into its timeout.
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && stat.compare(paren, 3, ") T") == 0) return true;
            nuvix_sleep(0.02);
        }
        return false;
    }
    bool ticks_move(double timeout) {
        const long before = client.ticks();
        const double end = dtime() + timeout;
        while (client.ticks() == before) {
            if (dtime() > end) return false;
            nuvix_sleep(0.05);
        }
        return true;
    }
};

TEST_F(ParallelTest, MasterRelaysSuspendResumeAndFinishesWithWorkersStatus) {
    // Work counted in steps, not wall time: however long the suspension takes under load,
    // the worker still has work left after the resume.
    int master = start_parallel({"init", "count:40", "exit:7"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    const int worker = worker_pid();
    ASSERT_GT(worker, 0);
    EXPECT_NE(worker, master);
    ASSERT_TRUE(ticks_move(5));
    ASSERT_TRUE(client.control("<suspend/>"));
    // The tick counter may be read only once the kernel shows the worker as stopped; a tick
    // written between the request and the stop would otherwise make the comparison below fail.
    ASSERT_TRUE(becomes_stopped(worker, 10));
    const long stopped = client.ticks();
    nuvix_sleep(1.5);
    EXPECT_EQ(client.ticks(), stopped);
    ASSERT_TRUE(client.control("<resume/>"));
    EXPECT_TRUE(ticks_move(10));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(master, 20)), 7);
    EXPECT_EQ(client.read("nuvix_finish_called"), "7\n");
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
}

TEST_F(ParallelTest, AbortKillsWorkerAndEndsWith194) {
    int master = start_parallel({"init", "spin:30", "exit:7"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    const int worker = worker_pid();
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(client.control("<abort/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(master, 10)), 194);
    nuvix_sleep(0.2);
    // A master that ended without killing its worker would leave it spinning for up to 30 s. The
    // short pause lets the kill take effect, and a second without a tick then shows that the
    // worker is gone.
    EXPECT_FALSE(ticks_move(1));
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
}

TEST_F(ParallelTest, QuitKillsWorkerAndEndsWithZero) {
    int master = start_parallel({"init", "spin:30", "exit:7"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<quit/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(master, 10)), 0);
    nuvix_sleep(0.2);
    EXPECT_FALSE(ticks_move(1));
}

TEST_F(ParallelTest, WorkerKilledBySignalFinishesWithTheSignalNumber) {
    int master = start_parallel({"init", "spin:30", "exit:7"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    const int worker = worker_pid();
    ASSERT_GT(worker, 0);
    kill(worker, SIGTERM);
    // The signal number becomes the task's status, so SIGTERM gives 15 both as the master's exit
    // status and in the finish file.
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(master, 10)), SIGTERM);
    EXPECT_EQ(client.read("nuvix_finish_called"), std::to_string(SIGTERM) + "\n");
}

}  // namespace

namespace {

TEST_F(RuntimeTest, FailedForkOfParallelModeStartsNothing) {
    ASSERT_TRUE(client.prepare_attached());
    // The step no_fork gives up the user's privileges so that the fork can fail, and the
    // application must still be able to write its report into the slot afterwards.
    ASSERT_EQ(chmod(client.slot().path().c_str(), 0777), 0);
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "fork_worker=1",
                      "no_fork", "init", "sleep:0.5", "report", "exit:0"});
    if (SlotClient::exit_code(status) == 5) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("init -147 "));
    // Neither the slot lock nor the init data were touched, and no timer thread counts.
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
    EXPECT_THAT(report, HasSubstr("standalone=0 countdown=0 "));
    // The application slept for half a second before this report, time enough for a running timer
    // thread to have counted something.
    EXPECT_THAT(report, HasSubstr(" elapsed=0.0 "));
}

}  // namespace
