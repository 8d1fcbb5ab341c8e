// Names that a shell or a format string would act on — quotes, $(...), backquotes,
// semicolons, blanks, line ends, format directives and bytes beyond ASCII — in the result
// name, the slot path and a trigger file's name. They must reach VirtualBox and the files
// intact, and run nothing: none of the commands they hold may leave its file behind.
#include <filesystem>
#include <memory>
#include <string>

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
