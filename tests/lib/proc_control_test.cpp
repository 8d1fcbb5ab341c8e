/*
 * These tests start, signal, suspend and wait for real processes to check the process-control
 * functions, and they also contend for the client lock. Children come from run, from ProcessTree
 * or from a direct fork, and their fate is read from exit statuses, recorded SIGTERM counts or
 * tick counters. Many checks depend on elapsed time: lower bounds prove that a wait took place,
 * while upper bounds leave slack for a busy machine.
 */
#include "proc_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "filesys.h"
#include "process_tree.h"
#include "scratch_dir.h"
#include "util.h"

namespace {

// Builds the argument array and uses its first entry as the program too, so args must not be
// empty. args is taken by value because argv points into its strings, which have to stay alive and
// writable during the call.
int run(const char* dir, std::vector<std::string> args, double wait, int& pid) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return run_program(dir, argv[0], static_cast<int>(argv.size()), argv.data(), wait, pid);
}

TEST(RunProgram, StartsTheProgramInTheGivenDirectory) {
    ScratchDir d;
    int pid = -1;
    ASSERT_EQ(run(d.path().c_str(), {"/usr/bin/touch", "made_here"}, 0, pid), 0);
    ASSERT_GT(pid, 0);
    // Waiting for the exit comes before the file check, since the child may not have created the
    // file yet when run returns.
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(is_file((d / "made_here").c_str()));
}

