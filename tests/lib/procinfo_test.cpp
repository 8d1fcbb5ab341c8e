/*
 * Checks how process tables are read and how CPU time and memory are summed over them: first on
 * tables built by hand, then on ps text held in a string, then on live processes forked for the
 * purpose. The hand-made tables link children to parents as the readers do, so the accounting
 * calls can walk them without any real process. The live tests compare a reader either with the
 * CPU time that the ProcessTree nodes measured of themselves or with a second reader, and allow a
 * tolerance where the figures can move between readings. A ProcessTree has to stay in scope while
 * its processes are read, since its destructor ends them.
 */
#include "procinfo.h"

#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "process_tree.h"

namespace {

// The swap size is always twice the working set, so a test can tell which of the two was summed: a
// wss of 300 gives a swap size of 600.
PROCINFO record(int id, int parent, double cpu, double wss, const char* command = "app") {
    PROCINFO p;
    p.id = id;
    p.parentid = parent;
    p.user_time = cpu;
    p.working_set_size = wss;
    p.swap_size = 2 * wss;
    snprintf(p.command, sizeof p.command, "%s", command);
    return p;
}

// A table by hand, linked the way the readers link it.
PROC_MAP table(std::vector<PROCINFO> records) {
    // Linking waits until every record is in the map, so a child given before its parent is still
    // found. A record whose parent is not in the table becomes a root, and one that names itself
    // as parent is not made its own child.
    PROC_MAP pm;
    for (auto& p : records) pm.emplace(p.id, p);
    for (auto& [id, p] : pm) {
        auto parent = pm.find(p.parentid);
        if (parent != pm.end() && p.parentid != id) parent->second.children.push_back(id);
    }
    return pm;
}

int read_ps_text(const std::string& text, PROC_MAP& pm) {
    // The stream reads straight from the string's buffer, and mode "r" never writes to it, which
    // is what makes the const_cast acceptable.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int retval = procinfo_read_ps(f, pm);
    fclose(f);
    return retval;
}

TEST(ProcinfoApp, CpuAddsUpAndSizesCountTheLargestChild) {
    PROC_MAP pm = table({record(10, 1, 1, 100), record(11, 10, 2, 300), record(12, 11, 4, 50),
                         record(20, 1, 8, 1000)});
    // Only the id goes in; the call finds the process and its descendants in the table and fills
    // in the totals.
    PROCINFO pi;
    pi.id = 10;
    procinfo_app(pi, nullptr, pm, nullptr);
    // CPU time is the sum 1 + 2 + 4 = 7, but the working set is the largest single one of 100, 300
    // and 50, not their total of 450. The swap size follows the same rule: 2 * 300 = 600.
    EXPECT_EQ(pi.user_time, 7);
    EXPECT_EQ(pi.working_set_size, 300);
    EXPECT_EQ(pi.swap_size, 600);
    for (int id : {10, 11, 12}) {
        EXPECT_TRUE(pm[id].is_platform_process) << id;
        EXPECT_TRUE(pm[id].scanned) << id;
    }
    // Process 20 shares parent 1 with process 10 but does not descend from it, so it stays
    // unmarked.
    EXPECT_FALSE(pm[20].is_platform_process);
}

TEST(ProcinfoApp, OtherRootsAddTheirTreesAndNoProcessCountsTwice) {
    PROC_MAP pm = table({record(10, 1, 1, 100), record(11, 10, 2, 300), record(30, 1, 16, 10),
                         record(31, 30, 32, 10)});
    PROCINFO pi;
    pi.id = 10;
    std::vector<int> others{30, 11};  // 11 is already in 10's tree
    procinfo_app(pi, &others, pm, nullptr);
    // The CPU values are powers of two, so a wrong total shows which process was missed or
    // repeated: counting 11 twice would give 53 instead of 51.
    EXPECT_EQ(pi.user_time, 1 + 2 + 16 + 32);
    // Each separate tree adds its own largest working set: 300 from the tree of 10 and 10 from the
    // tree of 30.
    EXPECT_EQ(pi.working_set_size, 300 + 10);
}

TEST(ProcinfoApp, MarksGraphicsProgramAsPlatform) {
    PROC_MAP pm = table({record(10, 1, 1, 1), record(40, 1, 1, 1, "graphics_app"),
                         record(41, 1, 1, 1, "other")});
    PROCINFO pi;
    pi.id = 10;
    procinfo_app(pi, nullptr, pm, "graphics_app");
    // The graphics program is found by its command name and only marked. Its CPU time is not
    // added, so the total below stays at the 1 of process 10.
    EXPECT_TRUE(pm[40].is_platform_process);
    EXPECT_FALSE(pm[41].is_platform_process);
    EXPECT_EQ(pi.user_time, 1);
}

TEST(ProcinfoApp, LoopInTheTableEndsTheWalk) {
    // Each process names the other as its parent, so each is in the other's child list. The total
    // of 1 + 2 = 3 shows that the walk stops at a process it has already counted.
    PROC_MAP pm = table({record(10, 11, 1, 1), record(11, 10, 2, 1)});
    PROCINFO pi;
    pi.id = 10;
    procinfo_app(pi, nullptr, pm, nullptr);
    EXPECT_EQ(pi.user_time, 3);
}

TEST(ProcinfoNonNuvix, SumsProcessesOutsideThePlatformExceptVirtualBoxServices) {
    PROC_MAP pm = table({record(1, 0, 1, 10), record(2, 1, 2, 20), record(3, 1, 4, 40, "VBoxSVC"),
                         record(4, 1, 8, 80, "VBoxXPCOMIPCD"), record(5, 1, 16, 160)});
    // Four of the five records are to be left out: 2 by its platform flag, 3 and 4 by their
    // command names and 5 by its low priority. Only process 1 remains, with CPU 1 and working set
    // 10.
    pm[2].is_platform_process = true;
    pm[5].is_low_priority = true;
    // The result record starts with large values and an id, so the checks show that the call
    // replaces them instead of adding to them.
    PROCINFO pi = record(99, 0, 1000, 1000);
    procinfo_non_nuvix(pi, pm);
    EXPECT_EQ(pi.user_time, 1);
    EXPECT_EQ(pi.working_set_size, 10);
    EXPECT_EQ(pi.swap_size, 20);
    EXPECT_EQ(pi.id, 0);
}

TEST(PsOutput, ParsesBothTimeFormsAndMarksThePlatform) {
    // The text has to hold the real id of this process, because one check below is about how the
    // reader treats its caller.
    std::string self = std::to_string(getpid());
    std::string text =
        "  PID  PPID   RSS    VSZ PAGEIN     TIME COMMAND\n"
        "    1     0  1000   2000      3   1:02.50 launchd\n"
        "  200     1     4      8      0 00:01:05 Nuvix Manager\n"
        "  201   200     4      8      0   0:00.00 ScreenSaverEngine\n"
        "  202     1     4      8      0 1-00:00:01 sleeper\n"
        "  " + self + "   1     4      8      0   0:00.10 tests\n"
        "  200     1     4      8      0   0:00.00 duplicate\n"
        "garbage line\n"
        "  300     1     4      8      0   0:00.00 after_garbage\n";
    PROC_MAP pm;
    ASSERT_EQ(read_ps_text(text, pm), 0);
    // Five different ids come before the garbage line: 1, 200, 201, 202 and this process. The
    // second line for 200 adds no record.
    ASSERT_EQ(pm.size(), 5u);
    const PROCINFO& launchd = pm[1];
    EXPECT_EQ(launchd.parentid, 0);
    // The RSS and VSZ columns count units of 1024 bytes, while the record holds bytes.
    EXPECT_EQ(launchd.working_set_size, 1000 * 1024);
    EXPECT_EQ(launchd.swap_size, 2000 * 1024);
    EXPECT_EQ(launchd.page_fault_count, 3u);
    // 1:02.50 is minutes and seconds: 60 + 2.5.
    EXPECT_DOUBLE_EQ(launchd.user_time, 62.5);
    EXPECT_STREQ(launchd.command, "launchd");
    EXPECT_FALSE(launchd.is_platform_process);
    EXPECT_STREQ(pm[200].command, "Nuvix Manager");  // the first record of a pid stays
    // 00:01:05 is hours, minutes and seconds: 60 + 5. The duplicate line's time of zero would show
    // here if it had replaced the first.
    EXPECT_DOUBLE_EQ(pm[200].user_time, 65);
    EXPECT_TRUE(pm[200].is_platform_process);
    EXPECT_TRUE(pm[201].is_platform_process);
    // 1-00:00:01 puts a day count in front: 86400 + 1.
    EXPECT_DOUBLE_EQ(pm[202].user_time, 86401);
    // This process is marked although its command in the text is only "tests".
    EXPECT_TRUE(pm[getpid()].is_platform_process);
    EXPECT_EQ(pm[200].children, std::vector<int>{201});
    EXPECT_EQ(pm.count(300), 0u);  // reading stops at the first line that does not parse
}

TEST(PsOutput, NoHeaderIsErrFgets) {
    PROC_MAP pm;
    // Text without even a header line is an error, not an empty table.
    EXPECT_EQ(read_ps_text("", pm), ERR_FGETS);
}

TEST(ProcessTable, ListsThisProcessWithItsParentAndName) {
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    ASSERT_EQ(pm.count(getpid()), 1u);
    const PROCINFO& self = pm[getpid()];
    EXPECT_EQ(self.parentid, getppid());
    EXPECT_GT(self.working_set_size, 0);
    // The swap size holds the virtual size, as in the ps test above, and the resident part cannot
    // exceed it.
    EXPECT_GE(self.swap_size, self.working_set_size);
    EXPECT_TRUE(self.is_platform_process);
    EXPECT_STRNE(self.command, "");
    // This has to be asserted before the lookup below, since operator[] would quietly insert an
    // empty record for a missing id.
    ASSERT_EQ(pm.count(getppid()), 1u);
    const auto& siblings = pm[getppid()].children;
    EXPECT_NE(std::find(siblings.begin(), siblings.end(), getpid()), siblings.end());
}

#ifdef __linux__
// Names that hold ")" and a platform word in any case: the name is read
// whole and the process is the platform's; a process with a plain name is not.
TEST(ProcessTable, NameWithBlanksAndParenthesesIsReadWholeAndMatchedInAnyCase) {
    // Both names fit the 15 characters that Linux keeps of a process name. The second case also
    // shows that being a child of this process does not by itself make a process the platform's.
    struct CASE {
        const char* name;
        bool platform;
    } cases[] = {{"a) NuViX (b", true}, {"x (y) z", false}};
    for (const CASE& c : cases) {
        // The child writes one byte only after it has renamed itself, so the table is not read
        // while it still carries the test's own name.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, c.name);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
        PROC_MAP pm;
        int retval = procinfo_setup(pm);
        // The child is killed and reaped before the result is checked, so a failed assertion does
        // not leave it paused for good.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(retval, 0);
        ASSERT_EQ(pm.count(pid), 1u) << c.name;
        EXPECT_STREQ(pm[pid].command, c.name);
        EXPECT_EQ(pm[pid].parentid, getpid());
        EXPECT_EQ(pm[pid].is_platform_process, c.platform) << c.name;
    }
}
#endif

TEST(ProcessTable, PsAndProcAgreeOnThisProcess) {
    if (access("/bin/ps", X_OK) != 0) GTEST_SKIP() << "no /bin/ps on this machine";
    PROC_MAP from_proc, from_ps;
    ASSERT_EQ(procinfo_setup(from_proc), 0);
    ASSERT_EQ(procinfo_setup_ps(from_ps), 0);
    ASSERT_EQ(from_ps.count(getpid()), 1u);
    const PROCINFO &a = from_proc[getpid()], &b = from_ps[getpid()];
    EXPECT_EQ(a.parentid, b.parentid);
    EXPECT_STREQ(a.command, b.command);
    // The two tables are read one after the other and the working set can change in between, so a
    // difference of 20 percent is accepted.
    EXPECT_NEAR(a.working_set_size, b.working_set_size, 0.2 * a.working_set_size);
    EXPECT_GT(from_ps.size(), 1u);
}

TEST(TreeQueries, CpuTimeOfATreeIsTheSumAndItsWorkingSetTheLargestChild) {
    // The nodes form a chain, 0 -> 1 -> 2, and the middle one holds 160 MiB. A call that looked
    // only at the root or only at its direct children would miss CPU time.
    ProcessTree tree({{-1, 0.3, 0}, {0, 0.2, 160 << 20}, {1, 0.4, 0}});
    double expected = tree.cpu(0) + tree.cpu(1) + tree.cpu(2);
    EXPECT_NEAR(process_tree_cpu_time(tree.pid(0)), expected, 0.06);

    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    const PROCINFO &a = pm[tree.pid(0)], &b = pm[tree.pid(1)], &c = pm[tree.pid(2)];
    // Node 1 has to stand out clearly, or the largest working set could not be told from the
    // root's own.
    ASSERT_GT(b.working_set_size, 3 * a.working_set_size);
    ASSERT_GT(b.working_set_size, 3 * c.working_set_size);
    PROCINFO pi;
    pi.id = tree.pid(0);
    procinfo_app(pi, nullptr, pm, nullptr);
    // Both values come from the same table, so they have to match exactly; the CPU time was
    // measured by the nodes at another moment and gets a tolerance.
    EXPECT_EQ(pi.working_set_size, b.working_set_size);
    EXPECT_NEAR(pi.user_time, expected, 0.06);
}

TEST(TreeQueries, DescendantsComeDepthFirstParentsBeforeChildren) {
    // 0 -> 1 -> 2, 0 -> 3 -> 4
    ProcessTree tree({{-1}, {0}, {1}, {0}, {3}});
    // The 42 is there to show that the call empties the vector first. The expected list has
    // neither it nor the root's own id.
    std::vector<int> pids{42};
    get_descendants(tree.pid(0), pids);
    std::vector<int> first{tree.pid(1), tree.pid(2)}, second{tree.pid(3), tree.pid(4)};
    // Process ids can wrap around, so node 3 may hold a smaller id than node 1 although it is
    // forked later.
    if (tree.pid(3) < tree.pid(1)) std::swap(first, second);  // siblings come in id order
    std::vector<int> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(pids, expected);
}

// An unknown id is answered with an empty list and zero seconds, and the list is emptied even
// though nothing is found.
TEST(ProcessTable, UnknownProcessHasNoDescendantsAndNoCpuTime) {
    const int no_such_pid = 999999999;  // above any pid_max
    std::vector<int> pids{42};
    get_descendants(no_such_pid, pids);
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(process_tree_cpu_time(no_such_pid), 0);
    EXPECT_EQ(linux_cpu_time(no_such_pid), 0);
}

// The tree reading gives exactly the whole table's records for the tree's processes, and
// leaves out a process beside the tree.
TEST(TreeReading, HoldsTheTreesRecordsAsTheWholeTableHasThem) {
    if (!procinfo_tree_readable()) GTEST_SKIP() << "this kernel lists no children in /proc";
    // This process is also forked directly by the test, so it is a sibling of the tree's root and
    // must not turn up in the tree reading.
    ProcessTree beside(std::vector<TreeNode>{{-1}});
    ProcessTree tree({{-1, 0.2, 0}, {0, 0.1, 0}, {1}, {0}});
    // The nodes are live: one that had not yet run its first ticks when the tree was read
    // (on a busy machine) may have touched more pages by the time the whole table is read.
    // Both are read again until no node's working set moved in between.
    PROC_MAP part, whole;
    // The sleeps add up to at most 50 * 20 ms, or one second. If the figures never settle, the
    // checks below run on the last pair of tables and show the difference.
    for (int attempt = 0; attempt < 50; attempt++) {
        part.clear();
        whole.clear();
        ASSERT_EQ(procinfo_setup_tree(tree.pid(0), part), 0);
        ASSERT_EQ(procinfo_setup(whole), 0);
        bool settled = true;
        for (int pid : tree.pids()) {
            // The counts are tested first so that operator[] does not insert an empty record for a
            // missing process, which would spoil the size check after the loop.
            settled = settled && part.count(pid) && whole.count(pid) &&
                      part[pid].working_set_size == whole[pid].working_set_size;
        }
        if (settled) break;
        usleep(20000);
    }
    ASSERT_EQ(part.size(), 4u);
    EXPECT_EQ(part.count(beside.pid(0)), 0u);
    for (int pid : tree.pids()) {
        ASSERT_EQ(part.count(pid), 1u) << pid;
        const PROCINFO &p = part[pid], &w = whole[pid];
        EXPECT_EQ(p.parentid, w.parentid);
        EXPECT_STREQ(p.command, w.command);
        EXPECT_EQ(p.children, w.children);
        EXPECT_EQ(p.working_set_size, w.working_set_size);
        // The nodes go on using a little CPU between the two readings, so the times need only be
        // close.
        EXPECT_NEAR(p.user_time, w.user_time, 0.02);
    }
    EXPECT_NEAR(process_tree_cpu_time(tree.pid(0), part), process_tree_cpu_time(tree.pid(0), whole),
                0.05);
}

// A child started by another thread than the main one is listed under that thread.
TEST(TreeReading, FindsChildrenOfEveryThread) {
    if (!procinfo_tree_readable()) GTEST_SKIP() << "this kernel lists no children in /proc";
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    // The value -1 means that the thread has not forked yet; the test waits for it to change.
    std::atomic<pid_t> child{-1};
    std::thread starter([&] {
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            // The child drops its own copy of the write end. With that copy open, its read would
            // never see the end of the pipe, and the child would not exit.
            close(release[1]);
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        child = pid;
        // The thread lives on while the test reads, so the child stays listed under it.
        char c;
        (void)!read(release[0], &c, 1);
    });
    while (child < 0) usleep(1000);
    ASSERT_GT(child, 0);
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup_tree(getpid(), pm), 0);
    EXPECT_EQ(pm.count(child), 1u);
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
    // Closing the last write end ends both reads, the thread's and the child's. It has to come
    // before the join, which would otherwise wait for ever.
    close(release[1]);
    starter.join();
    waitpid(child, nullptr, 0);
    close(release[0]);
}

