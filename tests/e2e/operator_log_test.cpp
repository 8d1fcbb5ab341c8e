// The slot's log as an operator reads it: the client's requests when they arrive, one line
// for a VirtualBox that cannot be found, one time-stamp format, no start-up line twice.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "task_harness.h"

namespace {

// Every line of the wrapper or its runtime (a time, then the process id in brackets) has the
// one full stamp. VirtualBox's own logs, copied into it, keep theirs.
void expect_one_stamp_format(const std::string& log) {
    const std::regex ours("^[0-9][-0-9: ]* \\([0-9]+\\): ");
    const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\): ");
    std::istringstream lines(log);
    size_t stamped = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, ours)) continue;
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        stamped++;
    }
    EXPECT_GT(stamped, 0u) << log;
}

// What follows the stamp of each line of the run of process `pid`.
std::vector<std::string> messages_of(const std::string& log, const std::string& pid) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    const std::string mark = "(" + pid + "): ";
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(mark);
        if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
}

struct REQUEST_CASE {
    const char* request;
    const char* says;
    const char* outcome;
    size_t runs;
};

void PrintTo(const REQUEST_CASE& c, std::ostream* os) { *os << c.request; }

class ClientRequestLogTest : public ::testing::TestWithParam<REQUEST_CASE> {};

TEST_P(ClientRequestLogTest, IsLoggedOnceAsItArrives) {
    const REQUEST_CASE& c = GetParam();
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox",
              std::string("log_") + c.request + "_0");
    // Asked twice: said once.
    task.prepare("", "sleep 8\nwrite completion 0\\n0\\n\nidle\n",
                 std::string("r1+3 ") + c.request + "\nr1+3.5 " + c.request + "\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_BIN, error)) << error;
    EXPECT_EQ(task.outcome(), c.outcome) << task.context();
    EXPECT_EQ(task.report["runs"].size(), c.runs) << task.context();
    EXPECT_EQ(count_of(task.log, std::string(" ") + c.says + "\n"), 1u) << task.log;
    EXPECT_EQ(count_of(task.log, "kelpmoor (7.7.26184): starting"), c.runs) << task.log;
    expect_one_stamp_format(task.log);
    // Within a run, no start-up line is said twice.
    const JSON& first = task.run_report(0);
    std::vector<std::string> said = messages_of(task.log, std::to_string(int(first["pid"].n)));
    for (size_t i = 0; i < said.size(); i++) {
        if (said[i].rfind("VM state change", 0) == 0) break;  // the start is over
        for (size_t j = i + 1; j < said.size(); j++) EXPECT_NE(said[i], said[j]) << task.log;
    }
    task.power_off_all();
}

INSTANTIATE_TEST_SUITE_P(
    OperatorLog, ClientRequestLogTest,
    ::testing::Values(
        REQUEST_CASE{"quit", "The client asked the task to quit", "finished with status 0", 2},
        REQUEST_CASE{"abort", "The client asked the task to abort", "finished with status 194",
                     1}),
    [](const auto& info) { return std::string(info.param.request); });

// Without VBoxManage anywhere on the search path, one line says where it was looked for, and
// the task asks to be restarted later.
TEST(OperatorLogTest, MissingVBoxManageIsSaidOnceWithTheSearchPath) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "log_missing_0");
    task.prepare("", "idle\n");
    const std::string path = work.path() + "/nothing-here:/usr/bin:/bin";
    std::vector<std::string> argv = task.session_argv(KELPMOOR_BIN, {"--max-restarts", "0"});
    std::string saved = getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    pid_t pid = start_program(argv, work / "clientsim.out", {"VBOX_USER_HOME=" + task.home});
    setenv("PATH", saved.c_str(), 1);
    std::string error;
    ASSERT_TRUE(task.finish(pid, error)) << error;
    const JSON& run = task.run_report(0);
    ASSERT_FALSE(run["temporary_exit"].is_null()) << task.context();
    EXPECT_EQ(run["temporary_exit"]["reason"].s, "Detection of VM Hypervisor failed.");
    EXPECT_EQ(count_of(task.log, "ERROR: VBoxManage was not found in the search path (PATH=" +
                                     path + ")."),
              1u)
        << task.log;
    EXPECT_EQ(count_of(task.log, "VBoxManage was not found"), 1u) << task.log;
    EXPECT_EQ(count_of(task.log, "popen failed"), 0u) << task.log;
    expect_one_stamp_format(task.log);
}

}  // namespace
