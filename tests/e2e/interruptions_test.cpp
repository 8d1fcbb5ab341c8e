// Endings that come from outside while the task waits on VirtualBox or runs: a state query
// that hangs (from the start, or once the loop runs) with the client's quit or abort, or
// with nothing at all; a terminating signal; a guest that crashes just after coming online.
// Each row is one session of the fast-clock build: it must end as the row says, within the
// row's time, keep the machine only when the ending is a temporary exit, and leave no
// VBoxManage child of its own and no running VM.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "task_harness.h"

namespace {

// A guest that finishes with status 0 after `sleep` seconds.
#define FINISHING_GUEST(sleep) "sleep " sleep "\nwrite completion 0\\n0\\n\nidle\n"

enum KEPT { REMOVED, KEPT_REGISTERED, NONE_MADE };

struct INTERRUPTION_CASE {
    const char* name;
    const char* faults;       // vboxsim fault rules from the start
    const char* loop_faults;  // rules added once the supervision loop runs
    const char* job;          // added to the base job
    const char* guest;
    const char* client;       // clientsim's script
    // The ending: a temporary exit with `reason` ("": none), or a finish with `status`.
    bool temporary;
    const char* reason;
    int status;
    KEPT kept;
    const char* log_line;  // a line the wrapper must log ("" for none)
    // Seconds from the client's last request (or, without one, from the loop faults) to the
    // end of the run.
    double within;
};

void PrintTo(const INTERRUPTION_CASE& c, std::ostream* os) { *os << c.name; }

class InterruptionTest : public ::testing::TestWithParam<INTERRUPTION_CASE> {
protected:
    void SetUp() override { ASSERT_FALSE(work.path().empty()); }
    void TearDown() override { task.power_off_all(); }

