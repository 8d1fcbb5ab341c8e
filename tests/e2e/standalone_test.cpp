// Tasks run by hand, without a client: each in a directory of its own, all sharing one
// VirtualBox home. Each must run its own machine to its own end.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "task_harness.h"

namespace {

TEST(StandaloneTasksTest, InOneHomeEachRunsAMachineOfItsOwn) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    const std::string home = work / "vbox";
    mkdir(home.c_str(), 0755);
    setenv("PATH", (std::string(VBOXSIM_PATH_DIR) + ":" + getenv("PATH")).c_str(), 1);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; i++) {
        std::string dir = work / ("task" + std::to_string(i));
        mkdir(dir.c_str(), 0755);
        write_text(dir + "/vbox_job.xml", std::string("<vbox_job>\n") + BASE_JOB + "</vbox_job>\n");
        // The first task's guest finishes after the second task has started its machine.
        write_text(dir + "/vm_image.vdi", "sleep " + std::to_string(8 - 4 * i) +
                                              "\nwrite completion " + std::to_string(i + 3) +
                                              "\\n0\\n\nidle\n");
        pids.push_back(start_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir,
                                      KELPMOOR_BIN},
                                     work / ("output" + std::to_string(i) + ".txt")));
        if (i == 0) sleep(2);
    }
    for (int i = 0; i < 2; i++) {
        std::string dir = work / ("task" + std::to_string(i));
        EXPECT_EQ(wait_program(pids[i]), i + 3) << read_text(dir + "/stderr.txt");
        EXPECT_EQ(read_text(dir + "/nuvix_finish_called").substr(0, 2),
                  std::to_string(i + 3) + "\n");
        // Read at initialisation and again at the start: said once.
        EXPECT_EQ(count_of(read_text(dir + "/stderr.txt"), "Can't open init data file"), 1u)
            << read_text(dir + "/stderr.txt");
    }
    const std::string first = read_text(work / "task0/stderr.txt");
    EXPECT_EQ(first.find("nuvix_standalone\""), std::string::npos);
    std::vector<std::string> vbm = {VBOXSIM_BIN, "-q", "list", "vms"};
    run_program(vbm, work / "vms.txt");
    EXPECT_EQ(read_text(work / "vms.txt"), "");
}

}  // namespace
