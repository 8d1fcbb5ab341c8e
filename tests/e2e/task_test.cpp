// Whole tasks: clientsim prepares a slot and plays the client, kelpmoor runs the task, and
// vboxsim plays VirtualBox and runs the guest script written into the disk image. Each test
// checks the exit status, the finish or temporary-exit file (through clientsim's report),
// the slot's files and what vboxsim's registry holds afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clientsim/json_reader.h"
#include "../lib/scratch_dir.h"
#include "md5.h"

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Starts `argv` with standard output and error into `output_path`: its pid, or -1.
pid_t start_program(const std::vector<std::string>& argv, const std::string& output_path) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The exit status of a program started with start_program, or -1.
int wait_program(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& argv, const std::string& output_path) {
    return wait_program(start_program(argv, output_path));
}

constexpr const char* BASE_JOB = R"(
  <os_name>Linux26</os_name>
  <memory_size_mb>128</memory_size_mb>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <enable_shared_directory/>
  <completion_trigger_file>completion</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
)";

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(work.path().empty());
        home = work / "vbox";
        slot = work / "data/slots/0";
        std::string path = std::string(VBOXSIM_PATH_DIR) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
    }
    void TearDown() override {
        // No VM process of a test outlives it.
        std::string running = vbm({"list", "runningvms"});
        for (size_t p = running.find('"'); p != std::string::npos;) {
            size_t end = running.find('"', p + 1);
            if (end == std::string::npos) break;
            vbm({"controlvm", running.substr(p + 1, end - p - 1), "poweroff"});
            p = running.find('"', running.find('\n', end));
        }
    }

    // Runs the task with `extra_job` added to the base job, `guest` as the guest script and
    // `client` as clientsim's script, and reads the report.
    void run_task(const std::string& extra_job, const std::string& guest,
                  const std::string& client = "", std::vector<std::string> options = {}) {
        pid_t pid = start_task(extra_job, guest, client, options);
        finish_task(pid);
    }

    // Runs the task as run_task does and, while it runs, asks VirtualBox several times a
    // second what the machine's settings `keys` are (showvminfo --machinereadable): each
    // key's values in the order they were seen, a value repeated only after another.
    std::map<std::string, std::vector<std::string>> run_task_watching(
        const std::vector<std::string>& keys, const std::string& extra_job,
        const std::string& guest, const std::string& client) {
        std::map<std::string, std::vector<std::string>> seen;
        pid_t pid = start_task(extra_job, guest, client, {});
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            std::string machine = first_machine();
            std::string info = machine.empty() ? "" : vbm({"showvminfo", machine, "--machinereadable"});
            for (const std::string& key : keys) {
                size_t at = info.find("\n" + key + "=");
                if (at == std::string::npos) continue;
                at += key.size() + 2;
                std::string value = info.substr(at, info.find('\n', at) - at);
                if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
                std::vector<std::string>& values = seen[key];
                if (values.empty() || values.back() != value) values.push_back(value);
            }
            usleep(200 * 1000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << read_text(work / "clientsim.out");
        finish_task(-1);
        return seen;
    }

    pid_t start_task(const std::string& extra_job, const std::string& guest,
                     const std::string& client, std::vector<std::string> options) {
        work.write("vbox_job.xml", std::string("<vbox_job>") + BASE_JOB + extra_job +
                                       "</vbox_job>\n");
        work.write("vm_image.vdi", guest);
        work.write("client.script", client);
        std::vector<std::string> argv = {CLIENTSIM_BIN,
                                         "--slot", slot,
                                         "--result-name", "e2e_task_1_0",
                                         "--copy", work / "vbox_job.xml",
                                         "--copy", work / "vm_image.vdi",
                                         "--script", work / "client.script",
                                         "--restart-delay", "0",
                                         "--timeout", "150",
                                         "--report", work / "report.json",
                                         "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(KELPMOOR_BIN);
        return start_program(argv, work / "clientsim.out");
    }
    // Waits for clientsim (unless `pid` is -1: already waited for) and reads its report and
    // the wrapper's log.
    void finish_task(pid_t pid) {
        if (pid >= 0) {
            ASSERT_EQ(wait_program(pid), 0) << read_text(work / "clientsim.out");
        }
        std::string text = read_text(work / "report.json");
        try {
            report = JSON_READER(text).parse();
        } catch (const std::exception& e) {
            FAIL() << "report: " << e.what() << "\n" << text;
        }
        log = read_text(slot + "/stderr.txt");
    }

    // "VBoxManage -q ARGS" against the test's home: the output.
    std::string vbm(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VBOXSIM_BIN, "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = work / "vbm.out";
        unlink(out.c_str());
        run_program(argv, out);
        return read_text(out);
    }
    size_t registered_machines() { return count_of(vbm({"list", "vms"}), "\n"); }
    // The name of the first registered machine, or "".
    std::string first_machine() {
        std::string list = vbm({"list", "vms"});
        size_t begin = list.find('"');
        size_t end = begin == std::string::npos ? begin : list.find('"', begin + 1);
        return end == std::string::npos ? "" : list.substr(begin + 1, end - begin - 1);
    }

    const JSON& run(size_t i) { return report["runs"][i]; }
    std::string outcome() { return report.kind == JSON::object ? report["outcome"].s : ""; }
    std::string shared(const std::string& name) { return read_text(slot + "/shared/" + name); }
    // Context for a failed expectation.
    std::string context() { return "outcome: " + outcome() + "\nlog:\n" + log; }

    ScratchDir work;
    std::string home, slot;
    JSON report;
    std::string log;
};

TEST_F(TaskTest, CompletionWithNoticeRemovesTheMachine) {
    run_task("", "sleep 2\nwrite completion 3\\n1\\nAll done\nidle\n");
    EXPECT_EQ(outcome(), "finished with status 3") << context();
    ASSERT_EQ(report["runs"].size(), 1u);
    EXPECT_EQ(run(0)["exit_status"].n, 3);
    EXPECT_EQ(run(0)["finish_file"]["status"].n, 3);
    EXPECT_EQ(run(0)["finish_file"]["message"].s, "All done");
    EXPECT_TRUE(run(0)["finish_file"]["notice"].b);
    EXPECT_EQ(registered_machines(), 0u);
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos);
}

