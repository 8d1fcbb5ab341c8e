// Whole task lives of the runtime under the client simulator: the simulator prepares the
// slot, sends heartbeats, plays a script of requests and reports what the application did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../clientsim/json_reader.h"
#include "../../lib/scratch_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ClientsimTest : public ::testing::Test {
  protected:
    // Runs the test application under clientsim with `script` and the application's
    // `args`; parses the report.
    JSON session(const std::string& script, const std::vector<std::string>& args,
                 const std::vector<std::string>& clientsim_options = {}) {
        dir.write("script", script);
        std::vector<std::string> argv = {
            CLIENTSIM,           "--slot",  slot(),      "--script", dir / "script",   "--report",
            dir / "report.json", "--quiet", "--timeout", "60",       "--max-restarts", "0"};
        argv.insert(argv.end(), clientsim_options.begin(), clientsim_options.end());
        argv.push_back("--");
        argv.push_back(RUNTIME_APP);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c;
        for (auto& a : argv)
            c.push_back(a.data());
        c.push_back(nullptr);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(c[0], c.data());
            _exit(127);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = read("report.json", dir.path());
        try {
            return JSON_READER(text).parse();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << text;
            return JSON();
        }
    }
    std::string slot() const { return dir / "slot"; }
    static std::string read(const std::string& name, const std::string& where) {
        std::ifstream in(where + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string log() const { return read("stderr.txt", slot()); }

    void TearDown() override {
        const std::string text = log();
        for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"}) {
            EXPECT_EQ(text.find(report), std::string::npos) << text;
        }
    }

    ScratchDir dir;
};

const std::vector<std::string> direct = {"main_process=1", "watch_heartbeat=1",
                                         "obey_control_msgs=1", "act_directly=1",
                                         "report_status=1"};

std::vector<std::string> with(std::vector<std::string> flags,
                              const std::vector<std::string>& steps) {
    flags.insert(flags.end(), steps.begin(), steps.end());
    return flags;
}

TEST_F(ClientsimTest, SuspendResumeAndQuitWithActDirectly) {
    JSON r =
        session("1 suspend\n3 resume\n5 quit\n", with(direct, {"init", "spin:30", "finish:5"}));
    ASSERT_EQ(r["runs"].size(), 1u);
    const JSON& run = r["runs"][0];
    EXPECT_EQ(run["exit_status"].n, 0);
    EXPECT_TRUE(run["quit_sent"].b);
    EXPECT_TRUE(run["finish_file"].is_null());
    EXPECT_FALSE(run["lock_file_left"].b);
    // Suspended for about two seconds: the elapsed time the client counts agrees.
    EXPECT_GT(run["elapsed"].n, 2.5);
    EXPECT_LT(run["elapsed"].n, 4.5);
    EXPECT_GT(r["status_messages"].n, 1);
}

TEST_F(ClientsimTest, AbortWithActDirectlyEndsWith194) {
    JSON r = session("1.5 abort\n", with(direct, {"init", "spin:30", "finish:5"}));
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 194);
    EXPECT_EQ(r["outcome"].s, "exited with status 194 without a finish file");
    EXPECT_FALSE(r["runs"][0]["lock_file_left"].b);
}

TEST_F(ClientsimTest, FinishWithMessageAndNotice) {
    JSON r =
        session("", with(direct, {"init", "fraction:0.5", "sleep:1.5", "finish_msg:3:all done:1"}));
    const JSON& finish = r["runs"][0]["finish_file"];
    ASSERT_FALSE(finish.is_null());
    EXPECT_EQ(finish["status"].n, 3);
    EXPECT_EQ(finish["message"].s, "all done");
    EXPECT_TRUE(finish["notice"].b);
    EXPECT_EQ(r["outcome"].s, "finished with status 3");
    EXPECT_EQ(r["last_status"]["fraction_done"].n, 1);
}

TEST_F(ClientsimTest, TemporaryExitIsRestartedInTheSameSlot) {
    JSON r =
        session("", with(direct, {"init", "temp_exit:1:try later:0"}), {"--max-restarts", "1"});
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
    EXPECT_LT(r["runs"][0]["end"].n, 13);
    EXPECT_THAT(log(), HasSubstr(" NUVIX client no longer exists - exiting\n"));
}

TEST_F(ClientsimTest, StatusReportsMappedFractionAndStopsWhileSuspended) {
    dir.write("template.xml",
              "<app_init_data>\n<fraction_done_start>0.5</fraction_done_start>\n"
              "<fraction_done_end>1</fraction_done_end>\n</app_init_data>\n");
    JSON r = session("1 suspend\n4 resume\n",
                     {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "report_status=1", "init", "fraction:0.5", "sleep:6", "exit:0"},
                     {"--init-data", dir / "template.xml"});
    const JSON& messages = r["messages"];
    int during = 0, mapped = 0;
    for (size_t i = 0; i < messages.size(); i++) {
        const JSON& m = messages[i];
        if (m["channel"].s != "app_status") continue;
        if (m["time"].n > 1.6 && m["time"].n < 3.9) during++;
        if (m["text"].s.find("<fraction_done>7.500000e-01</fraction_done>") != std::string::npos) {
            mapped++;
        }
    }
    EXPECT_EQ(during, 0);
    EXPECT_GT(mapped, 2);
}

TEST_F(ClientsimTest, ParallelMasterRelaysAndEndsWithWorkersStatus) {
    JSON r = session("1 suspend\n2 resume\n",
                     {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                      "report_status=1", "fork_worker=1", "init", "spin:3", "exit:6"});
    EXPECT_EQ(r["outcome"].s, "finished with status 6");
    EXPECT_FALSE(r["runs"][0]["lock_file_left"].b);
}

TEST_F(ClientsimTest, ParallelAbortEndsWith194) {
    JSON r = session("1.5 abort\n", {"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1",
                                     "fork_worker=1", "init", "spin:30", "exit:6"});
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 194);
}

}  // namespace
