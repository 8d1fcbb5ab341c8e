// kelpmoor started by a person: --help, --version and --check print, exit at once and leave
// VirtualBox and the working directory alone (vboxsim on PATH would record any command in
// its home, and the runtime would write its lock, log and finish files into the directory).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "task_harness.h"

namespace {

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // scratch directory.
        ASSERT_FALSE(scratch.path().empty());
        work = scratch / "work";
        home = scratch / "home";
        mkdir(work.c_str(), 0755);
        mkdir(home.c_str(), 0755);
    }
    // Runs kelpmoor in `work` with `args`: its exit status; what it printed is in `output`.
    int kelpmoor(const std::vector<std::string>& args) {
        // The shell takes `work` as $0 and the binary with its arguments as "$@": for {"--check",
        // "cut.xml"}, $2 is --check and $3 is cut.xml. Passing them this way needs no quoting, and
        // only the child changes directory. The && keeps kelpmoor from running elsewhere when cd
        // fails, and exec makes the exit status its own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work,
                                         KELPMOOR_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // Beside `work`, not in it, or entries(work) would list the captured output too.
        std::string out = scratch / "output.txt";
        // Calls within a test share this file; an earlier call's text must not pass for this
        // one's.
        unlink(out.c_str());
        int status = run_program(argv, out,
                                 {"PATH=" + std::string(VBOXSIM_PATH_DIR) + ":" + getenv("PATH"),
                                  "VBOX_USER_HOME=" + home});
        output = read_text(out);
        return status;
    }

    ScratchDir scratch;
    std::string work, home, output;
};

