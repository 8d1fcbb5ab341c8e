// The runtime's long waits, kept as they are: a busy slot lock is waited for up to 35 s,
// and a client without heartbeats is given up after 30 s.
#include <sys/stat.h>

#include "runtime_fixture.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// These tests sit through the real waits and measure them, so many of the limits passed to the
// helpers are raised well above the waits. In the lock tests one application holds the slot while
// a second one starts in it and fails to get the lock. The heartbeat tests vary whether the client
// sends heartbeats, whether the runtime acts directly and whether the application reads the
// channels in its passes. They compare the time taken with the 30 s limit.
TEST_F(RuntimeTest, SecondInstanceWaits35SecondsThenLeavesThroughTemporaryExit) {
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    const std::vector<std::string> flags = {"main_process=1", "watch_heartbeat=1",
                                            "obey_control_msgs=1"};
    std::vector<std::string> first = flags;
    first.insert(first.end(), {"init", "report", "sleep:60", "finish:0"});
    int holder = client.start(first);
    // The second instance may start only after this, when the first one has the lock; otherwise
    // either of them could win it.
    ASSERT_TRUE(client.wait_report("init 0", 10));

    std::vector<std::string> second = flags;
    second.insert(second.end(), {"init", "report", "finish:5"});
    const double start = dtime();
    int status = client.wait_exit(client.start(second), 60);
    const double waited = dtime() - start;

    EXPECT_EQ(SlotClient::exit_code(status), 0);
    EXPECT_GE(waited, 35);
    // A single wait of 35 s fits below 45, but a second one would bring the total to 70, so this
    // also shows that the lock is tried again only once.
    EXPECT_LT(waited, 45);
    EXPECT_EQ(client.read("nuvix_temporary_exit"),
              "600\nWaiting to acquire slot directory lock.  Another instance may be running.\n");
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    const std::string log = client.log();
    EXPECT_THAT(log, HasSubstr(" Can't acquire lockfile (-154) - waiting 35s\n"));
    EXPECT_THAT(log, HasSubstr(" Can't acquire lockfile (-154) - exiting\n"));
    // The second instance never got past its initialisation, and the holder keeps the lock.
    EXPECT_EQ(count(client.read("app_report"), "init "), 1);
    EXPECT_TRUE(client.exists("nuvix_lockfile"));
    // The holder would sleep for 60 s. It is killed only after the lock file was checked, and
    // waited for so that no process outlives the test.
    kill(holder, SIGKILL);
    client.wait_exit(holder, 5);
}

// A holder that leaves within the wait (a guardian saving the machine of a killed task): the
// lock is taken as soon as it is free, not only when the whole wait is over.
TEST_F(RuntimeTest, SecondInstanceTakesTheLockAsSoonAsTheHolderLeaves) {
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    const std::vector<std::string> flags = {"main_process=1", "watch_heartbeat=1",
                                            "obey_control_msgs=1"};
    std::vector<std::string> first = flags;
    first.insert(first.end(), {"init", "report", "sleep:2", "exit:0"});
    int holder = client.start(first);
    ASSERT_TRUE(client.wait_report("init 0", 10));

    std::vector<std::string> second = flags;
    second.insert(second.end(), {"init", "report", "exit:0"});
    const double start = dtime();
    int status = client.wait_exit(client.start(second), 60);
    const double waited = dtime() - start;
    client.wait_exit(holder, 5);

    EXPECT_EQ(SlotClient::exit_code(status), 0);
    EXPECT_LT(waited, 10);
    EXPECT_THAT(client.log(), HasSubstr(" Can't acquire lockfile (-154) - waiting 35s\n"));
    // Once it holds the lock the log says how long it waited: a kelpmoor's lines of the wait
    // went to its terminal, not to the log.
    EXPECT_THAT(client.log(), ContainsRegex(" Acquired lockfile after waiting [0-9]+\\.[0-9]s\n"));
    EXPECT_EQ(count(client.read("app_report"), "init 0"), 2);
    EXPECT_FALSE(client.exists("nuvix_temporary_exit"));
}