// Starting still succeeds, because the process was created before the program was found to be
// missing. The error number reaches the parent only as the exit code of the child.
TEST(RunProgram, ProgramThatCannotRunExitsWithTheError) {
    int pid = -1;
    ASSERT_EQ(run(nullptr, {"/no/such/program"}, 0, pid), 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
}

TEST(RunProgram, MissingDirectoryEndsTheChildWithAFailure) {
    ScratchDir d;
    int pid = -1;
    ASSERT_EQ(run((d / "missing").c_str(), {"/bin/true"}, 0, pid), 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}

// With a nonzero wait, run_program holds on for about three seconds or more even though 1 is
// passed, then returns -1 if the child has already ended. The long sleep is still running by then
// and gives 0.
TEST(RunProgram, WaitingReportsAProgramThatEndedAtOnce) {
    int pid = -1;
    double start = dtime();
    EXPECT_EQ(run(nullptr, {"/bin/true"}, 1, pid), -1);
    EXPECT_GE(dtime() - start, 2.99);
    ASSERT_EQ(run(nullptr, {"/bin/sleep", "10"}, 1, pid), 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    EXPECT_TRUE(WIFSIGNALED(get_exit_status(pid)));
}

TEST(KillProgram, KillsAndTreatsAVanishedProcessAsSuccess) {
    int pid = -1;
    ASSERT_EQ(run(nullptr, {"/bin/sleep", "10"}, 0, pid), 0);
    EXPECT_EQ(kill_program(pid), 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Reaped: the id is free now.
    EXPECT_FALSE(process_exists(pid));
    // A process that no longer exists already satisfies the request, so the second kill reports
    // success.
    EXPECT_EQ(kill_program(pid), 0);
}

TEST(KillProgram, RefusesIdsThatAddressGroupsOfProcesses) {
    // kill(0) and kill(-1) would reach this test's own group or every process.
    EXPECT_EQ(kill_program(0), ERR_INVALID_PARAM);
    EXPECT_EQ(kill_program(-1), ERR_INVALID_PARAM);
    EXPECT_EQ(suspend_or_resume_process(0, false), -1);
    EXPECT_EQ(suspend_or_resume_process(-1, false), -1);
}

TEST(ProcessExists, TrueForLiveProcessesOnly) {
    EXPECT_TRUE(process_exists(getpid()));
    // Process 1 normally belongs to root, so an ordinary user may not signal it; being refused
    // still has to count as existing.
    EXPECT_TRUE(process_exists(1));
    EXPECT_FALSE(process_exists(999999999));
}

TEST(ClientMutex, HeldLockGivesAlreadyRunningAfterTheTimeout) {
    ScratchDir d;
    std::string path = d / "lockfile";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The lock is held by a separate process, as it would be with two running clients. The pipe
    // tells the parent when the lock is taken, so timing does not start too early. The child
    // leaves through _exit to avoid running the test program's own cleanup.
    pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK lock;
        char ok = lock.lock(path.c_str()) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    double start = dtime();
    EXPECT_EQ(wait_client_mutex(d.path().c_str(), 2), ERR_ALREADY_RUNNING);
    double elapsed = dtime() - start;
    EXPECT_GE(elapsed, 2.0);
    EXPECT_LT(elapsed, 3.5);

    // The holder is reaped before the next attempt, so its lock is certain to be released by then.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The holder's end dropped its lock (leaving the file); now it is ours at once.
    start = dtime();
    EXPECT_EQ(wait_client_mutex(d.path().c_str(), 2), 0);
    EXPECT_LT(dtime() - start, 0.5);
    close(ready[0]);
    close(ready[1]);
}

// A lock file that cannot be opened must not be reported as another client running, even after the
// timeout.
TEST(ClientMutex, LockThatCannotBeOpenedKeepsItsError) {
    ScratchDir d;
    EXPECT_EQ(wait_client_mutex((d / "missing").c_str(), 0.5), ERR_OPEN);
}

TEST(KillDescendants, ZeroSendsOneSigtermToEachWithoutWaiting) {
    ProcessTree tree({{-1, 0, 0, OnSigterm::record}, {0, 0, 0, OnSigterm::record},
                      {1, 0, 0, OnSigterm::record}});
    double start = dtime();
    kill_descendants(0);
    EXPECT_LT(dtime() - start, 0.5);
    // kill_descendants(0) does not wait, so the handlers need a moment to record their signals.
    // Comparing whole maps also catches duplicates.
    usleep(300000);
    std::map<int, int> expected;
    for (int pid : tree.pids()) expected[pid] = 1;
    EXPECT_EQ(tree.sigterms(), expected);
}

TEST(KillDescendants, ChildThatEndsItsTreeIsTheOnlyOneSignalled) {
    ProcessTree tree({{-1, 0, 0, OnSigterm::record_end}, {0, 0, 0, OnSigterm::record_end},
                      {1, 0, 0, OnSigterm::record_end}});
    double start = dtime();
    kill_descendants(tree.pid(0));
    // Finishing well within ten seconds shows that the call returns early once the tree is gone.
    EXPECT_LT(dtime() - start, 3);
    std::map<int, int> counts = tree.sigterms();
    EXPECT_EQ(counts[tree.pid(0)], 1);
    // The others heard it from their parents, once each, and are gone.
    EXPECT_EQ(counts[tree.pid(1)], 1);
    EXPECT_EQ(counts[tree.pid(2)], 1);
    EXPECT_FALSE(process_exists(tree.pid(1)));
    EXPECT_FALSE(process_exists(tree.pid(2)));
}

TEST(KillDescendants, TreeThatStaysIsSignalledAgainAfterTenSeconds) {
    ProcessTree tree({{-1, 0, 0, OnSigterm::record}, {0, 0, 0, OnSigterm::record}});
    double start = dtime();
    kill_descendants(tree.pid(0));
    double elapsed = dtime() - start;
    EXPECT_GE(elapsed, 9.5);
    EXPECT_LT(elapsed, 13);
    usleep(200000);
    // The first process is sent three signals and the second two; the minimums of 2 and 1 each
    // allow for one merge.
    std::map<int, int> counts = tree.sigterms();
    // First alone, then with all the rest, twice (signals sent close together may merge).
    EXPECT_GE(counts[tree.pid(0)], 2);
    EXPECT_GE(counts[tree.pid(1)], 1);
}

// Whether process `i` of the tree counts past `above` within a generous time: a resumed
// process on a loaded machine may wait a while for the processor.
bool ticks_pass(const ProcessTree& tree, size_t i, long above) {
    // Up to 500 checks, 20 ms apart, give at least ten seconds, but a running process is noticed
    // quickly.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
        if (tree.ticks(i) > above) return true;
        usleep(20000);
    }
    return false;
}

TEST(SuspendResume, DescendantsReallyStopAndContinue) {
    ProcessTree tree({{-1}, {0}});
    auto all_ticks = [&] { return std::vector<long>{tree.ticks(0), tree.ticks(1)}; };
    suspend_or_resume_descendants(false);
    usleep(200000);  // let the stop land
    // Once stopped, the counters must not move at all during the next 300 ms. After resuming, they
    // must rise by more than 10, so a stray tick is not enough.
    std::vector<long> stopped = all_ticks();
    usleep(300000);
    EXPECT_EQ(all_ticks(), stopped);
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(ticks_pass(tree, 0, stopped[0] + 10));
    EXPECT_TRUE(ticks_pass(tree, 1, stopped[1] + 10));
}

TEST(SuspendResume, OneProcess) {
    ProcessTree tree({TreeNode{-1}});
    EXPECT_EQ(suspend_or_resume_process(tree.pid(0), false), 0);
    usleep(200000);
    long stopped = tree.ticks(0);
    usleep(300000);
    EXPECT_EQ(tree.ticks(0), stopped);
    EXPECT_EQ(suspend_or_resume_process(tree.pid(0), true), 0);
    EXPECT_TRUE(ticks_pass(tree, 0, stopped + 10));
}

TEST(Priority, LevelsMapToNiceValues) {
    // Levels 1 to 5 run from nice 19 down to -16, where lower means more processor time. Level 0
    // and the values outside the range, 6 and -1, fall back to 0.
    const int expected[][2] = {{0, 0}, {1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {6, 0},
                               {-1, 0}};
    for (const auto& [level, nice] : expected) {
        EXPECT_EQ(process_priority_value(level), nice) << level;
    }
}

}  // namespace