// A missing root is not an error: the call returns 0 and leaves the table empty.
TEST(TreeReading, UnknownProcessGivesAnEmptyTree) {
    PROC_MAP pm;
    EXPECT_EQ(procinfo_setup_tree(999999999, pm), 0);
    EXPECT_TRUE(pm.empty());
}

TEST(LinuxCpuTime, ReadsTheProcessesCpuSeconds) {
    ProcessTree tree({{-1, 0.3, 0}});
    // The node measured its time just before it reported and has been ticking since, so the two
    // figures differ slightly.
    EXPECT_NEAR(linux_cpu_time(tree.pid(0)), tree.cpu(0), 0.05);
}

}  // namespace

namespace {

// A child that has exited but is not yet reaped has ended, though its id still answers.
TEST(ProcessHasEnded, RunningChildZombieAndReapedChild) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(process_has_ended(child));
    double started = 0;
    std::vector<std::string> args;
    EXPECT_TRUE(process_start_and_arguments(child, started, args));
    // The child was forked without an exec, so it still has the test program's arguments.
    EXPECT_FALSE(args.empty());
    // The start is in seconds since the epoch. One second of slack ahead of the clock allows for
    // rounding.
    EXPECT_LE(started, time(nullptr) + 1.0);
    EXPECT_GE(started, time(nullptr) - 60.0);

    kill(child, SIGKILL);
    siginfo_t info;
    // WNOWAIT waits for the child to exit but leaves it unreaped, so from here on it is certain to
    // be a zombie.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(kill(child, 0), 0);  // still there, as a zombie
    EXPECT_TRUE(process_has_ended(child));
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(process_has_ended(child));
    EXPECT_FALSE(process_start_and_arguments(child, started, args));
    // Id 0 counts as ended, although kill would take it to mean the caller's own process group.
    EXPECT_TRUE(process_has_ended(0));
}

}  // namespace