TEST_F(TaskTest, TemporaryExitThenRestartContinuesFromTheSnapshot) {
    // The guest burns CPU so the run has CPU time to checkpoint, and waits past the tenth
    // pass, where the CPU time is first read.
    run_task("", "append trace started\\n\nburn 1\nsleep 14\nwrite later 5\\n0\\n\nsleep 3\n"
                 "append trace continued\\n\nwrite completion 0\\n0\\n\nidle\n");
    ASSERT_EQ(report["runs"].size(), 2u) << context();
    EXPECT_EQ(run(0)["exit_status"].n, 0);
    EXPECT_EQ(run(0)["temporary_exit"]["delay"].n, 5);
    EXPECT_TRUE(run(0)["temporary_exit"]["reason"].is_null());
    EXPECT_EQ(count_of(log, "Restore from previously saved snapshot."), 1u) << log;
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    // The second run did not start the guest again: it went on where the snapshot was taken.
    EXPECT_EQ(shared("trace"), "started\ncontinued\n");
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, JobDurationReachedFinishesSuccessfully) {
    run_task("<job_duration>6</job_duration>\n<enable_tamo_dataformat/>\n", "idle\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    EXPECT_EQ(report["last_status"]["fraction_done"].n, 1);
    EXPECT_EQ(read_text(slot + "/output"), "Work Unit completed!\n");
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, SuspendedTaskIsPausedOnceAndItsTimeStandsStill) {
    // Suspended for 8 of the task's 10 seconds: reports stop meanwhile, and the task's
    // elapsed time, hence its progress, goes on from where it stood.
    run_task("<job_duration>10</job_duration>\n", "idle\n", "r1+7 suspend\nr1+15 resume\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    EXPECT_EQ(count_of(log, "new = 'paused'"), 1u) << log;
    double first = -1, last = -1;
    for (const JSON& m : report["messages"].items) {
        if (m["channel"].s != "app_status") continue;
        if (m["text"].s.find("<fraction_done>") == std::string::npos) continue;
        if (first < 0) first = m["time"].n;
        last = m["time"].n;
    }
    // Without the suspension the reports would span about 10 seconds.
    EXPECT_GE(last - first, 15) << first << " " << last;
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, QuitWithSaveStateResumesTheSavedMachine) {
    run_task("<enable_vm_savestate_usage/>\n",
             "append trace started\\n\nburn 1\nsleep 30\nappend trace continued\\n\n"
             "write completion 0\\n0\\n\nidle\n",
             "r1+18 quit\n");
    ASSERT_EQ(report["runs"].size(), 2u) << context();
    EXPECT_TRUE(run(0)["quit_sent"].b);
    EXPECT_EQ(run(0)["temporary_exit"]["delay"].n, 86400);
    EXPECT_NE(log.find("Successfully stopped VM."), std::string::npos) << log;
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    EXPECT_EQ(shared("trace"), "started\ncontinued\n");
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, AbortFinishesWith194AndRemovesTheMachine) {
    run_task("", "idle\n", "r1+6 abort\n");
    EXPECT_EQ(outcome(), "finished with status 194") << context();
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, CrashedGuestWithoutAKnownExitCodeEndsWith194) {
    run_task("", "sleep 2\ncrash aborted\n");
    // The VM process is VirtualBox's child, not the task's, so no exit code of it is known:
    // the ending is 194, in the exit status and in the finish file.
    EXPECT_EQ(outcome(), "finished with status 194") << context();
    EXPECT_EQ(run(0)["exit_status"].n, 194);
    EXPECT_EQ(run(0)["finish_file"]["status"].n, 194);
    EXPECT_NE(log.find("VM Premature Shutdown Detected."), std::string::npos) << log;
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, GuestPoweringOffFinishesSuccessfully) {
    run_task("", "sleep 2\npoweroff\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, GuestOutOfMemoryFinishesWith205) {
    run_task("", "sleep 2\noom\nidle\n");
    EXPECT_EQ(outcome(), "finished with status 205") << context();
    EXPECT_NE(log.find("ERROR: VM reports there is not enough memory to finish the task."),
              std::string::npos);
    // This ending powers the machine off without removing it.
    EXPECT_EQ(registered_machines(), 1u);
    EXPECT_NE(vbm({"list", "vms"}).find("nuvix_"), std::string::npos);
    EXPECT_EQ(vbm({"list", "runningvms"}), "");
}

// ---- The log stays bounded.

TEST_F(TaskTest, NestedJobFileOfAMegabyteCostsAFewLogLines) {
    std::string nested;
    for (int i = 0; i < 150000; i++) nested += "<a>";
    for (int i = 0; i < 150000; i++) nested += "</a>";
    ASSERT_GT(nested.size(), 1000000u);
    run_task(nested, "sleep 2\nwrite completion 0\\n0\\n\nidle\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context().substr(0, 4000);
    EXPECT_LT(log.size(), 64u * 1024) << log.substr(0, 4000);
    EXPECT_EQ(count_of(log, "VBOX_JOB::parse(): unexpected text a\n"), 10u);
    EXPECT_NE(log.find("VBOX_JOB::parse(): unexpected text: 299990 more not logged"),
              std::string::npos)
        << log.substr(0, 4000);
}

TEST_F(TaskTest, LogPastItsLimitMovesToTheArchiveWhileTheTaskRuns) {
    // A slot whose log an earlier run has filled up to its limit of 2 MiB.
    std::string line = "earlier run: " + std::string(50, '.') + "\n";
    std::string earlier;
    while (earlier.size() < 2 * 1024 * 1024) earlier += line;
    ASSERT_EQ(mkdir((work / "data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work / "data/slots").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    work.write("data/slots/0/stderr.txt", earlier);

    run_task("", "sleep 3\nwrite completion 0\\n0\\n\nidle\n");

    EXPECT_EQ(outcome(), "finished with status 0") << outcome();
    std::string archive = read_text(slot + "/stderr.old");
    EXPECT_GT(archive.size(), earlier.size());
    EXPECT_EQ(archive.compare(0, earlier.size(), earlier), 0);
    // The log holds only what came after the move, up to the task's end.
    EXPECT_LT(log.size(), 64u * 1024);
    EXPECT_EQ(log.find("earlier run"), std::string::npos);
    EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
}

TEST_F(TaskTest, TrickleAndUploadTriggersReachTheClient) {
    run_task("<trickle_trigger_file>summary</trickle_trigger_file>\n"
             "<intermediate_upload_file>part1</intermediate_upload_file>\n",
             "write summary <result>42</result>\nwrite part1 partial results\nsleep 22\n"
             "write completion 0\\n0\\n\nidle\n",
             "r1+10 upload_status part1 0\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    ASSERT_EQ(report["trickles_up"].size(), 1u) << context();
    EXPECT_EQ(report["trickles_up"][0]["variety"].s, "summary");
    EXPECT_EQ(report["trickles_up"][0]["text"].s, "<result>42</result>");
    ASSERT_EQ(report["upload_requests"].size(), 1u);
    EXPECT_EQ(report["upload_requests"][0]["name"].s, "part1");
    EXPECT_EQ(shared("summary"), "");  // deleted once sent
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, NetworkSuspensionSwitchesTheCable) {
    auto seen = run_task_watching({"cableconnected1"},
                                  "<enable_network/>\n<job_duration>14</job_duration>\n", "idle\n",
                                  "r1+5 suspend_network on\nr1+10 suspend_network off\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    // What VirtualBox's machine had, not what the log says was asked. The creation sets
    // the NAT adapter up with its cable out and plugs it in a step later; a watch that
    // falls between the two sees that first "off" too.
    std::vector<std::string> cable = seen["cableconnected1"];
    if (!cable.empty() && cable.front() == "off") cable.erase(cable.begin());
    EXPECT_EQ(cable, (std::vector<std::string>{"on", "off", "on"})) << log;
    EXPECT_NE(log.find("Disabling network access for VM."), std::string::npos) << log;
    EXPECT_EQ(registered_machines(), 0u);
}

TEST_F(TaskTest, ChangedPreferencesBecomeThrottles) {
    auto seen = run_task_watching({"cpuexecutioncap", "BandwidthGroup0"},
                                  "<enable_network/>\n<job_duration>10</job_duration>\n", "idle\n",
                                  "r1+5 reread cpu_usage_limit=40 max_bytes_sec_down=20480\n");
    EXPECT_EQ(outcome(), "finished with status 0") << context();
    const std::string machine = "nuvix_" + md5_string(std::string("e2e_task_1_0")).substr(0, 16);
    // The first pass sets the caps from the first preferences (none: 100% and no network
    // limit), the re-read changes them.
    EXPECT_EQ(seen["cpuexecutioncap"], (std::vector<std::string>{"100", "40"})) << log;
    EXPECT_EQ(seen["BandwidthGroup0"],
              (std::vector<std::string>{machine + "_net,Network,1099511627776",
                                        machine + "_net,Network,20480"}))
        << log;
    EXPECT_EQ(count_of(log, "Preference change detected"), 2u);
    EXPECT_EQ(registered_machines(), 0u);
}

}  // namespace
