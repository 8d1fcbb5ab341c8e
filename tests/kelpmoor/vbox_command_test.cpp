#include "vbox_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vboxmanage.h"
#include "procinfo.h"

namespace {

using Args = std::vector<std::string>;

TEST(VboxCommand, TextShowsTheTemplateFormAndArgvHoldsOneArgumentPerValue) {
    VBOX_COMMAND c("createvm --name");
    c.quoted("my vm").add("--basefolder").quoted("/slot dir").add("  --ostype ").quoted("Linux26");
    c.add("--register");
    EXPECT_EQ(c.text(),
              "VBoxManage -q createvm --name \"my vm\" --basefolder \"/slot dir\" --ostype "
              "\"Linux26\" --register");
    EXPECT_EQ(c.argv(), (Args{"VBoxManage", "-q", "createvm", "--name", "my vm", "--basefolder",
                              "/slot dir", "--ostype", "Linux26", "--register"}));
}

TEST(VboxCommand, EmptyQuotedValueIsAnEmptyArgument) {
    VBOX_COMMAND c("storageattach");
    c.quoted("vm").add("--setuuid").quoted("").add("--medium").quoted("/s/d.vdi");
    EXPECT_EQ(c.text(), "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"/s/d.vdi\"");
    EXPECT_EQ(c.arguments(),
              (Args{"storageattach", "vm", "--setuuid", "", "--medium", "/s/d.vdi"}));
}

TEST(VboxCommand, BareValueStaysOneArgumentEvenWithBlanks) {
    VBOX_COMMAND c("modifyvm");
    c.quoted("vm").add("--cpus").value("2 --memory 1");
    EXPECT_EQ(c.text(), "VBoxManage -q modifyvm \"vm\" --cpus 2 --memory 1");
    EXPECT_EQ(c.arguments(), (Args{"modifyvm", "vm", "--cpus", "2 --memory 1"}));
}

TEST(VboxCommand, CommandWithoutArgumentsIsThePrefixAlone) {
    VBOX_COMMAND c;
    EXPECT_EQ(c.text(), "VBoxManage -q ");
    EXPECT_EQ(c.argv(), (Args{"VBoxManage", "-q"}));
}

TEST(VboxCommand, ExecuteMergesStandardErrorIntoTheOutput) {
    FAKE_VBOXMANAGE fake;
    fake.reply("", "to stdout\n");
    fake.stderr_text("to stderr\n");
    std::string output = "left over";
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
    EXPECT_EQ(output, "to stdout\nto stderr\n");
    EXPECT_EQ(fake.argv(1), (Args{"-q", "list", "vms"}));
}

// The pipe's descriptors take other numbers when a descriptor is held open between two
// commands: each command's output and errors still reach its own pipe.
TEST(VboxCommand, OutputReachesThePipeWhateverNumbersItsDescriptorsTake) {
    FAKE_VBOXMANAGE fake;
    fake.reply("", "to stdout\n");
    fake.stderr_text("to stderr\n");
    std::vector<int> held;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::string output;
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
        EXPECT_EQ(output, "to stdout\nto stderr\n");
        held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }
    for (int fd : held) close(fd);
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
    EXPECT_EQ(output, "to stdout\nto stderr\n");
}

TEST(VboxCommand, ExecuteCollectsOutputLongerThanOneReadPiece) {
    FAKE_VBOXMANAGE fake;
    std::string big;
    for (int i = 0; i < 5000; i++)
        big += static_cast<char>('a' + i % 26);
    fake.reply("", big);
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
    EXPECT_EQ(output, big);
}

// Commands follow one another into the one output file, which is emptied now and then as it
// grows: every answer is its own, whole, on either side of the emptying.
TEST(VboxCommand, EachAnswerIsItsOwnAsCommandsFollowOneAnother) {
    FAKE_VBOXMANAGE fake;
    std::string big(100000, 'x');
    for (int i = 1; i <= 8; i++) {
        std::string answer = big + std::to_string(i) + "\n";
        fake.reply(std::to_string(i), i % 3 == 0 ? "" : answer);
        std::string output = "left over";
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(output), 0);
        EXPECT_EQ(output.size(), i % 3 == 0 ? 0u : answer.size()) << i;
        EXPECT_TRUE(output == (i % 3 == 0 ? "" : answer)) << i;
    }
}

