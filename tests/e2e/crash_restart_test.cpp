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
        // The start-up's report of the VM process carries no progress yet.
        if (p == std::string::npos || m["text"].s.find("<other_pid>") != std::string::npos) {
            continue;
        }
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

// Counts of one soak.
struct SOAK {
    int kills = 0, kills_in_snapshot = 0, kills_leaving_no_snapshot = 0, sessions = 0, tasks = 0;
    int restarts_without_snapshot = 0;
    // The guardian's lines (one for each kill), those that saved a running machine, and the
    // restarts that found the guardian still at work and waited for the slot lock.
    int guardian_lines = 0, guardian_saves = 0, restarts_waiting_for_guardian = 0;
    // Kills of a restart still waiting for the lock while the guardian saved the machine.
    int kills_while_guardian_saves = 0;
};

// Task seconds (the fast clock runs some 80 a second, so ten seconds or so of running).
constexpr double JOB_DURATION = 900;

// Runs task `k` to completion, killing each session at a random moment while the soak has
// fewer than `kills_wanted` kills.
void run_killed_task(int k, const ScratchDir& work, int kills_wanted, std::mt19937& rng,
                     SOAK& soak) {
    std::uniform_real_distribution<double> kill_after(1.0, 7.0);
    const std::string dir = work / ("task" + std::to_string(k));
    std::filesystem::create_directories(dir);
    TASK task(dir, work / ("data/slots/" + std::to_string(k)), work / "vbox",
              "soak_task_" + std::to_string(k) + "_0");
    task.prepare("<job_duration>" + std::to_string(static_cast<int>(JOB_DURATION)) +
                     "</job_duration>\n<minimum_checkpoint_interval>1"
                     "</minimum_checkpoint_interval>\n",
                 "loop\nburn 0.05\nsleep 0.2\nend\n");
    ++soak.tasks;

    double checkpoint_elapsed = 0, checkpoint_cpu = 0;  // what the client last saw
    double last_file_elapsed = 0;                       // what the checkpoint file last held
    size_t log_seen = 0;
    for (int sessions = 1;; ++sessions) {
        ASSERT_LT(sessions, kills_wanted + 20) << "task " << k << " does not complete";
        ++soak.sessions;
        const bool kill = soak.kills < kills_wanted;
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
        if (session_log.find("VM has no snapshot to restore") != std::string::npos) {
            ++soak.restarts_without_snapshot;
        }
        if (session_log.find("Acquired lockfile after waiting") != std::string::npos) {
            ++soak.restarts_waiting_for_guardian;
        }
        soak.guardian_lines += static_cast<int>(count_of(session_log, "Guardian: kelpmoor"));
        soak.guardian_saves += static_cast<int>(count_of(session_log, "the VM's state was saved"));

        // The session took up the work where the checkpoint file left it.
        double first = first_fraction_done(task.report);
        if (first >= 0) {
            EXPECT_GE(first * JOB_DURATION + 1, last_file_elapsed)
                << "task " << k << " session " << sessions << " fell back behind its checkpoint";
        }
        VBOX_CHECKPOINT checkpoint;
        bool present;
        ASSERT_TRUE(read_checkpoint(task.slot, checkpoint, present))
            << "task " << k << " session " << sessions << ": the checkpoint does not parse:\n"
            << read_text(task.slot + "/vbox_checkpoint.xml");
        if (present) {
            EXPECT_GE(checkpoint.elapsed_time, last_file_elapsed) << "session " << sessions;
            last_file_elapsed = checkpoint.elapsed_time;
        }
        for (const JSON& run : task.report["runs"].items) {
            if (!run["checkpoint_elapsed_time"].is_null()) {
                checkpoint_elapsed = run["checkpoint_elapsed_time"].n;
                checkpoint_cpu = run["checkpoint_cpu_time"].n;
            }
        }
        const JSON& last = task.run_report(task.report["runs"].size() - 1);
        // A kill that comes after the finish file is written is too late: the task is done,
        // and a client starts it no more.
        if (!last["finish_file"].is_null()) {
            EXPECT_EQ(last["finish_file"]["status"].n, 0) << task.context();
            break;
        }
        if (!last["signal"].is_null()) {
            EXPECT_EQ(last["signal"].n, 9);
            ++soak.kills;
            if (ends_inside_a_snapshot(session_log)) ++soak.kills_in_snapshot;
            // Killed before its start-up line: still waiting for the slot lock, which a free
            // lock never keeps it doing, so the guardian of the run before held it (the lines
            // of the wait go to the terminal, not to the holder's log).
            if (session_log.find("): starting") == std::string::npos) {
                ++soak.kills_while_guardian_saves;
            }
            // The kill left a registered machine without a snapshot to go back to: it landed
            // while the machine was being removed at the task's end (its snapshots go
            // first), or after the session made the machine afresh and before its first
            // checkpoint. The restart must start it over and still complete the task.
            if (session_log.find("Deregistering VM.") != std::string::npos ||
                (session_log.find("Create VM.") != std::string::npos &&
                 session_log.find("Checkpoint completed.") == std::string::npos)) {
                ++soak.kills_leaving_no_snapshot;
            }
            continue;
        }
        FAIL() << "task " << k << " session " << sessions << " ended otherwise:\n"
               << task.context();
    }
    EXPECT_EQ(task.home_contents(), "") << "task " << k;
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "") << "task " << k;
    EXPECT_EQ(processes_in(task.slot), "") << "task " << k;
    task.power_off_all();
}

