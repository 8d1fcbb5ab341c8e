// A second kelpmoor started in a slot where a task runs: until it holds the slot's lock it
// owns nothing there, its log included, so what it says goes to its own standard error and
// the running task's stderr.txt stays the running task's.
#include <signal.h>

#include <string>

#include "task_harness.h"

namespace {

bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (read_text(path).find(text) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

TEST(SecondInstanceTest, LogsToItsOwnStandardErrorUntilItHoldsTheLock) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "second_instance_0");
    task.prepare("", "sleep 8\nwrite completion 0\\n0\\n\nidle\n");
    pid_t first = task.start(KELPMOOR_BIN);
    const std::string slot_log = task.slot + "/stderr.txt";
    ASSERT_TRUE(wait_for_text(slot_log, "Successfully started VM", 60)) << read_text(slot_log);

    const std::string own = work / "second.txt";
    pid_t second = start_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", task.slot,
                                  KELPMOOR_BIN},
                                 own, task.environment());
    ASSERT_GT(second, 0);
    bool waiting = wait_for_text(own, "Can't acquire lockfile", 20);
    // It would wait 35 s and then ask for a restart; what it says until then is the point.
    kill(second, SIGKILL);
    wait_program(second);
    EXPECT_TRUE(waiting) << read_text(own);
    std::string error;
    ASSERT_TRUE(task.finish(first, error)) << error;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();
    EXPECT_EQ(task.log.find("(" + std::to_string(second) + "):"), std::string::npos)
        << task.log;
    EXPECT_EQ(task.log.find("Can't acquire lockfile"), std::string::npos) << task.log;
    task.power_off_all();
}

}  // namespace