// PATH with `dirs` (directories of a scratch directory, each holding whatever VBoxManage the
// test put there) in place for one test.
class PathOf {
  public:
    explicit PathOf(const std::vector<std::string>& dirs) {
        const char* path = getenv("PATH");
        old_path = path ? path : "";
        std::string joined;
        for (const auto& d : dirs)
            joined += (joined.empty() ? "" : ":") + d;
        setenv("PATH", joined.c_str(), 1);
    }
    ~PathOf() { setenv("PATH", old_path.c_str(), 1); }

  private:
    std::string old_path;
};

// A VBoxManage script in `dir` of `root`, running `body` with the system's own PATH.
std::string put_program(const ScratchDir& root, const std::string& dir, const std::string& body,
                        mode_t mode) {
    mkdir((root / dir).c_str(), 0755);
    std::string p = root.write(dir + "/VBoxManage", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    chmod(p.c_str(), mode);
    return root / dir;
}

TEST(VboxCommand, ExecuteWithoutTheProgramOnPathReportsTheErrorAndRunsNothing) {
    ScratchDir empty;
    PathOf path({empty.path()});
    std::string output = "left over";
    int err = VBOX_COMMAND("list vms").execute(output);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(output, "");
}

// Runs `body` in a child process (an interrupt lasts for the rest of the process) and
// expects it to exit with 0.
template <typename BODY>
void in_child(BODY body) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The program is looked up as the shell looks it up: a place where it is missing or may not
// be run is passed over; when none can run it, the start fails with the reason and nothing
// runs.
TEST(VboxCommand, ProgramIsFoundAlongPathAsTheShellFindsIt) {
    ScratchDir root;
    const std::string runs = "echo ran from $0\n";
    const std::string missing = root / "missing";
    const std::string denied = put_program(root, "denied", runs, 0644);
    const std::string good = put_program(root, "good", runs, 0755);
    const std::string also = put_program(root, "also", "echo the second\n", 0755);
    struct Case {
        std::vector<std::string> path;
        int error;
        std::string output;
    };
    const Case cases[] = {
        {{missing, denied, good, also}, 0, "ran from " + good + "/VBoxManage\n"},
        {{missing, good}, 0, "ran from " + good + "/VBoxManage\n"},
        {{missing}, ENOENT, ""},
        {{missing, denied}, EACCES, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        PathOf path(c.path);
        std::string output = "left over";
        EXPECT_EQ(VBOX_COMMAND("list vms").execute(output), c.error);
        EXPECT_EQ(output, c.output);
    }
}

// The command starts with the caller's signal mask (not the one blocking everything while it
// starts) and with the caller's ignored signals still ignored. (The program is head, not a
// script: a shell sets up its own signals.)
TEST(VboxCommand, CommandStartsWithTheCallersMaskAndIgnoredSignals) {
    ScratchDir root;
    mkdir((root / "bin").c_str(), 0755);
    ASSERT_EQ(symlink("/usr/bin/head", (root / "bin/VBoxManage").c_str()), 0);
    PathOf path({root / "bin"});
    in_child([] {
        signal(SIGUSR2, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // "VBoxManage -q -n 64 /proc/self/status": head -q prints the file's lines.
        std::string output;
        if (VBOX_COMMAND("-n 64 /proc/self/status").execute(output) != 0) return 1;
        auto field = [&](const char* name) {
            size_t at = output.find(name);
            return at == std::string::npos
                       ? ~0ULL
                       : std::stoull(output.substr(at + strlen(name)), nullptr, 16);
        };
        if (field("SigIgn:\t") != 1ULL << (SIGUSR2 - 1)) return 3;
        if (field("SigBlk:\t") != 1ULL << (SIGWINCH - 1)) return 4;
        return 0;
    });
}

// A process the command leaves behind, still holding its output, neither holds up the wait
// nor writes into the next command's answer.
TEST(VboxCommand, ProcessLeftBehindNeitherDelaysTheWaitNorReachesTheNextAnswer) {
    ScratchDir root;
    const std::string dir = put_program(
        root, "bin",
        "if [ \"$2\" = first ]; then (sleep 0.3; echo late; sleep 2) & fi\n"
        "echo answer $2\n",
        0755);
    PathOf path({dir});
    auto start = std::chrono::steady_clock::now();
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("first").execute(output), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
    EXPECT_EQ(output, "answer first\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(VBOX_COMMAND("second").execute(output), 0);
    EXPECT_EQ(output, "answer second\n");
}

// A forked child running commands while its parent does: each answer reaches its own caller.
TEST(VboxCommand, ForkedChildAndItsParentEachGetTheirOwnAnswers) {
    ScratchDir root;
    const std::string dir = put_program(
        root, "bin", "echo start $2\nsleep 0.3\necho end $2\n", 0755);
    PathOf path({dir});
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("before").execute(output), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < 3; i++) {
            std::string mine;
            if (VBOX_COMMAND("child").execute(mine) != 0 || mine != "start child\nend child\n")
                _exit(1);
        }
        _exit(0);
    }
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(VBOX_COMMAND("parent").execute(output), 0);
        EXPECT_EQ(output, "start parent\nend parent\n");
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The start through posix_spawnp, which other systems use and which remains where clone is
// refused, gives the same answers, failures and exit statuses as the direct start.
TEST(VboxCommand, BothWaysOfStartingGiveTheSameResults) {
    ScratchDir root;
    const std::string good = put_program(
        root, "good", "echo out $2\necho err $2 >&2\nexit 3\n", 0755);
    const std::string denied = put_program(root, "denied", "echo no\n", 0644);
    struct Case {
        std::vector<std::string> path;
        int error;
        std::string output;
        int exit_status;
    };
    const Case cases[] = {
        {{root / "missing", good}, 0, "out list\nerr list\n", 3},
        {{root / "missing"}, ENOENT, "", -1},
        {{denied}, EACCES, "", -1},
    };
    for (bool directly : {true, false}) {
        vbox_command_starts_directly = directly;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(directly ? "direct " : "posix_spawnp ") + c.path.back());
            PathOf path(c.path);
            std::string output = "left over";
            int exit_status = -1;
            bool timed_out = true;
            EXPECT_EQ(VBOX_COMMAND("list vms").execute(output, timed_out, &exit_status), c.error);
            if (c.error) continue;
            EXPECT_FALSE(timed_out);
            EXPECT_EQ(output, c.output);
            EXPECT_EQ(exit_status, c.exit_status);
        }
    }
    vbox_command_starts_directly = true;
}

// A wrapper killed outright while a command runs leaves no command behind: the command is
// ended with it. (Started through posix_spawnp, as on other systems, it would run on.)
TEST(VboxCommand, CommandEndsWithAWrapperKilledOutright) {
    FAKE_VBOXMANAGE fake;
    fake.hang(120);
    pid_t wrapper = fork();
    ASSERT_GE(wrapper, 0);
    if (wrapper == 0) {
        std::string output;
        VBOX_COMMAND("showvminfo x").execute(output);
        _exit(0);
    }
    int command = 0;
    for (int i = 0; i < 100 && !(command = fake.hung_pid(1)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(command, 0);
    ASSERT_FALSE(process_has_ended(command));
    kill(wrapper, SIGKILL);
    ASSERT_EQ(waitpid(wrapper, nullptr, 0), wrapper);
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = process_has_ended(command)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended);
    if (!ended) kill(command, SIGKILL);
}

struct LimitCase {
    const char* words;
    double seconds;
    bool query;
};

TEST(VboxCommand, TimeLimitsAreGenerousForLongOperationsAndShortForQueries) {
    const LimitCase cases[] = {
        {"startvm x --type headless", 300, false},
        {"controlvm x savestate", 900, false},
        {"snapshot x take nuvix_12", 1800, false},
        {"snapshot x delete u", 1800, false},
        {"snapshot x restorecurrent", 1800, false},
        {"snapshot x list", 20, true},
        {"showvminfo x --machinereadable", 20, true},
        {"showhdinfo /d.vdi", 20, true},
        {"list hostinfo", 20, true},
        {"--version", 20, true},
        {"debugvm x statistics", 20, true},
        {"controlvm x poweroff", 120, false},
        {"controlvm x pause", 120, false},
        {"createvm --name x", 120, false},
        {"unregistervm x", 120, false},
    };
    for (const auto& c : cases) {
        VBOX_COMMAND command(c.words);
        EXPECT_EQ(command.time_limit(), c.seconds) << c.words;
        EXPECT_EQ(command.is_query(), c.query) << c.words;
    }
}

// The wait of a command, watching the process through a process descriptor and without one.
class CommandWait : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        saved_limits = vbox_command_limits;
        vbox_command_uses_process_descriptor = GetParam();
    }
    void TearDown() override {
        vbox_command_limits = saved_limits;
        vbox_command_uses_process_descriptor = true;
    }

    FAKE_VBOXMANAGE fake;
    std::vector<VBOX_COMMAND_LIMIT> saved_limits;
};

