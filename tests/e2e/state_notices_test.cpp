// Changes of the machine that kelpmoor learns of without asking: each row is one whole task
// (clientsim running kelpmoor against vboxsim) in which something other than kelpmoor
// changes the machine while the loop runs quietly, asking VirtualBox once a minute. The
// change must be noticed by the next pass (its state line in VBox.log, or the VM process's
// end) and the task must end as the loop's table says. A change whose state line is held
// back is found by the interval's query instead.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "task_harness.h"

namespace {

// Seconds since local midnight, as VBoxSVC.log stamps its lines.
double seconds_of_day(const timespec& t) {
    tm local{};
    localtime_r(&t.tv_sec, &local);
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + t.tv_nsec / 1e9;
}

double now_of_day() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return seconds_of_day(t);
}

// The times (seconds of the day) of the commands in VBoxSVC.log whose command line holds
// `what`.
std::vector<double> command_times(const std::string& svc_log, const std::string& what) {
    std::vector<double> times;
    std::istringstream lines(svc_log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("]: command: VBoxManage") == std::string::npos) continue;
        if (line.find(what) == std::string::npos) continue;
        int h, m;
        double s;
        if (sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) == 3) times.push_back(h * 3600.0 + m * 60 + s);
    }
    return times;
}

enum class ACT {
    guest,         // the guest script makes the change; it touches "shared/event" just before
    outside,       // another VBoxManage: `command` on the task's machine
    kill_process,  // the VM process is killed
};

struct NOTICE_CASE {
    const char* name;
    const char* faults;
    const char* guest;
    ACT act;
    const char* command;  // with ACT::outside: controlvm's action
    const char* interval;  // --state_query_interval, "" for the default
    int status;           // the finish status
    const char* log_line;  // the wrapper logs it
    // What kelpmoor does next, the first of its commands holding this after the change.
    const char* reaction;
    double within;  // seconds from the change to that command
};

void PrintTo(const NOTICE_CASE& c, std::ostream* os) { *os << c.name; }

// A guest that runs quietly for `seconds`, then marks the moment of its change.
#define STEADY(seconds) "sleep " seconds "\ntouch event\n"

constexpr const char* QUERY = "showvminfo";

const NOTICE_CASE NOTICE_CASES[] = {
    {"PowerOffByAnotherVBoxManage", "", "idle\n", ACT::outside, "poweroff", "", 0,
     "Virtual machine exited.", QUERY, 1.5},
    {"SaveByAnotherVBoxManage", "", "idle\n", ACT::outside, "savestate", "", 0,
     "Virtual machine exited.", QUERY, 1.5},
    {"VmProcessKilled", "", "idle\n", ACT::kill_process, "", "", 194,
     "VM Premature Shutdown Detected.", QUERY, 1.5},
    {"GuestPowersOff", "", STEADY("8") "poweroff\n", ACT::guest, "", "", 0, "Virtual machine exited.",
     QUERY, 1.5},
    {"GuruMeditation", "", STEADY("8") "crash gurumeditation\n", ACT::guest, "", "", 194,
     "VM Premature Shutdown Detected.", QUERY, 1.5},
    // VirtualBox pauses the machine itself (host sleep): the loop resumes it at once and the
    // task goes on to its end.
    {"PauseVirtualBoxMakesItself", "",
     STEADY("8") "hostpause 60\nwrite completion 0\\n0\\n\nidle\n", ACT::guest, "", "", 0,
     "VM Completion File Detected.", " resume", 1.5},
    // No state line: nothing tells, and the interval's query (4 s here, a minute by
    // default) finds the Guru Meditation.
    {"GuruMeditationWithoutAStateLine", "guest:crash no-state-line",
     STEADY("14") "crash gurumeditation\n", ACT::guest, "", "4", 194,
     "VM Premature Shutdown Detected.", QUERY, 5.5},
};

class StateNoticeTest : public ::testing::TestWithParam<NOTICE_CASE> {
protected:
    void SetUp() override { ASSERT_FALSE(work.path().empty()); }
    void TearDown() override { task.power_off_all(); }