TEST_F(CommandLineTest, HelpAndVersionPrintAndTouchNothing) {
    struct {
        std::vector<std::string> args;
        std::string begins;
    } cases[] = {
        {{"--help"}, "usage: kelpmoor [--trickle S]"},
        {{"--trickle", "60", "--help"}, "usage: kelpmoor [--trickle S]"},
        {{"--version"}, "kelpmoor 7.7.26184\n"},
        {{"--register_only", "--version"}, "kelpmoor 7.7.26184\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelpmoor(c.args), 0) << c.args[0];
        EXPECT_EQ(output.rfind(c.begins, 0), 0u) << output;
        EXPECT_TRUE(directory_entries(work).empty()) << c.args[0];
        EXPECT_TRUE(directory_entries(home).empty()) << c.args[0];
    }
    kelpmoor({"--help"});
    for (const char* option : {"--trickle", "--nthreads", "--memory_size_mb", "--vmimage",
                               "--register_only", "--check", "--version"}) {
        EXPECT_NE(output.find(option), std::string::npos) << option;
    }
}

TEST_F(CommandLineTest, CheckPrintsEveryProblemWithItsLineAndExitsOne) {
    write_text(work + "/vbox_job.xml",
               "<vbox_job>\n"
               "  <os_name>Linux26</os_name>\n"
               "  <memroy_size_mb>256</memroy_size_mb>\n"
               "  <enable_network>yes</enable_network>\n"
               "  <minimum_checkpoint_interval>-60</minimum_checkpoint_interval>\n"
               "</vbox_job>\n");
    EXPECT_EQ(kelpmoor({"--check"}), 1);
    EXPECT_EQ(output,
              "vbox_job.xml:3: warning: unknown element <memroy_size_mb> (did you mean "
              "<memory_size_mb>?); it is ignored\n"
              "vbox_job.xml:4: error: <enable_network> does not read as a flag (empty, or a "
              "number: 0 or 1) 'yes'\n"
              "vbox_job.xml:5: error: minimum_checkpoint_interval is negative; it counts "
              "seconds\n"
              "vbox_job.xml: error: no <memory_size_mb>: the machine's memory size (in MB) must "
              "be given\n"
              "vbox_job.xml: the job cannot work (3 errors, 1 warning)\n");
    EXPECT_EQ(directory_entries(work), std::vector<std::string>{"vbox_job.xml"});
    EXPECT_TRUE(directory_entries(home).empty());

    write_text(work + "/cut.xml", "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n");
    EXPECT_EQ(kelpmoor({"--check", "cut.xml"}), 1);
    EXPECT_EQ(output, "cut.xml:3: error: the file ends before </vbox_job>\n"
                      "cut.xml: the job cannot work (1 error, 0 warnings)\n");

    EXPECT_EQ(kelpmoor({"--check", "absent.xml"}), 1);
    EXPECT_EQ(output, "absent.xml: error: cannot open the job file: No such file or directory\n"
                      "absent.xml: the job cannot work (1 error, 0 warnings)\n");
}

// The memory size the app version gives on the command line counts as the task's would; one
// that is no positive number is named.
TEST_F(CommandLineTest, CheckTakesTheCommandLineMemory) {
    write_text(work + "/vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n");
    EXPECT_EQ(kelpmoor({"--check", "--memory_size_mb", "1024"}), 0) << output;
    EXPECT_EQ(output, "vbox_job.xml: the job can run (0 warnings)\n");
    EXPECT_EQ(kelpmoor({"--check", "--memory_size_mb", "1G"}), 1) << output;
    EXPECT_EQ(output, "error: --memory_size_mb '1G' is no positive number (the machine's memory "
                      "in MB)\n");
}

// Started by hand in a directory that holds a job and an image, a command line that is not a
// task's ends at once with status 2, what is wrong and the usage on standard error, and
// neither a machine nor a file of the task is made.
TEST_F(CommandLineTest, StandaloneCommandLineWithAMistakeStartsNothing) {
    write_text(work + "/vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n"
                                       "<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n");
    write_text(work + "/vm_image.vdi", "idle\n");
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--chek", "vbox_job.xml"}, "kelpmoor: Command line argument '--chek' is not an option "
                                     "of kelpmoor\n"},
        {{"--nthreads", "2", "--vmimage"}, "kelpmoor: Command line option '--vmimage' has no "
                                           "value\n"},
        {{"--memory_size_mb", "abc"}, "kelpmoor: --memory_size_mb 'abc' is no positive number "
                                      "(the machine's memory in MB)\n"},
        {{"--memory_size_mb", "0"}, "kelpmoor: --memory_size_mb '0' is no positive number"},
        {{"--memory_size_mb", "-512"}, "kelpmoor: --memory_size_mb '-512' is no positive"},
        {{"--memory_size_mb", "512MB"}, "kelpmoor: --memory_size_mb '512MB' is no positive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelpmoor(c.args), 2) << c.args[0] << "\n" << output;
        EXPECT_EQ(output.rfind(c.says, 0), 0u) << output;
        EXPECT_NE(output.find("\nusage: kelpmoor [--trickle S]"), std::string::npos) << output;
        EXPECT_EQ(directory_entries(work), (std::vector<std::string>{"vbox_job.xml",
                                                                     "vm_image.vdi"}));
        EXPECT_TRUE(directory_entries(home).empty()) << c.args[0];
    }
}

// The file a link file names is the one read, as the task reads it.
TEST_F(CommandLineTest, CheckFollowsALinkFile) {
    mkdir((work + "/project").c_str(), 0755);
    write_text(work + "/project/job_1.xml",
               "<vbox_job>\n<memory_size_mb>512</memory_size_mb>\n<screen/>\n</vbox_job>\n");
    write_text(work + "/vbox_job.xml", "<soft_link>project/job_1.xml</soft_link>\n");
    // A warning alone leaves the exit status at 0. The message carries the linked file's path and
    // its own line number.
    EXPECT_EQ(kelpmoor({"--check"}), 0);
    EXPECT_EQ(output, "project/job_1.xml:3: warning: unknown element <screen>; it is ignored\n"
                      "project/job_1.xml: the job can run (1 warning)\n");
}

// Every example job of the repository can run as it is.
TEST_F(CommandLineTest, ExampleJobsPassTheCheck) {
    for (const char* name : {"demo", "batch", "web-app", "long-savestate", "floppy"}) {
        std::string path = std::string(KELPMOOR_SOURCE_DIR) + "/examples/" + name +
                           "/vbox_job.xml";
        EXPECT_EQ(kelpmoor({"--check", path}), 0) << output;
        // An exit status of 0 would let warnings through; the exact text also holds the examples
        // to none.
        EXPECT_EQ(output, path + ": the job can run (0 warnings)\n");
    }
}

}  // namespace