INSTANTIATE_TEST_SUITE_P(Watch, CommandWait, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "ProcessDescriptor" : "Fallback";
                         });

TEST_P(CommandWait, CommandThatAnswersEndsWithItsWholeOutput) {
    fake.reply("", "VMState=\"running\"\n");
    std::string output;
    bool timed_out = true;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x --machinereadable").execute(output, timed_out), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(output, "VMState=\"running\"\n");
}

// More than a pipe holds: the command never waits for its output to be read.
TEST_P(CommandWait, AnswerLongerThanAPipeHoldsIsReadWhole) {
    std::string big;
    for (int i = 0; i < 300000; i++)
        big += static_cast<char>('a' + i % 26);
    fake.reply("", big);
    vbox_command_limits = {{"", "", 5, true}};
    std::string output;
    bool timed_out = true;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x --machinereadable").execute(output, timed_out), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(output, big);
}

TEST_P(CommandWait, CommandPastItsLimitIsKilledAndReapedKeepingWhatItPrinted) {
    fake.reply("", "half an answer\n");
    fake.hang(120);
    vbox_command_limits = {{"", "", 0.5, true}};
    std::string output;
    bool timed_out = false;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x").execute(output, timed_out), 0);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(output, "half an answer\n");
    const int pid = fake.hung_pid(1);
    ASSERT_GT(pid, 0);
    // Reaped, not left a zombie: the id names no process any more.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct InterruptCase {
    const char* words;
    bool cut_short;  // ended within the grace after the interrupt, long before its limit
};