    bool wait_for(const std::function<bool()>& done, double seconds = 60) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string vm_log() const {
        return read_text(task.slot + "/" + task.vm_name + "/Logs/VBox.log");
    }

    ScratchDir work;
    TASK task{work.path(), work / "data/slots/0", work / "vbox", "noticed_task_1_0"};
};

TEST_P(StateNoticeTest, NoticedByTheNextPassAndEndedAsTheLoopSays) {
    const NOTICE_CASE& c = GetParam();
    task.prepare("", c.guest);
    task.set_faults(std::string(c.faults) + "\n");

    std::vector<std::string> argv = task.session_argv(KELPMOOR_BIN, {"--max-restarts", "0"});
    if (*c.interval) {
        argv.push_back("--state_query_interval");
        argv.push_back(c.interval);
    }
    pid_t session = start_program(argv, task.dir + "/clientsim.out", task.environment());
    ASSERT_GT(session, 0);

    // The loop runs quietly for a few seconds before the change.
    const std::string slot_log = task.slot + "/stderr.txt";
    ASSERT_TRUE(wait_for([&] {
        return read_text(slot_log).find("Preference change detected") != std::string::npos;
    })) << read_text(slot_log);
    const double loop_started = now_of_day();
    double changed = 0;
    if (c.act == ACT::guest) {
        const std::string event = task.slot + "/shared/event";
        struct stat st{};
        ASSERT_TRUE(wait_for([&] { return stat(event.c_str(), &st) == 0; }));
        changed = seconds_of_day(st.st_mtim);
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(7));
        if (c.act == ACT::outside) {
            changed = now_of_day();
            task.vbm({"controlvm", task.vm_name, c.command});
        } else {
            const std::string log = vm_log();
            size_t at = log.find("Process ID: ");
            ASSERT_NE(at, std::string::npos) << log;
            changed = now_of_day();
            ASSERT_EQ(kill(atoi(log.c_str() + at + 12), SIGKILL), 0);
        }
    }

    std::string error;
    ASSERT_TRUE(task.finish(session, error)) << error;
    ASSERT_EQ(task.report["runs"].size(), 1u) << task.context();
    const JSON& run = task.run_report(0);
    ASSERT_FALSE(run["finish_file"].is_null()) << task.context();
    EXPECT_EQ(run["finish_file"]["status"].n, c.status) << task.context();
    EXPECT_NE(task.log.find(c.log_line), std::string::npos) << task.log;

    // kelpmoor's commands: while the machine ran quietly (from the loop's first passes to
    // the change), state queries no more often than the interval (none at all in a minute);
    // after the change, its reaction within the row's time.
    const std::string svc_log = read_text(task.home + "/VBoxSVC.log");
    const double interval = *c.interval ? atof(c.interval) : 60;
    std::vector<double> quiet;
    for (double t : command_times(svc_log, QUERY)) {
        if (t > loop_started + 2.5 && t < changed) quiet.push_back(t);
    }
    if (interval >= 60) {
        EXPECT_TRUE(quiet.empty()) << svc_log << task.log;
    }
    for (size_t i = 1; i < quiet.size(); ++i) {
        EXPECT_GT(quiet[i] - quiet[i - 1], interval - 0.5) << svc_log;
    }
    if (interval < 60) {
        EXPECT_GE(quiet.size(), 2u) << svc_log;
    }
    double reaction = -1;
    for (double t : command_times(svc_log, c.reaction)) {
        // The other VBoxManage's own command is not kelpmoor's reaction.
        if (t > changed + 0.001 && reaction < 0) reaction = t;
    }
    ASSERT_GE(reaction, 0) << svc_log;
    EXPECT_LT(reaction - changed, c.within) << svc_log << "\n" << task.log;
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "") << task.context();
}

INSTANTIATE_TEST_SUITE_P(Changes, StateNoticeTest, ::testing::ValuesIn(NOTICE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
