// Names that a shell or a format string would act on — quotes, $(...), backquotes,
// semicolons, blanks, line ends, format directives and bytes beyond ASCII — in the result
// name, the slot path and a trigger file's name. They must reach VirtualBox and the files
// intact, and run nothing: none of the commands they hold may leave its file behind.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "task_harness.h"

namespace {

struct HOSTILE_NAMES {
    const char* what;
    std::string result_name;
    std::string slot_name;     // the slot directory's last component
    std::string trigger_name;  // the completion trigger file, in "shared"
};

void PrintTo(const HOSTILE_NAMES& c, std::ostream* os) { *os << c.what; }

// Every file the names would create if a shell ever saw them is called "pwned..." .
bool anything_ran(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().rfind("pwned", 0) == 0) return true;
    }
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path())) {
        if (e.path().filename().string().rfind("pwned", 0) == 0) return true;
    }
    return false;
}

// The text as it stands in XML element content.
std::string xml_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

class HostileNamesTest : public ::testing::TestWithParam<HOSTILE_NAMES> {
protected:
    void SetUp() override { ASSERT_FALSE(work.path().empty()); }
    void TearDown() override {
        if (task) task->power_off_all();
    }
    ScratchDir work;
    std::unique_ptr<TASK> task;
};

TEST_P(HostileNamesTest, NamesGoThroughIntactAndRunNothing) {
    const HOSTILE_NAMES& c = GetParam();
    task = std::make_unique<TASK>(work.path(), work / ("data/slots/" + c.slot_name), work / "vbox",
                                  c.result_name);
    // The first session ends with a temporary exit, which keeps the machine to look at.
    task->prepare("<completion_trigger_file>" + xml_text(c.trigger_name) +
                      "</completion_trigger_file>\n",
                  "sleep 2\nwrite later 0\\n0\\n\nidle\n");
    std::string error;
    ASSERT_TRUE(task->run(KELPMOOR_BIN, error, {"--max-restarts", "0"})) << error;
    ASSERT_FALSE(task->run_report(0)["temporary_exit"].is_null()) << task->context();
    ASSERT_TRUE(task->machine_registered()) << task->context();
    std::string info = task->vbm({"showvminfo", task->vm_name, "--machinereadable"});
    EXPECT_NE(info.find("description=\"" + c.result_name + "\""), std::string::npos) << info;
    std::string slot = std::filesystem::canonical(task->slot);
    EXPECT_NE(info.find(slot + "/vm_image.vdi"), std::string::npos) << info;

    // The second session finds the guest's completion under the trigger's own name.
    write_text(task->slot + "/shared/" + c.trigger_name, "0\n0\n");
    ASSERT_TRUE(task->run(KELPMOOR_BIN, error)) << error;
    EXPECT_EQ(task->outcome(), "finished with status 0") << task->context();
    EXPECT_EQ(task->home_contents(), "") << task->context();
    EXPECT_FALSE(anything_ran(work.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNamesTest,
    ::testing::Values(
        HOSTILE_NAMES{"ShellAndFormatText",
                      "r'q\"$(touch pwned1)`touch pwned2`; touch pwned3 | a b %s%n%x_0",
                      "s 'q\"$(touch pwned4)`touch pwned5`;x",
                      "done '\"$(touch pwned6)`touch pwned7`;x"},
        HOSTILE_NAMES{"LineEndsAndNonAscii", "r\nx\ttab \xc3\xa9t\xc3\xa9 \xff\xfe_0",
                      "s\n\xc3\xa9 \xff", "done\n\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// The commands vboxsim was given, in order, from its log ("command: " lines; an argument
// holding a line end goes on over the next lines of the log).
std::vector<std::string> commands_in(const std::string& home) {
    std::vector<std::string> commands;
    std::istringstream log(read_text(home + "/VBoxSVC.log"));
    const std::regex stamp(R"(^\d\d:\d\d:\d\d\.\d{6} VBoxSVC\[\d+\]: (.*)$)");
    bool in_command = false;
    for (std::string line; std::getline(log, line);) {
        std::smatch m;
        if (std::regex_match(line, m, stamp)) {
            in_command = m[1].str().rfind("command: ", 0) == 0;
            if (in_command) commands.push_back(m[1].str().substr(9));
        } else if (in_command) {
            commands.back() += "\n" + line;
        }
    }
    return commands;
}

// The replay file, run by the shell against a fresh VirtualBox home, gives vboxsim exactly
// the commands the task gave it, value for value, and runs nothing else: not the commands
// in the result name, nor the ones its line end would start on a line of their own.
TEST(ReplayFile, RunByTheShellDoesExactlyTheTasksCommands) {
    ScratchDir work;
    const std::string result_name =
        "r\"; touch pwned1; echo \"$(touch pwned2)'`touch pwned3`\ntouch pwned4\t\x1b[0m\\n_0";
    TASK task(work.path(), work / "data/slots/1", work / "vbox", result_name);
    task.prepare("", "sleep 2\nwrite completion 0\\n0\\n\nidle\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_BIN, error, {"--max-restarts", "0"})) << error;
    ASSERT_EQ(task.outcome(), "finished with status 0") << task.context();
    const std::vector<std::string> ran = commands_in(task.home);
    ASSERT_FALSE(ran.empty());
    const std::string replay = read_text(task.slot + "/vbox_replay.txt");
    const size_t lines = static_cast<size_t>(std::count(replay.begin(), replay.end(), '\n'));

    // The machine's files come back as the replay recreates them; the slot is as the task
    // left it, so the same paths are valid.
    const std::string home = work / "replay_home";
    const std::string script = "cd '" + task.slot + "' && PATH='" + VBOXSIM_PATH_DIR +
                               "':\"$PATH\" exec bash vbox_replay.txt";
    run_program({"/bin/sh", "-c", script}, work / "replay.out", {"VBOX_USER_HOME=" + home});
    const std::vector<std::string> again = commands_in(home);
    const TASK replayed(work.path(), task.slot, home, result_name);
    replayed.power_off_all();

    // One command a line, each the task's own in the task's order; what the replay leaves
    // out are the state queries the task did not record.
    EXPECT_EQ(count_of(read_text(task.slot + "/vbox_trace.txt"), "\nCommand: VBoxManage "), lines)
        << replay;
    ASSERT_FALSE(again.empty()) << read_text(work / "replay.out");
    size_t next = 0;
    for (const std::string& command : again) {
        while (next < ran.size() && ran[next] != command) {
            EXPECT_NE(ran[next].find(" showvminfo "), std::string::npos) << ran[next];
            next++;
        }
        ASSERT_LT(next, ran.size()) << "not a command of the task: " << command;
        next++;
    }
    for (; next < ran.size(); next++) {
        EXPECT_NE(ran[next].find(" showvminfo "), std::string::npos) << "not replayed: " << ran[next];
    }
    EXPECT_FALSE(anything_ran(work.path()));
}

}  // namespace