TEST_P(CommandWait, InterruptCutsAHungQueryShortAndLetsOtherCommandsRunTheirTime) {
    const InterruptCase cases[] = {
        {"showvminfo x --machinereadable", true},
        {"controlvm x savestate", false},
    };
    fake.hang(120);
    for (const auto& c : cases) {
        in_child([&] {
            // Long enough that only the interrupt can end the query in time.
            vbox_command_limits = {{"showvminfo", "", 100, true},
                                   {"", "", VBOX_COMMAND::INTERRUPT_GRACE + 1, false}};
            std::thread raiser([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                VBOX_COMMAND::interrupt();
            });
            auto start = std::chrono::steady_clock::now();
            std::string output;
            bool timed_out = false;
            int err = VBOX_COMMAND(c.words).execute(output, timed_out);
            double took = seconds_since(start);
            raiser.join();
            if (err || !timed_out) return 1;
            const double grace_end = 0.2 + VBOX_COMMAND::INTERRUPT_GRACE;
            if (c.cut_short) return took < grace_end + 1.5 ? 0 : 2;
            return took >= VBOX_COMMAND::INTERRUPT_GRACE + 1 ? 0 : 3;
        });
    }
}

TEST_P(CommandWait, QueryStartedAfterTheInterruptHasOnlyTheGrace) {
    fake.hang(120);
    in_child([] {
        vbox_command_limits = {{"", "", 100, true}};
        VBOX_COMMAND::interrupt();
        auto start = std::chrono::steady_clock::now();
        std::string output;
        bool timed_out = false;
        VBOX_COMMAND("list runningvms").execute(output, timed_out);
        double took = seconds_since(start);
        return timed_out && took < VBOX_COMMAND::INTERRUPT_GRACE + 1.5 ? 0 : 1;
    });
}

}  // namespace
