#include "vbox_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_vboxmanage.h"
#include "floppyio.h"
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
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(fake.program(), output), 0);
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
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(fake.program(), output), 0);
        EXPECT_EQ(output, "to stdout\nto stderr\n");
        held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }
    for (int fd : held) close(fd);
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(fake.program(), output), 0);
    EXPECT_EQ(output, "to stdout\nto stderr\n");
}

// Commands follow one another, long answers and empty ones: every answer is its own, whole.
TEST(VboxCommand, EachAnswerIsItsOwnAsCommandsFollowOneAnother) {
    FAKE_VBOXMANAGE fake;
    std::string big(100000, 'x');
    for (int i = 1; i <= 8; i++) {
        std::string answer = big + std::to_string(i) + "\n";
        fake.reply(std::to_string(i), i % 3 == 0 ? "" : answer);
        std::string output = "left over";
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(fake.program(), output), 0);
        EXPECT_EQ(output.size(), i % 3 == 0 ? 0u : answer.size()) << i;
        EXPECT_TRUE(output == (i % 3 == 0 ? "" : answer)) << i;
    }
}

// An answer past the bound keeps its first OUTPUT_LIMIT bytes; the rest is read (the tool
// is not left blocked on a full pipe) and counted.
TEST(VboxCommand, OutputPastTheBoundIsCutAndTheRestCounted) {
    FAKE_VBOXMANAGE fake;
    std::string big;
    for (size_t i = 0; i < 3 * VBOX_COMMAND::OUTPUT_LIMIT + 5; i++)
        big += static_cast<char>('a' + i % 26);
    fake.reply("", big);
    std::string output;
    VBOX_COMMAND_END end;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(fake.program(), output, end), 0);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(output.size(), VBOX_COMMAND::OUTPUT_LIMIT);
    EXPECT_TRUE(output == big.substr(0, VBOX_COMMAND::OUTPUT_LIMIT));
    EXPECT_EQ(end.dropped, big.size() - VBOX_COMMAND::OUTPUT_LIMIT);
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

