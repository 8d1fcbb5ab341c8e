// Crash and restart: kelpmoor is killed with SIGKILL at a random moment of each session
// (the host crashed, the client was killed with it), and a new client session restarts it in
// the same slot, carrying the last checkpoint the client saw, until the task completes.
// Snapshots are slowed down so that some kills land in the middle of one.
//
// KELPMOOR_SOAK_KILLS sets how many kills (default 3, the short run of the default suite;
// scripts/soak asks for 60), KELPMOOR_SOAK_SEED the random seed (printed either way).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "task_harness.h"
#include "vboxcheckpoint.h"

namespace {

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Reads the slot's checkpoint file: false when it is there but does not parse.
bool read_checkpoint(const std::string& slot, VBOX_CHECKPOINT& checkpoint, bool& present) {
    present = access((slot + "/vbox_checkpoint.xml").c_str(), F_OK) == 0;
    checkpoint.clear();
    if (!present) return true;
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(slot);
    int retval = checkpoint.parse();
    std::filesystem::current_path(cwd);
    return retval == 0;
}

// The smallest fraction done the session reported, or -1 when it reported none.
double first_fraction_done(const JSON& report) {
    double lowest = -1;
    for (const JSON& m : report["messages"].items) {
        if (m["channel"].s != "app_status") continue;
        size_t p = m["text"].s.find("<fraction_done>");
        if (p == std::string::npos) continue;
        double f = atof(m["text"].s.c_str() + p + strlen("<fraction_done>"));
        if (lowest < 0 || f < lowest) lowest = f;
    }
    return lowest;
}

// Whether the log's last snapshot was begun and not completed.
bool ends_inside_a_snapshot(const std::string& log) {
    size_t begun = log.rfind("Creating new snapshot for VM.");
    if (begun == std::string::npos) return false;
    return log.find("Checkpoint completed.", begun) == std::string::npos &&
           log.find("ERROR", begun) == std::string::npos;
}

TEST(CrashRestartTest, KilledAtRandomTheTaskCompletesLosingNoCheckpointedWork) {
    const int kills_wanted = env_int("KELPMOOR_SOAK_KILLS", 3);
    const unsigned seed = env_int("KELPMOOR_SOAK_SEED", std::random_device{}());
    std::cout << "seed " << seed << ", kills wanted " << kills_wanted << std::endl;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> kill_after(1.0, 7.0);
    // Task seconds (the fast clock runs some 80 a second): long enough that the runs between
    // the kills do not finish it.
    const double JOB_DURATION = 300 + 150 * kills_wanted;

    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "soak_task_1_0");
    task.prepare("<job_duration>" + std::to_string(static_cast<int>(JOB_DURATION)) +
                     "</job_duration>\n<minimum_checkpoint_interval>1"
                     "</minimum_checkpoint_interval>\n",
                 "loop\nburn 0.05\nsleep 0.2\nend\n");
    std::filesystem::create_directories(task.home + "/vboxsim");
    write_text(task.home + "/vboxsim/faults", "snapshot:take delay=0.4\n");

    int kills = 0, kills_in_snapshot = 0, sessions = 0;
    double checkpoint_elapsed = 0, checkpoint_cpu = 0;  // what the client last saw
    double last_file_elapsed = 0;
    size_t log_seen = 0;
    while (true) {
        ASSERT_LT(sessions, kills_wanted + 20) << "the task does not complete";
        ++sessions;
        const bool kill = kills < kills_wanted;
        task.set_client_script(kill ? "r1+" + std::to_string(kill_after(rng)) + " kill SIGKILL\n"
                                    : "");
        std::string error;
        ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error,
                             {"--checkpoint-period", "1",
                              "--wu-cpu-time", std::to_string(checkpoint_cpu),
                              "--starting-elapsed-time", std::to_string(checkpoint_elapsed)}))
            << error;
        const std::string session_log = task.log.substr(log_seen);
        log_seen = task.log.size();

        VBOX_CHECKPOINT checkpoint;
        bool present;
        ASSERT_TRUE(read_checkpoint(task.slot, checkpoint, present))
            << "session " << sessions << ": the checkpoint file does not parse:\n"
            << read_text(task.slot + "/vbox_checkpoint.xml");
        if (present) {
            EXPECT_GE(checkpoint.elapsed_time, last_file_elapsed) << "session " << sessions;
            last_file_elapsed = checkpoint.elapsed_time;
        }
        // The session took up the work where the checkpoint it started from left it.
        double first = first_fraction_done(task.report);
        if (first >= 0) {
            EXPECT_GE(first * JOB_DURATION + 1, checkpoint_elapsed)
                << "session " << sessions << " fell back behind its checkpoint";
        }
        for (const JSON& run : task.report["runs"].items) {
            if (!run["checkpoint_elapsed_time"].is_null()) {
                checkpoint_elapsed = run["checkpoint_elapsed_time"].n;
                checkpoint_cpu = run["checkpoint_cpu_time"].n;
            }
        }
        const JSON& last = task.run_report(task.report["runs"].size() - 1);
        if (!last["signal"].is_null()) {
            EXPECT_EQ(last["signal"].n, 9);
            ++kills;
            if (ends_inside_a_snapshot(session_log)) ++kills_in_snapshot;
            continue;
        }
        if (task.outcome().rfind("finished", 0) == 0) break;
    }
    std::cout << "sessions " << sessions << ", kills " << kills << ", of them during a snapshot "
              << kills_in_snapshot << ", last checkpoint at " << last_file_elapsed << " s"
              << std::endl;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    EXPECT_GE(kills, kills_wanted);
    EXPECT_EQ(task.home_contents(), "");
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "");
    task.power_off_all();
}

}  // namespace
