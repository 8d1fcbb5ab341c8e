// The binary a project ships (scripts/release links it the same way): statically linked, it
// starts in a root that holds nothing but itself (no C library, no loader, no /etc), and it
// runs a whole task between the simulators.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "task_harness.h"

namespace {

constexpr int CHILD_SKIP = 77;
constexpr const char* NO_CHROOT = "this process can neither chroot nor make a user namespace";

class EmptyRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        root = scratch / "root";
        mkdir(root.c_str(), 0755);
        std::filesystem::copy_file(KELPMOOR_STATIC_BIN, root + "/kelpmoor");
        write_text(root + "/vbox_job.xml",
                   "<vbox_job>\n<os_name>Linux26</os_name>\n"
                   "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n");
        write_text(root + "/bad.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n");
    }

    // Runs /kelpmoor with `args` and an empty environment, chrooted into the root (in a user
    // namespace of its own when this process may not chroot): its exit status, what it
    // printed in `output`. CHILD_SKIP when no way to chroot is open here.
    int run_in_root(const std::vector<std::string>& args) {
        std::string out = scratch / "output.txt";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            if (chroot(root.c_str()) != 0) {
                if (errno != EPERM || unshare(CLONE_NEWUSER) != 0 ||
                    chroot(root.c_str()) != 0) {
                    _exit(CHILD_SKIP);
                }
            }
            if (chdir("/") != 0) _exit(126);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv = {const_cast<char*>("/kelpmoor")};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            char* no_environment[] = {nullptr};
            execve("/kelpmoor", argv.data(), no_environment);
            _exit(127);
        }
        int status = wait_program(pid);
        output = read_text(out);
        return status;
    }

    ScratchDir scratch;
    std::string root, output;
};

TEST_F(EmptyRootTest, VersionAndCheckRunWithNothingButTheBinary) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string begins;
    } cases[] = {
        {{"--version"}, 0, "kelpmoor 7.7.26184\nbuild: "},
        {{"--check"}, 0, "vbox_job.xml: the job can run (0 warnings)\n"},
        {{"--check", "bad.xml"}, 1, "bad.xml: error: no <memory_size_mb>"},
        {{"--check", "absent.xml"}, 1, "absent.xml: error: cannot open the job file"},
        {{"--chek"}, 2, "kelpmoor: Command line argument '--chek' is not an option"},
    };
    for (const auto& c : cases) {
        int status = run_in_root(c.args);
        if (status == CHILD_SKIP) GTEST_SKIP() << NO_CHROOT;
        EXPECT_EQ(status, c.status) << c.args.back() << ": " << output;
        EXPECT_EQ(output.rfind(c.begins, 0), 0u) << c.args.back() << ": " << output;
    }
    // Nothing was written into the root.
    EXPECT_EQ(directory_entries(root),
              (std::vector<std::string>{"bad.xml", "kelpmoor", "vbox_job.xml"}));
}

// The same root is empty indeed: the dynamically linked build cannot even start there.
TEST_F(EmptyRootTest, DynamicallyLinkedBuildCannotStartThere) {
    std::filesystem::copy_file(KELPMOOR_BIN, root + "/kelpmoor",
                               std::filesystem::copy_options::overwrite_existing);
    int status = run_in_root({"--version"});
    if (status == CHILD_SKIP) GTEST_SKIP() << NO_CHROOT;
    EXPECT_EQ(status, 127) << output;
}

TEST(ReleaseBinaryTask, WholeTaskBetweenTheSimulators) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "release_task_0");
    task.prepare("<fraction_done_filename>progress</fraction_done_filename>\n",
                 "sleep 2\nwrite progress 0.5\nsleep 1\nwrite completion 7\\n0\\n\nidle\n",
                 "r1+1 suspend\nr1+2 resume\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_STATIC_BIN, error)) << error;
    EXPECT_EQ(task.outcome(), "finished with status 7") << task.context();
    EXPECT_NE(task.log.find("kelpmoor (7.7.26184): starting"), std::string::npos) << task.log;
    const std::string trace = read_text(task.slot + "/vbox_trace.txt");
    EXPECT_NE(trace.find(" pause"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" resume"), std::string::npos) << trace;
    EXPECT_EQ(task.home_contents(), "");
    task.power_off_all();
}

}  // namespace