// A VBoxManage script in `dir` of `root`, running `body` with the system's own PATH; the
// script's path.
std::string put_program(const ScratchDir& root, const std::string& dir, const std::string& body,
                        mode_t mode = 0755) {
    mkdir((root / dir).c_str(), 0755);
    std::string p = root.write(dir + "/VBoxManage", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    chmod(p.c_str(), mode);
    return p;
}

// The program is looked up once, as the shell looks it up: a place where it is missing or
// may not be run is passed over, a relative place is taken from the working directory; when
// none can run it, the reason comes back and no path.
TEST(VboxCommand, ProgramIsFoundAlongPathAsTheShellFindsIt) {
    ScratchDir root;
    const std::string missing = root / "missing";
    const std::string denied = root / "denied";
    const std::string good = root / "good";
    put_program(root, "denied", "echo no\n", 0644);
    put_program(root, "good", "echo ran from $0\n");
    put_program(root, "also", "echo the second\n");
    mkdir((root / "dir").c_str(), 0755);
    mkdir((root / "dir/VBoxManage").c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    struct Case {
        std::vector<std::string> path;
        int error;
        std::string found;
    };
    const Case cases[] = {
        {{missing, denied, good, root / "also"}, 0, good + "/VBoxManage"},
        {{root / "dir", good}, 0, good + "/VBoxManage"},
        {{missing, "good"}, 0, good + "/VBoxManage"},
        {{missing}, ENOENT, ""},
        {{missing, denied}, EACCES, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.back());
        PathOf path(c.path);
        std::string found = "left over";
        EXPECT_EQ(VBOX_COMMAND::find_program(found), c.error);
        EXPECT_EQ(found, c.found);
        if (c.error) continue;
        std::string output;
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(found, output), 0);
        EXPECT_EQ(output, "ran from " + found + "\n");
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// A program that cannot be run: the reason, and nothing ran.
TEST(VboxCommand, ProgramThatCannotRunReportsTheReasonAndRunsNothing) {
    ScratchDir root;
    const std::string denied = put_program(root, "denied", "echo no\n", 0644);
    struct Case {
        std::string program;
        int error;
    };
    const Case cases[] = {{root / "missing/VBoxManage", ENOENT}, {denied, EACCES}, {"", ENOENT}};
    for (const auto& c : cases) {
        std::string output = "left over";
        EXPECT_EQ(VBOX_COMMAND("list vms").execute(c.program, output), c.error) << c.program;
        EXPECT_EQ(output, "");
    }
}

// Runs `body` in a child process (an interrupt, a signal's disposition last for the rest of
// the process) and expects it to exit with 0.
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

TEST(VboxCommand, ExitStatusIsTheToolsOwnOrTheSignalThatEndedIt) {
    ScratchDir root;
    struct Case {
        const char* body;
        int exit_status;
    };
    const Case cases[] = {
        {"echo fine\n", 0},
        {"echo out\necho err >&2\nexit 3\n", 3},
        {"kill -TERM $$\n", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        const std::string program = put_program(root, "bin", c.body);
        std::string output;
        VBOX_COMMAND_END end;
        end.exit_status = -1;
        ASSERT_EQ(VBOX_COMMAND("list vms").execute(program, output, end), 0);
        EXPECT_EQ(end.exit_status, c.exit_status) << c.body;
        EXPECT_FALSE(end.timed_out);
    }
}

// With SIGCHLD ignored (as a parent may hand it down), the kernel would reap every command
// itself and every exit status would read 0; and the tool starts with SIGCHLD at its default.
TEST(VboxCommand, SigchldInheritedAsIgnoredStillGivesTheExitStatus) {
    ScratchDir root;
    const std::string program = put_program(
        root, "bin", "grep -q '^SigIgn:.*[13579bdf].....$' /proc/self/status && exit 4\nexit 3\n");
    in_child([&] {
        signal(SIGCHLD, SIG_IGN);
        for (int round = 0; round < 2; round++) {
            std::string output;
            VBOX_COMMAND_END end;
            if (VBOX_COMMAND("list vms").execute(program, output, end) != 0) return 1;
            if (end.exit_status != 3) return 2;
        }
        return 0;
    });
}

// The command starts with the caller's signal mask and with the caller's ignored signals
// still ignored. (The program is head, not a script: a shell sets up its own signals.)
TEST(VboxCommand, CommandStartsWithTheCallersMaskAndIgnoredSignals) {
    in_child([] {
        signal(SIGUSR2, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // "VBoxManage -q -n 64 /proc/self/status": head -q prints the file's lines.
        std::string output;
        if (VBOX_COMMAND("-n 64 /proc/self/status").execute("/usr/bin/head", output) != 0) {
            return 1;
        }
        auto field = [&](const char* name) {
            size_t at = output.find(name);
            return at == std::string::npos
                       ? ~0ULL
                       : std::stoull(output.substr(at + strlen(name)), nullptr, 16);
        };
        // The standard signals only: the C library's start ignores its own internal ones.
        const unsigned long long standard = (1ULL << 31) - 1;
        if ((field("SigIgn:\t") & standard) != 1ULL << (SIGUSR2 - 1)) return 3;
        if (field("SigBlk:\t") != 1ULL << (SIGWINCH - 1)) return 4;
        return 0;
    });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A process the command leaves behind, still holding its output, neither holds up the wait
// nor writes into the next command's answer, whether it writes while the next command runs
// or writes without pause from the start.
TEST(VboxCommand, ProcessLeftBehindNeitherDelaysTheWaitNorReachesTheNextAnswer) {
    ScratchDir root;
    struct Case {
        const char* left_behind;
        bool first_answer_exact;  // the left-behind process did not write before the end
    };
    const Case cases[] = {
        {"(sleep 0.3; echo late; sleep 2) &", true},
        {"yes late &\nsleep 0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left_behind);
        const std::string program =
            put_program(root, "bin",
                        std::string("if [ \"$2\" = first ]; then ") + c.left_behind +
                            "\nfi\n"
                            "if [ \"$2\" = second ]; then sleep 0.8; fi\n"
                            "echo answer $2\n");
        auto start = std::chrono::steady_clock::now();
        std::string output;
        ASSERT_EQ(VBOX_COMMAND("first").execute(program, output), 0);
        EXPECT_LT(seconds_since(start), 1.5);
        if (c.first_answer_exact) {
            EXPECT_EQ(output, "answer first\n");
        }
        ASSERT_EQ(VBOX_COMMAND("second").execute(program, output), 0);
        EXPECT_EQ(output, "answer second\n");
    }
}

// A child that clears O_APPEND on its output (or seeks it) touches only its own pipe: every
// later answer is whole.
TEST(VboxCommand, ChildClearingAppendOnItsOutputSpoilsNoLaterAnswer) {
    ScratchDir root;
    const std::string program =
        put_program(root, "bin",
                    "if [ \"$2\" = first ]; then exec perl -MFcntl -e "
                    "'fcntl(STDOUT, F_SETFL, 0); print \"first answer\\n\"'; fi\n"
                    "if [ \"$2\" = second ]; then head -c 300000 /dev/zero | tr '\\0' x; fi\n"
                    "echo answer $2\n");
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("first").execute(program, output), 0);
    EXPECT_EQ(output, "first answer\n");
    for (const std::string word : {"second", "third", "fourth"}) {
        ASSERT_EQ(VBOX_COMMAND(word).execute(program, output), 0);
        std::string want = word == "second" ? std::string(300000, 'x') : "";
        want += "answer " + word + "\n";
        EXPECT_TRUE(output == want)
            << word << ": " << output.size() << " bytes, " << output.substr(0, 40);
    }
}

// The command holds standard input, output and error and nothing else: not the floppy
// image's file, not a descriptor opened without close-on-exec.
TEST(VboxCommand, CommandSeesOnlyTheStandardStreamsWhileTheFloppyChannelIsOpen) {
    ScratchDir root;
    const std::string program =
        put_program(root, "bin",
                    "exec perl -MPOSIX -e 'for my $fd (0..1023) { my $d = POSIX::dup($fd); "
                    "if (defined $d) { print \"$fd \"; POSIX::close($d); } }'\n");
    FloppyIONS::FloppyIO floppy(root / "floppy.img", 0);
    ASSERT_TRUE(floppy.ready());
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    std::string output;
    EXPECT_EQ(VBOX_COMMAND("list vms").execute(program, output), 0);
    EXPECT_EQ(output, "0 1 2 ");
    close(inheritable);
}

// Each command leads a process group of its own, which what it leaves behind stays in: one
// signal to the group ends them all.
TEST(VboxCommand, CommandLeadsAProcessGroupThatHoldsWhatItLeavesBehind) {
    ScratchDir root;
    const std::string program = put_program(
        root, "bin", "sleep 60 &\necho $$ $!\nexec perl -e 'print getpgrp(), \"\\n\"'\n");
    std::string output;
    ASSERT_EQ(VBOX_COMMAND("list vms").execute(program, output), 0);
    int command = 0, left = 0, group = 0;
    std::istringstream(output) >> command >> left >> group;
    ASSERT_GT(command, 0);
    ASSERT_GT(left, 0);
    EXPECT_EQ(group, command);
    EXPECT_NE(group, getpgrp());
    ASSERT_FALSE(process_has_ended(left));
    ASSERT_EQ(kill(-group, SIGKILL), 0);
    bool ended = false;
    for (int i = 0; i < 200 && !(ended = process_has_ended(left)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
}

// Two threads running commands at once each get their own answers and exit statuses.
TEST(VboxCommand, TwoThreadsRunningCommandsEachGetTheirOwnAnswers) {
    ScratchDir root;
    const std::string program =
        put_program(root, "bin", "echo start $2\nsleep 0.02\necho end $2\nexit $3\n");
    std::atomic<int> wrong{0};
    auto run = [&](const std::string& word, const std::string& status) {
        for (int i = 0; i < 10; i++) {
            std::string output;
            VBOX_COMMAND_END end;
            VBOX_COMMAND command(word);
            command.value(status);
            if (command.execute(program, output, end) != 0 ||
                output != "start " + word + "\nend " + word + "\n" ||
                end.exit_status != std::stoi(status)) {
                wrong++;
            }
        }
    };
    std::thread one(run, "one", "1"), two(run, "two", "2");
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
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
    VBOX_COMMAND_END end;
    end.timed_out = true;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x --machinereadable").execute(fake.program(), output, end),
              0);
    EXPECT_FALSE(end.timed_out);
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
    VBOX_COMMAND_END end;
    end.timed_out = true;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x --machinereadable").execute(fake.program(), output, end),
              0);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(output, big);
}

TEST_P(CommandWait, CommandPastItsLimitIsKilledAndReapedKeepingWhatItPrinted) {
    fake.reply("", "half an answer\n");
    fake.hang(120);
    vbox_command_limits = {{"", "", 0.5, true}};
    std::string output;
    VBOX_COMMAND_END end;
    ASSERT_EQ(VBOX_COMMAND("showvminfo x").execute(fake.program(), output, end), 0);
    EXPECT_TRUE(end.timed_out);
    EXPECT_EQ(output, "half an answer\n");
    const int pid = fake.hung_pid(1);
    ASSERT_GT(pid, 0);
    // Reaped, not left a zombie: the id names no process any more.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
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
            VBOX_COMMAND_END end;
            int err = VBOX_COMMAND(c.words).execute(fake.program(), output, end);
            double took = seconds_since(start);
            raiser.join();
            if (err || !end.timed_out) return 1;
            const double grace_end = 0.2 + VBOX_COMMAND::INTERRUPT_GRACE;
            if (c.cut_short) return took < grace_end + 1.5 ? 0 : 2;
            return took >= VBOX_COMMAND::INTERRUPT_GRACE + 1 ? 0 : 3;
        });
    }
}

TEST_P(CommandWait, QueryStartedAfterTheInterruptHasOnlyTheGrace) {
    fake.hang(120);
    in_child([this] {
        vbox_command_limits = {{"", "", 100, true}};
        VBOX_COMMAND::interrupt();
        auto start = std::chrono::steady_clock::now();
        std::string output;
        VBOX_COMMAND_END end;
        VBOX_COMMAND("list runningvms").execute(fake.program(), output, end);
        double took = seconds_since(start);
        return end.timed_out && took < VBOX_COMMAND::INTERRUPT_GRACE + 1.5 ? 0 : 1;
    });
}

}  // namespace