TEST_F(RuntimeTest, SecondInstanceThatCannotAskForRestartGetsTheLockError) {
    ASSERT_TRUE(client.prepare_attached());
    // The directory blocks the temporary-exit file, which takes away the way out that the second
    // instance uses in the test above.
    ASSERT_EQ(mkdir((client.slot() / "nuvix_temporary_exit").c_str(), 0755), 0);
    int holder = client.start({"main_process=1", "init", "sleep:60", "exit:0"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    int status = client.wait_exit(client.start({"main_process=1", "init", "report", "exit:4"}), 60);
    // Without the lock and without a request file it must neither run nor exit as if done.
    EXPECT_EQ(SlotClient::exit_code(status), 4);
    EXPECT_THAT(client.read("app_report"), HasSubstr("init -154 "));
    EXPECT_TRUE(client.exists("nuvix_lockfile"));
    kill(holder, SIGKILL);
    client.wait_exit(holder, 5);
}

TEST_F(RuntimeTest, MissingHeartbeatIsRecordedForTheApplicationWithoutActDirectly) {
    ASSERT_TRUE(client.prepare_attached());
    const double start = dtime();
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "init",
                      "wait:no_heartbeat:45", "report", "finish:7"},
                     60);
    // Only the flag is set when the client is given up: the application leaves its wait, reports
    // and finishes with its own status 7.
    EXPECT_EQ(SlotClient::exit_code(status), 7);
    EXPECT_GE(dtime() - start, 30);
    EXPECT_THAT(client.read("app_report"), HasSubstr("no_heartbeat=1"));
    const std::string log = client.log();
    EXPECT_THAT(log, HasSubstr(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_THAT(log, HasSubstr(" timer handler: client dead, exiting\n"));
}

TEST_F(RuntimeTest, MissingHeartbeatEndsTheProcessWithActDirectly) {
    ASSERT_TRUE(client.prepare_attached());
    const double start = dtime();
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "act_directly=1", "init", "spin:50", "finish:7"},
                     60);
    // Here the runtime ends the process itself during the spin, so the status is 0 and not the 7
    // of the step finish:7, which is not reached.
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const double lived = dtime() - start;
    EXPECT_GE(lived, 30);
    EXPECT_LT(lived, 40);
    EXPECT_THAT(client.log(), HasSubstr(" No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
}

TEST_F(RuntimeTest, HeartbeatsKeepTheTaskAlivePast30Seconds) {
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    // Spinning for 33 s goes past the limit by 3 s. Had the heartbeats not been counted, the
    // process would have ended before the report with status 0.
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "act_directly=1", "init", "spin:33", "report", "finish:7"},
                     60);
    EXPECT_EQ(SlotClient::exit_code(status), 7);
    EXPECT_THAT(client.read("app_report"), HasSubstr("no_heartbeat=0"));
    EXPECT_THAT(client.log(), Not(HasSubstr("No heartbeat")));
}

// Read once a pass and counted once a second, heartbeats keep their 30 s: the client
// counts as gone 30 s after the last heartbeat, within the second the count takes.
TEST_F(RuntimeTest, PacedMissingHeartbeatIsRecordedAfter30Seconds) {
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    int pid = client.start({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                            "read_messages_in_pass=1", "init", "passes:5",
                            "wait:no_heartbeat:45", "report", "finish:7"});
    ASSERT_TRUE(client.wait_report("pass ", 10));
    // The heartbeats go on for three more seconds while passes read the channels, so the 30 s
    // start from a heartbeat that was received and not from the start of the process.
    nuvix_sleep(3);
    client.stop_heartbeats();
    // The last heartbeat went out at most 0.5 s before this.
    const double last_heartbeat = dtime();
    ASSERT_TRUE(client.wait_report("seen no_heartbeat", 45));
    const double seen = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 7);
    // The last heartbeat may be up to 0.5 s older than the measured time, hence 30 - 0.5 = 29.5 as
    // the lower bound. The upper one allows a second for the count and 1.5 s for polling and load.
    EXPECT_GE(seen - last_heartbeat, 29.5);
    EXPECT_LT(seen - last_heartbeat, 32.5);
    EXPECT_THAT(client.read("app_report"), HasSubstr("no_heartbeat=1"));
    EXPECT_THAT(client.log(), HasSubstr(" No heartbeat from client for 30 sec - exiting\n"));
}

}  // namespace