TEST(CrashRestartTest, KilledAtRandomTheTaskCompletesLosingNoCheckpointedWork) {
    const int kills_wanted = env_int("KELPMOOR_SOAK_KILLS", 3);
    const unsigned seed = env_int("KELPMOOR_SOAK_SEED", std::random_device{}());
    std::cout << "seed " << seed << ", kills wanted " << kills_wanted << std::endl;
    std::mt19937 rng(seed);
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    // Snapshots take a while, so that kills land inside them too; so do saves, so that some
    // kills land in a restart that waits for the guardian saving the machine of the last.
    std::filesystem::create_directories(work / "vbox/vboxsim");
    write_text(work / "vbox/vboxsim/faults",
               "snapshot:take delay=0.4\ncontrolvm:savestate delay=1.5\n");

    // A task that completes before the soak has its kills is followed by another one.
    SOAK soak;
    for (int k = 0; soak.kills < kills_wanted; ++k) {
        run_killed_task(k, work, kills_wanted, rng, soak);
        if (HasFatalFailure()) return;
    }
    std::cout << "tasks " << soak.tasks << ", sessions " << soak.sessions << ", kills "
              << soak.kills << ", of them during a snapshot " << soak.kills_in_snapshot
              << ", leaving no snapshot " << soak.kills_leaving_no_snapshot
              << "; restarts that found no snapshot " << soak.restarts_without_snapshot
              << "; guardian lines " << soak.guardian_lines << " (saves "
              << soak.guardian_saves << "), restarts that waited for the guardian "
              << soak.restarts_waiting_for_guardian << ", kills while the guardian saved "
              << soak.kills_while_guardian_saves << std::endl;
}

// The host went down while the machine was being removed at the task's end: the checkpoint
// still holds CPU time, the machine and its snapshots are gone. The restart makes the machine
// again and runs on from the checkpointed time.
TEST(CrashRestartTest, CheckpointWhoseMachineIsGoneStartsTheMachineAfresh) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "gone_task_1_0");
    task.prepare("<job_duration>" + std::to_string(static_cast<int>(JOB_DURATION)) +
                     "</job_duration>\n",
                 "idle\n");
    std::filesystem::create_directories(task.slot);
    write_text(task.slot + "/vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>800</elapsed_time>\n<cpu_time>40</cpu_time>\n"
               "</vbox_checkpoint>\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error)) << error;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    EXPECT_EQ(task.log.find("Restore from previously saved snapshot."), std::string::npos);
    EXPECT_GE(first_fraction_done(task.report) * JOB_DURATION + 1, 800);
    EXPECT_EQ(task.home_contents(), "");
}

// A kill after the machine was made (afresh, since the machine of the checkpoint is gone)
// and before its first snapshot: the restart finds a registered machine without a snapshot
// and a checkpoint with CPU time. It starts the machine over instead of restoring a snapshot
// that does not exist, and the task completes.
TEST(CrashRestartTest, KillBeforeTheFirstSnapshotThenRestartStartsTheGuestOver) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "unsnapped_task_1_0");
    task.prepare("<job_duration>1400</job_duration>\n", "idle\n", "r1+2 kill SIGKILL\n");
    std::filesystem::create_directories(task.slot);
    write_text(task.slot + "/vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>800</elapsed_time>\n<cpu_time>40</cpu_time>\n"
               "</vbox_checkpoint>\n");
    // No checkpoint is allowed before the kill.
    const std::vector<std::string> options = {"--checkpoint-period", "1000", "--wu-cpu-time",
                                              "40", "--starting-elapsed-time", "800"};
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, options)) << error;
    ASSERT_EQ(task.run_report(0)["signal"].n, 9) << task.context();
    ASSERT_NE(task.log.find("Successfully started VM."), std::string::npos) << task.context();
    ASSERT_EQ(task.log.find("Creating new snapshot for VM."), std::string::npos);
    ASSERT_TRUE(task.machine_registered());
    const size_t first_session = task.log.size();

    task.set_client_script("");
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, options)) << error;
    const std::string log = task.log.substr(first_session);
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    EXPECT_NE(log.find("VM has no snapshot to restore: the guest starts over"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Restore from previously saved snapshot."), std::string::npos) << log;
    EXPECT_EQ(log.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos) << log;
    EXPECT_GE(first_fraction_done(task.report) * 1400 + 1, 800);
    EXPECT_EQ(task.home_contents(), "");
    EXPECT_EQ(task.vbm({"list", "runningvms"}), "");
}

}  // namespace