    // Waits (up to a minute) until the wrapper's log holds `text`.
    bool wait_for_log(const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (read_text(task.slot + "/stderr.txt").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    ScratchDir work;
    TASK task{work.path(), work / "data/slots/0", work / "vbox", "interrupted_task_1_0"};
};

TEST_P(InterruptionTest, EndsAsRequestedInTimeLeavingNoCommandBehind) {
    const INTERRUPTION_CASE& c = GetParam();
    task.prepare(c.job, c.guest, c.client);
    std::filesystem::create_directories(task.home + "/vboxsim");
    write_text(task.home + "/vboxsim/faults", std::string(c.faults) + "\n");

    pid_t session = task.start(KELPMOOR_FAST_CLOCK_BIN, {"--max-restarts", "0"});
    ASSERT_GT(session, 0);
    auto faults_written = std::chrono::steady_clock::now();
    if (*c.loop_faults) {
        // The machine start asks the first pass to apply the preferences.
        bool in_loop = wait_for_log("Preference change detected");
        write_text(task.home + "/vboxsim/faults", std::string(c.loop_faults) + "\n");
        faults_written = std::chrono::steady_clock::now();
        EXPECT_TRUE(in_loop) << read_text(task.slot + "/stderr.txt");
    }
    std::string error;
    ASSERT_TRUE(task.finish(session, error)) << error;
    const double after_faults =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - faults_written).count();

    ASSERT_EQ(task.report["runs"].size(), 1u) << task.context();
    const JSON& run = task.run_report(0);
    if (c.temporary) {
        ASSERT_FALSE(run["temporary_exit"].is_null()) << task.context();
        EXPECT_EQ(run["exit_status"].n, 0);
        const JSON& reason = run["temporary_exit"]["reason"];
        if (*c.reason) {
            EXPECT_EQ(reason.s, c.reason) << task.context();
        } else {
            EXPECT_TRUE(reason.is_null()) << reason.s;
        }
    } else {
        ASSERT_FALSE(run["finish_file"].is_null()) << task.context();
        EXPECT_EQ(run["finish_file"]["status"].n, c.status) << task.context();
    }
    EXPECT_FALSE(run["lock_file_left"].b);
    if (*c.log_line) {
        EXPECT_NE(task.log.find(c.log_line), std::string::npos) << task.log;
    }

    // In time: from the last request the client played, or from the loop faults.
    const JSON& script = task.report["script"];
    if (script.size() > 0) {
        const JSON& played = script[script.size() - 1]["played"];
        ASSERT_FALSE(played.is_null()) << task.context();
        EXPECT_LT(run["end"].n - played.n, c.within) << task.context();
    } else {
        EXPECT_LT(after_faults, c.within) << task.context();
    }

    EXPECT_EQ(processes_in(task.slot), "");
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "") << task.context();
    if (c.kept == NONE_MADE || c.kept == REMOVED) {
        EXPECT_FALSE(task.machine_registered()) << task.context();
        EXPECT_EQ(task.home_contents(), "") << task.context();
    } else {
        EXPECT_TRUE(task.machine_registered()) << task.context();
    }
}

constexpr const char* HUNG_QUERY = "showvminfo delay=600";
constexpr const char* SAVESTATE_JOB = "<enable_vm_savestate_usage/>\n";

const INTERRUPTION_CASE INTERRUPTION_CASES[] = {
    // A state query that hangs
    {"HungRegistrationQueryThenQuit", HUNG_QUERY, "", "", FINISHING_GUEST("60"), "r1+2 quit\n",
     true, "VM environment needed to be cleaned up.", 0, NONE_MADE,
     "VBoxManage gave no answer in time and was ended", 8},
    {"HungRegistrationQueryThenAbort", HUNG_QUERY, "", "", FINISHING_GUEST("60"),
     "r1+2 abort\n", false, "", 194, REMOVED, "", 20},
    {"HungStateQueryInTheLoopThenQuit", "", HUNG_QUERY, "", FINISHING_GUEST("60"),
     "r1+6 quit\n", true, "", 0, KEPT_REGISTERED, "VM did not power off when requested.", 12},
    {"HungStateQueryInTheLoopThenQuitSavingState", "", HUNG_QUERY, SAVESTATE_JOB,
     FINISHING_GUEST("60"), "r1+6 quit\n", true, "", 0, KEPT_REGISTERED, "", 20},
    {"HungStateQueryInTheLoopThenAbort", "", HUNG_QUERY, "", FINISHING_GUEST("60"),
     "r1+6 abort\n", false, "", 194, REMOVED, "", 40},
    {"EveryStateQueryHangs", "", HUNG_QUERY, "", FINISHING_GUEST("120"), "", true,
     "VM job unmanageable, restarting later.", 0, KEPT_REGISTERED,
     "ERROR: Kelpmoor lost communication with VirtualBox", 60},
    // Terminating signals count as the client's quit
    {"SigtermDuringTheLoop", "", "", "", FINISHING_GUEST("60"), "r1+3 kill TERM\n", true, "", 0,
     KEPT_REGISTERED, "SIGTERM received: the task quits and will be resumed later.", 5},
    {"SigintDuringTheLoopSavingState", "", "", SAVESTATE_JOB, FINISHING_GUEST("60"),
     "r1+3 kill INT\n", true, "", 0, KEPT_REGISTERED,
     "SIGINT received: the task quits and will be resumed later.", 8},
    {"SighupDuringTheLoop", "", "", "", FINISHING_GUEST("60"), "r1+3 kill HUP\n", true, "", 0,
     KEPT_REGISTERED, "SIGHUP received: the task quits and will be resumed later.", 5},
    {"SigtermWhileAStateQueryHangs", "", HUNG_QUERY, "", FINISHING_GUEST("60"),
     "r1+6 kill TERM\n", true, "", 0, KEPT_REGISTERED, "SIGTERM received", 12},
    {"SigtermBeforeTheMachineStarts", "modifyvm delay=0.3", "", "", FINISHING_GUEST("60"),
     "r1+0.5 kill TERM\n", true, "VM environment needed to be cleaned up.", 0, KEPT_REGISTERED,
     "", 15},
    // A guest that crashes just after coming online
    {"GuestCrashesTwoSecondsAfterComingOnline", "", "", "", "sleep 2\ncrash aborted\n", "",
     false, "", 194, REMOVED, "VM Premature Shutdown Detected.", 60},
};

INSTANTIATE_TEST_SUITE_P(Endings, InterruptionTest, ::testing::ValuesIn(INTERRUPTION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
