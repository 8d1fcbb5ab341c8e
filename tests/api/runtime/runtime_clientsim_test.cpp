// Whole task lives of the runtime under the client simulator: the simulator prepares the
// slot, sends heartbeats, plays a script of requests and reports what the application did.
#include "clientsim_session.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each test hands session a script of timed requests and the application's steps, then checks the
// JSON report that comes back. In the script, "1 suspend" means a suspend one second into the run.
// The array runs holds an entry for every start of the application, while fields such as outcome
// and messages describe the session as a whole. Extra options supply an init data template, a
// restart limit or a client process that can die. The runtime's own messages are not in the report
// and are read through log().
TEST_F(ClientsimTest, SuspendResumeAndQuitWithActDirectly) {
    JSON r =
        session("1 suspend\n3 resume\n5 quit\n", with(direct, {"init", "spin:30", "finish:5"}));
    ASSERT_EQ(r["runs"].size(), 1u);
    const JSON& run = r["runs"][0];
    EXPECT_EQ(run["exit_status"].n, 0);
    EXPECT_TRUE(run["quit_sent"].b);
    // The step finish:5 lies behind 30 s of spinning, so a finish file here would mean that the
    // quit had not ended the run.
    EXPECT_TRUE(run["finish_file"].is_null());
    EXPECT_FALSE(run["lock_file_left"].b);
    // Suspended for about two seconds: the elapsed time the client counts agrees.
    EXPECT_GT(run["elapsed"].n, 2.5);
    // The quit comes at 5 s and the suspension lasts from 1 to 3 s, so about 3 s should count. If
    // the suspended time were counted too, the value would be near 5 and fail this bound.
    EXPECT_LT(run["elapsed"].n, 4.5);
    EXPECT_GE(r["status_messages"].n, 1);
}

TEST_F(ClientsimTest, AbortWithActDirectlyEndsWith194) {
    JSON r = session("1.5 abort\n", with(direct, {"init", "spin:30", "finish:5"}));
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 194);
    EXPECT_EQ(r["outcome"].s, "exited with status 194 without a finish file");
    EXPECT_FALSE(r["runs"][0]["lock_file_left"].b);
}

TEST_F(ClientsimTest, FinishWithMessageAndNotice) {
    // The whole range, as a client gives it for a task of one part.
    dir.write("template.xml",
              "<app_init_data>\n<fraction_done_start>0</fraction_done_start>\n"
              "<fraction_done_end>1</fraction_done_end>\n</app_init_data>\n");
    JSON r =
        session("", with(direct, {"init", "fraction:0.5", "sleep:1.5", "finish_msg:3:all done:1"}),
                {"--init-data", dir / "template.xml"});
    const JSON& finish = r["runs"][0]["finish_file"];
    ASSERT_FALSE(finish.is_null());
    EXPECT_EQ(finish["status"].n, 3);
    EXPECT_EQ(finish["message"].s, "all done");
    EXPECT_TRUE(finish["notice"].b);
    EXPECT_EQ(r["outcome"].s, "finished with status 3");
    // The application itself reported only 0.5; the 1 comes from the last status that finishing
    // sends.
    EXPECT_EQ(r["last_status"]["fraction_done"].n, 1);
}

TEST_F(ClientsimTest, TemporaryExitIsRestartedInTheSameSlot) {
    JSON r =
        session("", with(direct, {"init", "temp_exit:1:try later:0"}), {"--max-restarts", "1"});
    // One restart on top of the first start makes two runs. The size is asserted first because the
    // loop indexes both.
    ASSERT_EQ(r["runs"].size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const JSON& run = r["runs"][i];
        EXPECT_EQ(run["exit_status"].n, 0);
        EXPECT_EQ(run["temporary_exit"]["delay"].n, 1);
        EXPECT_EQ(run["temporary_exit"]["reason"].s, "try later");
        EXPECT_FALSE(run["temporary_exit"]["notice"].b);
        EXPECT_FALSE(run["lock_file_left"].b);
    }
    EXPECT_EQ(r["outcome"].s, "temporary exit; restart limit reached");
}

TEST_F(ClientsimTest, DeadClientIsNoticedWithinTenSeconds) {
    JSON r = session("1 die\n",
                     {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "init",
                      "wait:no_heartbeat:30", "exit:4"},
                     {"--client-pid"});
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 4);
    // The wait step has its own limit of 30 s, so the exit status alone would not prove that the
    // death was noticed. This bound does: death at 1 s, ten seconds to notice it, and two for
    // slack.
    EXPECT_LT(r["runs"][0]["end"].n, 13);
    EXPECT_THAT(log(), HasSubstr(" NUVIX client no longer exists - exiting\n"));
}

TEST_F(ClientsimTest, StatusReportsMappedFractionAndStopsWhileSuspended) {
    dir.write("template.xml",
              "<app_init_data>\n<fraction_done_start>0.5</fraction_done_start>\n"
              "<fraction_done_end>1</fraction_done_end>\n</app_init_data>\n");
    JSON r = session("1 suspend\n4 resume\n",
                     {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "report_status=1", "init", "fraction:0.5", "sleep:7", "exit:0"},
                     {"--init-data", dir / "template.xml"});
    const JSON& messages = r["messages"];
    int during = 0, mapped = 0;
    for (size_t i = 0; i < messages.size(); i++) {
        const JSON& m = messages[i];
        if (m["channel"].s != "app_status") continue;
        // The suspension runs from 1 to 4 s. The window starts 0.6 s late so that a status already
        // on its way is not counted, and closes just before the resume.
        if (m["time"].n > 1.6 && m["time"].n < 3.9) during++;
        // The application's 0.5 is mapped into the range 0.5 to 1: 0.5 + 0.5 * (1 - 0.5) = 0.75.
        if (m["text"].s.find("<fraction_done>7.500000e-01</fraction_done>") != std::string::npos) {
            mapped++;
        }
    }
    EXPECT_EQ(during, 0);
    EXPECT_GE(mapped, 2);
}

TEST_F(ClientsimTest, ParallelMasterRelaysAndEndsWithWorkersStatus) {
    JSON r = session("1 suspend\n2 resume\n",
                     {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "report_status=1", "fork_worker=1", "init", "spin:3", "exit:6"});
    // The outcome says "finished", which needs a finish file: the worker only exits with 6, and
    // the master turns that into the task's ending.
    EXPECT_EQ(r["outcome"].s, "finished with status 6");
    EXPECT_FALSE(r["runs"][0]["lock_file_left"].b);
}

TEST_F(ClientsimTest, ParallelAbortEndsWith194) {
    JSON r = session("1.5 abort\n", {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                                     "fork_worker=1", "init", "spin:30", "exit:6"});
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 194);
}

}  // namespace
