// Diagnostics redirect the process's own streams, install signal handlers and end the
// process, so every test runs them in a forked child and looks at its files and exit status.
#include "diagnostics.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "error_numbers.h"
#include "filesys.h"
#include "scratch_dir.h"
#include "util.h"

namespace {

constexpr int FLAGS_551 = 551;  // what the wrapper and the runtime pass

// The result of the read is not checked, so a test that must tell a missing file from an empty one
// asks nuvix_file_exists as well.
std::string contents(const std::string& path) {
    std::string s;
    read_file_string(path.c_str(), s);
    return s;
}

// The length is tested first because the unsigned subtraction would wrap around for a text shorter
// than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

double size_of(const char* path) {
    // Starting at -1 keeps a failed lookup that leaves the variable alone from passing as an empty
    // file.
    double size = -1;
    file_size(path, size);
    return size;
}

// With a null new action, sigaction only reports the current one, so the check does not disturb
// what it looks at.
bool handler_is(int sig, void (*handler)(int)) {
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == handler;
}

// Googletest builds a new fixture object for each test, so every test starts with its own scratch
// directory. Children run one after another in the same test share that directory and find the
// files of the earlier ones, which the append tests need and the table-driven tests have to undo.
class DiagnosticsTest : public ::testing::Test {
  protected:
    ChildResult run(const std::function<int()>& body) { return run_in_child(dir.path(), body); }
    // exit_code() is -1 when a signal killed the child, so the raw wait status is printed too. The
    // failures text names the check that failed inside the child, which ends with 99 in that case.
    void expect_exit(const ChildResult& r, int code) {
        EXPECT_EQ(r.exit_code(), code) << "wait status " << r.status << "\n" << r.failures;
    }

    ScratchDir dir;
};

// ---- Redirection and archives.

TEST_F(DiagnosticsTest, Init551CreatesEmptyUnbufferedStderrLogAndLaterRunAppends) {
    auto first = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        CHILD_CHECK(size_of("stderr.txt") == 0);
        CHILD_CHECK(!nuvix_file_exists("stdout.txt"));
        fprintf(stderr, "first run\n");
        // Unbuffered: the line is in the file before anything is flushed.
        CHILD_CHECK(contents("stderr.txt") == "first run\n");
        return 0;
    });
    expect_exit(first, 0);
    // This body ends with _exit, which flushes no stdio buffers and skips the flush in
    // run_in_child. The line can reach the file only because the stream is unbuffered. The return
    // type is spelled out since the lambda has no return statement to deduce int from.
    auto second = run([]() -> int {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        fprintf(stderr, "second run\n");
        _exit(0);
    });
    expect_exit(second, 0);
    EXPECT_EQ(contents(dir / "stderr.txt"), "first run\nsecond run\n");
}

TEST_F(DiagnosticsTest, SecondInitIsRefusedAndChangesNothing) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT, "out", "err") ==
                    ERR_INVALID_PARAM);
        CHILD_CHECK(diagnostics_is_initialized());
        // The flags of the refused call must not be mixed into the ones already in force.
        CHILD_CHECK(diagnostics_is_flag_set(DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT) == 0);
        // The mask returns the low 16 flag bits that are set: the ones passed in, plus
        // DIAG_APPLICATION, which nuvix_init_diagnostics adds by itself.
        CHILD_CHECK(diagnostics_is_flag_set(0xffff) == (FLAGS_551 | DIAG_APPLICATION));
        CHILD_CHECK(!nuvix_file_exists("out.txt") && !nuvix_file_exists("err.txt"));
        // Finishing allows a new start; the streams stay where they were.
        CHILD_CHECK(nuvix_finish_diag() == 0);
        CHILD_CHECK(!diagnostics_is_initialized());
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDOUT, "out", "err") == 0);
        CHILD_CHECK(nuvix_file_exists("out.txt"));
        return 0;
    });
    expect_exit(r, 0);
}

TEST_F(DiagnosticsTest, AppendAndOverwriteOfOneStreamAreRefused) {
    for (int flags : {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE,
                      DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE}) {
        auto r = run([flags] {
            CHILD_CHECK(diagnostics_init(flags, "stdout", "stderr") == ERR_INVALID_PARAM);
            // A refused combination still counts as a start. That is why the next call is refused
            // as well, although flags of 0 are accepted in a fresh process.
            CHILD_CHECK(diagnostics_is_initialized());
            CHILD_CHECK(!nuvix_file_exists("stdout.txt") && !nuvix_file_exists("stderr.txt"));
            CHILD_CHECK(diagnostics_init(0, "stdout", "stderr") == ERR_INVALID_PARAM);
            return 0;
        });
        expect_exit(r, 0);
    }
}

// The old logs must be moved away before the new ones are opened, since opening for overwrite
// empties the file and would leave nothing to archive.
TEST_F(DiagnosticsTest, ArchivesKeepThePreviousLogsAndOverwriteStartsEmpty) {
    dir.write("stderr.txt", "old errors\n");
    dir.write("stdout.txt", "old output\n");
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT |
                                           DIAG_REDIRECT_STDERR_OVERWRITE |
                                           DIAG_REDIRECT_STDOUT_OVERWRITE) == 0);
        CHILD_CHECK(size_of("stderr.txt") == 0 && size_of("stdout.txt") == 0);
        // This output may still sit in the stdio buffer when the body returns. The flush in
        // run_in_child brings it to the file.
        printf("new output\n");
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(dir / "stderr.old"), "old errors\n");
    EXPECT_EQ(contents(dir / "stdout.old"), "old output\n");
    EXPECT_EQ(contents(dir / "stdout.txt"), "new output\n");
}

// On a first run there is nothing to archive. Setting up must go on and open the log, without
// leaving an empty archive behind.
TEST_F(DiagnosticsTest, MissingLogToArchiveIsNoError) {
    auto r = run([] {
        CHILD_CHECK(diagnostics_init(DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR, "stdoutgfx",
                                     "stderrgfx") == 0);
        CHILD_CHECK(nuvix_file_exists("stderrgfx.txt"));
        CHILD_CHECK(!nuvix_file_exists("stderrgfx.old"));
        return 0;
    });
    expect_exit(r, 0);
}

TEST_F(DiagnosticsTest, GraphicsLogsHaveTheirOwnNames) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_graphics_diagnostics(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT) ==
                    0);
        CHILD_CHECK(nuvix_file_exists("stderrgfx.txt") && nuvix_file_exists("stdoutgfx.txt"));
        CHILD_CHECK(!nuvix_file_exists("stderr.txt"));
        return 0;
    });
    expect_exit(r, 0);
}

TEST_F(DiagnosticsTest, PerUserLogsGoBelowHome) {
    std::string support = dir / "home/Library/Application Support";
    // Only the parents are made here. The NUVIX directory below them has to be created by the
    // set-up itself.
    std::filesystem::create_directories(support);
    auto r = run([&] {
        // The variable is changed in the child alone, so the test program keeps its own HOME.
        setenv("HOME", (dir / "home").c_str(), 1);
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_PER_USER_LOG_DIR | DIAG_REDIRECT_STDERR) == 0);
        fprintf(stderr, "per user\n");
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(support + "/NUVIX/stderr.txt"), "per user\n");
    EXPECT_FALSE(nuvix_file_exists((dir / "stderr.txt").c_str()));
}

TEST_F(DiagnosticsTest, LogThatCannotBeReopenedStopsTheSetUp) {
    // A directory where the log should be: the reopen fails even for root.
    mkdir((dir / "stdout.txt").c_str(), 0755);
    auto r = run([] {
        // A forked child inherits its parent's handlers, so the signal is first put into a known
        // state. Finding it unchanged afterwards shows that the failure came back before any
        // handler for it was installed.
        signal(SIGSEGV, SIG_DFL);
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_REDIRECT_STDOUT) == ERR_FOPEN);
        CHILD_CHECK(handler_is(SIGSEGV, SIG_DFL));
        return 0;
    });
    expect_exit(r, 0);
}

TEST_F(DiagnosticsTest, PerUserDirectoryWithoutItsParentsGivesErrFopen) {
    auto r = run([&] {
        // The home directory itself is missing, so creating one last directory level is not
        // enough. The error comes back as ERR_FOPEN, like that of a log that cannot be opened.
        setenv("HOME", (dir / "no_such_home").c_str(), 1);
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_PER_USER_LOG_DIR | DIAG_REDIRECT_STDOUT) ==
                    ERR_FOPEN);
        return 0;
    });
    expect_exit(r, 0);
}

// ---- Settings from the init-data file.

struct SettingsCase {
    const char* name;
    const char* init_data;  // null: no file
    // Decides whether `proxy` is filled at all: with the flag the text is host:port, without it
    // the text is empty even if a host and port were given.
    bool proxy_enabled;
    const char* proxy;
    const char* nuvix_dir;
    const char* symstore;
};

// Expected values worth tracing: 0x1F90 is 4096 + 3840 + 144 = 8080. Blanks around the directory
// are trimmed and &amp; is decoded. A missing host gives ":0", and a port too large for its type
// counts as 0. Two of the texts show the limits of the scan: it stops at the end tag, but does not
// insist on a start tag.
const SettingsCase settings_cases[] = {
    {"hex port",
     "<app_init_data>\n<use_http_proxy/>\n<http_server_name>proxy</http_server_name>\n"
     "<http_server_port>0x1F90</http_server_port>\n</app_init_data>\n",
     true, "proxy:8080", "", ""},
    {"directory and symbol store",
     "<app_init_data>\n<nuvix_dir> /var/lib/nuvix </nuvix_dir>\n"
     "<symstore>http://sym.example/a&amp;b</symstore>\n</app_init_data>\n",
     false, "", "/var/lib/nuvix", "http://sym.example/a&b"},
    {"host and port without the proxy flag",
     "<app_init_data>\n<http_server_name>proxy</http_server_name>\n"
     "<http_server_port>3128</http_server_port>\n</app_init_data>\n",
     false, "", "", ""},
    {"nothing after the end tag",
     "<app_init_data>\n<use_http_proxy/>\n</app_init_data>\n"
     "<http_server_name>late</http_server_name>\n<nuvix_dir>/late</nuvix_dir>\n",
     true, ":0", "", ""},
    {"port out of range is not kept",
     "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
     "<http_server_port>99999999999999999999999</http_server_port>\n",
     true, "p:0", "", ""},
    {"no init-data file", nullptr, false, "", "", ""},
};

TEST_F(DiagnosticsTest, SettingsAreReadFromTheInitDataFile) {
    for (const auto& c : settings_cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, and the last one needs the file to be absent, so the file
        // of the case before is removed first.
        std::remove((dir / "init_data.xml").c_str());
        if (c.init_data) dir.write("init_data.xml", c.init_data);
        // Each case needs a process of its own, because a second start in the same process is
        // refused.
        auto r = run([&c] {
            CHILD_CHECK(nuvix_init_diagnostics(0) == 0);
            CHILD_CHECK(diagnostics_is_proxy_enabled() == c.proxy_enabled);
            CHILD_CHECK(strcmp(diagnostics_get_proxy(), c.proxy) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_nuvix_dir(), c.nuvix_dir) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_symstore(), c.symstore) == 0);
            CHILD_CHECK(strcmp(diagnostics_get_nuvix_install_dir(), "") == 0);
            return 0;
        });
        expect_exit(r, 0);
    }
}

TEST_F(DiagnosticsTest, SettingsAreReadOnlyForApplications) {
    dir.write("init_data.xml", "<use_http_proxy/>\n<nuvix_dir>/x</nuvix_dir>\n");
    auto r = run([] {
        // Calling diagnostics_init directly leaves DIAG_APPLICATION out, so the init-data file is
        // not used although it is there.
        CHILD_CHECK(diagnostics_init(0, "stdout", "stderr") == 0);
        CHILD_CHECK(!diagnostics_is_proxy_enabled());
        CHILD_CHECK(diagnostics_get_nuvix_dir()[0] == 0);
        return 0;
    });
    expect_exit(r, 0);
}

TEST_F(DiagnosticsTest, SymbolStoreIsSetOnlyOnce) {
    dir.write("init_data.xml", "<symstore>from_init_data</symstore>\n");
    auto from_file = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(0) == 0);
        // The call reports success even though the value is not taken. A caller cannot learn from
        // the return code whether its store is in use.
        CHILD_CHECK(diagnostics_set_symstore("later") == 0);
        CHILD_CHECK(strcmp(diagnostics_get_symstore(), "from_init_data") == 0);
        return 0;
    });
    expect_exit(from_file, 0);

    std::remove((dir / "init_data.xml").c_str());
    auto set_twice = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(0) == 0);
        // 300 characters are cut to 255, which with the terminator makes 256 bytes. The cut value
        // then counts as set, so the later call does not replace it.
        std::string long_text(300, 's');
        CHILD_CHECK(diagnostics_set_symstore(long_text.c_str()) == 0);
        CHILD_CHECK(diagnostics_get_symstore() == std::string(255, 's'));
        CHILD_CHECK(diagnostics_set_symstore("second") == 0);
        CHILD_CHECK(diagnostics_get_symstore() == std::string(255, 's'));
        return 0;
    });
    expect_exit(set_twice, 0);
}

// ---- Trace lines and cycling.

TEST_F(DiagnosticsTest, TraceLineHasTimeStampAndTraceMark) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        nuvix_trace("value %d of %s", 42, "x");
        return 0;
    });
    expect_exit(r, 0);
    // The stamp has the layout of ctime, where a day below ten is padded with a blank, hence [
    // 123] before the second digit. regex_match covers the whole log, so anything besides this one
    // line fails the test.
    static const std::regex line(
        R"(\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
        R"([ 123]\d \d\d:\d\d:\d\d \d{4}\] TRACE: value 42 of x\n)");
    std::string log = contents(dir / "stderr.txt");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(DiagnosticsTest, TraceGoesWhereTheFlagsSay) {
    struct Case {
        int flags;
        bool in_stderr, in_stdout;
    } cases[] = {
        {DIAG_TRACE_TO_STDERR, true, false},
        {DIAG_TRACE_TO_STDOUT, false, true},
        {DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT, true, true},
        {0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto r = run([&c] {
            // The overwrite flags give each case empty logs, since the cases share a directory and
            // a trace left by an earlier one would be found again.
            CHILD_CHECK(diagnostics_init(c.flags | DIAG_REDIRECT_STDERR_OVERWRITE |
                                             DIAG_REDIRECT_STDOUT_OVERWRITE,
                                         "stdout", "stderr") == 0);
            nuvix_trace("traced");
            return 0;
        });
        expect_exit(r, 0);
        // Found and expected are compared as booleans, so a trace in the wrong stream fails just
        // as a missing one does.
        EXPECT_EQ(contents(dir / "stderr.txt").find("TRACE: traced\n") != std::string::npos,
                  c.in_stderr);
        EXPECT_EQ(contents(dir / "stdout.txt").find("TRACE: traced\n") != std::string::npos,
                  c.in_stdout);
    }
}

TEST_F(DiagnosticsTest, TraceMessageIsCutToItsBuffer) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        std::string long_message(5000, 'm');
        nuvix_trace("%s", long_message.c_str());
        return 0;
    });
    expect_exit(r, 0);
    // Of the 5000 characters 4095 remain, one less than 4096 for the terminator. The newline still
    // follows, so a cut message does not run into the next line.
    EXPECT_TRUE(
        ends_with(contents(dir / "stderr.txt"), "] TRACE: " + std::string(4095, 'm') + "\n"));
}

// Twelve trace lines of 105 bytes each.
void write_traces() {
    // A line is 26 bytes of bracketed time stamp, 8 of " TRACE: ", 70 digits and a newline, 105 in
    // all. Twelve lines make 1260 bytes, and the size limits in the tests below are chosen around
    // that total.
    for (int i = 0; i < 12; i++)
        nuvix_trace("%070d", i);
}

TEST_F(DiagnosticsTest, CyclingMovesTracedContentToTheArchive) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        // The first argument is the limit for standard output, the second the one for standard
        // error. The 1260 traced bytes exceed 1000.
        diagnostics_set_max_file_sizes(0, 1000);
        write_traces();
        CHILD_CHECK(size_of("stderr.txt") > 1000);
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        return 0;
    });
    expect_exit(r, 0);
    std::string old = contents(dir / "stderr.old");
    EXPECT_GT(old.size(), 1000u);
    size_t lines = 0;
    for (size_t at = old.find("] TRACE: "); at != std::string::npos;
         at = old.find("] TRACE: ", at + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, 12u);
    // The last number, 11, is padded to 70 digits, so 68 zeros come before it. Finding it at the
    // end shows that the archive was not cut short.
    EXPECT_TRUE(ends_with(old, "] TRACE: " + std::string(68, '0') + "11\n")) << old;
    EXPECT_EQ(contents(dir / "stderr.txt"), "");
}

TEST_F(DiagnosticsTest, LogWithinItsMaximumIsNotCycled) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        diagnostics_set_max_file_sizes(0, 2000);
        write_traces();
        // Adds 501 bytes to the 1260 traced ones. The total of 1761 is still below the limit of
        // 2000, so the log has to stay in place.
        fprintf(stderr, "%s\n", std::string(500, 'x').c_str());
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_FALSE(nuvix_file_exists((dir / "stderr.old").c_str()));
    EXPECT_GT(contents(dir / "stderr.txt").size(), 1500u);
}

TEST_F(DiagnosticsTest, PlainWritesCountTowardCycling) {
    // The program's own log lines are plain writes to standard error, not trace lines.
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        diagnostics_set_max_file_sizes(0, 1000);
        fprintf(stderr, "%s\n", std::string(1200, 'x').c_str());
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        fprintf(stderr, "after cycling\n");
        // The new log holds only 14 bytes by now. If the count did not restart after the first
        // cycle, this call would move the log again and replace the large archive with the short
        // line.
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(dir / "stderr.old"), std::string(1200, 'x') + "\n");
    EXPECT_EQ(contents(dir / "stderr.txt"), "after cycling\n");
}

TEST_F(DiagnosticsTest, LogThatCannotBeOpenedIsReportedOnTheProcesssOwnStderr) {
    // A directory where the log should be: opening it fails even for root.
    mkdir((dir / "stderr.txt").c_str(), 0755);
    auto r = run([&] {
        int own = open("own_stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 2 is pointed at a file so that the test can read what the process writes to
        // its own standard error. The spare descriptor is closed next, leaving 2 as the only one.
        CHILD_CHECK(own >= 0 && dup2(own, 2) == 2);
        close(own);
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == ERR_FOPEN);
        // The stream is still the process's own, not whatever file is opened next.
        int next = open("next_file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // open returns the lowest free descriptor. Had the failed set-up closed descriptor 2, this
        // file would have received that number and the next line written to stderr.
        CHILD_CHECK(next >= 0);
        fprintf(stderr, "still here\n");
        // No log was opened, so there is nothing to cycle, and that is not an error.
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(dir / "own_stderr"), "Can't open the log file '" + dir.path() +
                                                "/stderr.txt': Is a directory\nstill here\n");
    EXPECT_EQ(contents(dir / "next_file"), "");
}

TEST_F(DiagnosticsTest, SizeFoundWhenOpenedCountsTowardCycling) {
    // Both files are over the limit of 1000 before the child writes a byte, so a count that began
    // at zero on opening would not trigger the cycle.
    dir.write("stderr.txt", std::string(1500, 'e'));
    dir.write("stdout.txt", std::string(1500, 'o'));
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT) == 0);
        diagnostics_set_max_file_sizes(1000, 1000);
        // The line may still be in the stdio buffer when the cycle starts. It must be flushed
        // before the log is moved so that it ends up in the archive, behind the text written
        // earlier.
        printf("buffered output\n");
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        printf("after cycling\n");
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(dir / "stderr.old"), std::string(1500, 'e'));
    EXPECT_EQ(contents(dir / "stderr.txt"), "");
    EXPECT_EQ(contents(dir / "stdout.old"), std::string(1500, 'o') + "buffered output\n");
    EXPECT_EQ(contents(dir / "stdout.txt"), "after cycling\n");
}

TEST_F(DiagnosticsTest, OverwrittenLogsAreNotCycled) {
    auto r = run([] {
        CHILD_CHECK(diagnostics_init(DIAG_REDIRECT_STDERR_OVERWRITE | DIAG_TRACE_TO_STDERR,
                                     "stdout", "stderr") == 0);
        diagnostics_set_max_file_sizes(0, 100);
        write_traces();
        // 1260 bytes are far above the limit of 100, yet a log opened for overwrite is left alone.
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_FALSE(nuvix_file_exists((dir / "stderr.old").c_str()));
}

TEST_F(DiagnosticsTest, CyclingALogThatCannotBeReopenedGivesErrFopen) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT) == 0);
        diagnostics_set_max_file_sizes(100, 0);
        write_traces();
        // A directory takes over the log's name while the stream still holds the removed file. It
        // cannot be opened for writing, so the cycle has to report the failure.
        CHILD_CHECK(unlink("stdout.txt") == 0 && mkdir("stdout.txt", 0755) == 0);
        CHILD_CHECK(diagnostics_cycle_logs() == ERR_FOPEN);
        return 0;
    });
    expect_exit(r, 0);
}

// ---- Signals.

struct FatalSignalCase {
    int sig;
    const char* message;
    bool installed;  // by nuvix_install_signal_handlers; otherwise the test installs it
};

// The last two signals are not caught after the set-up, so the test installs the handler for them.
// SIGUSR1 has no text of its own, and its message is built from the signal number, which differs
// between platforms.
const FatalSignalCase fatal_signals[] = {
    {SIGILL, "SIGILL: illegal instruction\n", true},
    {SIGTRAP, "SIGTRAP: trace trap\n", true},
    {SIGABRT, "SIGABRT: abort called\n", true},
    {SIGBUS, "SIGBUS: bus error\n", true},
    {SIGFPE, "SIGFPE: floating point exception\n", true},
    {SIGSEGV, "SIGSEGV: segmentation violation\n", true},
    {SIGSYS, "SIGSYS: system call given invalid argument\n", true},
    {SIGINT, "SIGINT: interrupt program\n", false},
    {SIGUSR1, nullptr, false},  // "unknown signal N"
};

TEST_F(DiagnosticsTest, FatalSignalWritesMessageBacktraceAndEndsWith193) {
    for (const auto& c : fatal_signals) {
        SCOPED_TRACE(c.sig);
        // The log is opened for appending, so the one from the case before must go, or the check
        // of its beginning would see the wrong signal.
        std::remove((dir / "stderr.txt").c_str());
        auto r = run([&c] {
            CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
            CHILD_CHECK(handler_is(c.sig, c.installed ? nuvix_catch_signal : SIG_DFL));
            if (!c.installed) nuvix_set_signal_handler(c.sig, nuvix_catch_signal);
            fprintf(stderr, "before\n");
            raise(c.sig);
            // Must not appear in the log: it would mean that the handler returned instead of
            // ending the process.
            fprintf(stderr, "after\n");
            return 0;
        });
        expect_exit(r, DEFAULT_SIGNAL_EXIT_CODE);
        std::string message =
            c.message ? c.message : "unknown signal " + std::to_string(c.sig) + "\n";
        std::string log = contents(dir / "stderr.txt");
        EXPECT_EQ(log.rfind("before\n" + message, 0), 0u) << log;
        EXPECT_NE(log.find("built using NUVIX library version "), std::string::npos) << log;
        EXPECT_NE(log.find("Loaded images:\n"), std::string::npos) << log;
        EXPECT_TRUE(ends_with(log, "\nExiting...\n")) << log;
        EXPECT_EQ(log.find("after"), std::string::npos);
    }
}

TEST_F(DiagnosticsTest, RealSegmentationFaultIsCaught) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        // A page without access rights makes the store below fault in the hardware, unlike raise,
        // so the handler is also tried with a signal the kernel sends for a bad access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(page != MAP_FAILED);
        *static_cast<volatile int*>(page) = 1;
        return 0;
    });
    expect_exit(r, DEFAULT_SIGNAL_EXIT_CODE);
    std::string log = contents(dir / "stderr.txt");
    EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << log;
    EXPECT_TRUE(ends_with(log, "\nExiting...\n")) << log;
}

int recurse_without_end(int depth) {
    // The volatile array makes each call use at least 1 KiB of stack, and adding frame[0] after
    // the call keeps it from becoming a loop. With a stack of 8 MiB the end comes in fewer than
    // 8192 calls, long before depth could turn negative.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return recurse_without_end(depth + 1) + frame[0];
}

// An ordinary handler needs room on the very stack that has just run out. This can pass only if
// the set-up gave the main thread an alternate signal stack.
TEST_F(DiagnosticsTest, StackOverflowIsReportedToo) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        return recurse_without_end(0);
    });
    expect_exit(r, DEFAULT_SIGNAL_EXIT_CODE);
    std::string log = contents(dir / "stderr.txt");
    // The failure text is limited because the backtrace of a deep recursion can be very long.
    EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << log.substr(0, 2000);
    EXPECT_NE(log.find("Loaded images:\n"), std::string::npos);
    EXPECT_TRUE(ends_with(log, "\nExiting...\n"));
}

TEST_F(DiagnosticsTest, StackOverflowOnAnotherThreadIsReportedAfterThreadInit) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        std::thread worker([] {
            // An alternate signal stack belongs to one thread, so the one set up for the main
            // thread does not help here. Each thread that should report its own overflow has to
            // make this call first.
            diagnostics_thread_init();
            recurse_without_end(0);
        });
        worker.join();
        return 0;
    });
    expect_exit(r, DEFAULT_SIGNAL_EXIT_CODE);
    std::string log = contents(dir / "stderr.txt");
    // The two are the main thread, waiting in join, and the worker. The join does not return,
    // because the handler ends the whole process.
    EXPECT_NE(log.find("(2 threads in the process):\n"), std::string::npos) << log.substr(0, 2000);
    EXPECT_TRUE(ends_with(log, "\nExiting...\n"));
}

TEST_F(DiagnosticsTest, SignalExitCodeCanBeChanged) {
    // abort does not return and the lambda has no return statement, so its type must be given for
    // it to convert to a function returning int.
    auto r = run([]() -> int {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        set_signal_exit_code(77);
        abort();
    });
    expect_exit(r, 77);
    EXPECT_EQ(contents(dir / "stderr.txt").rfind("SIGABRT: abort called\n", 0), 0u);
}

TEST_F(DiagnosticsTest, SigpipeAndSighupAreReportedAndSurvived) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        CHILD_CHECK(nuvix_set_signal_handler(SIGHUP, nuvix_catch_signal) == 0);
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        // With the only reading end closed, a write on the other end raises SIGPIPE.
        close(fds[0]);
        // A real write on a pipe without a reader: the signal, then the write's own error.
        CHILD_CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE);
        raise(SIGHUP);
        fprintf(stderr, "still running\n");
        return 0;
    });
    expect_exit(r, 0);
    // The whole log is compared, so a backtrace or an "Exiting..." line for these two signals
    // would fail the test.
    EXPECT_EQ(contents(dir / "stderr.txt"),
              "SIGPIPE: write on a pipe with no reader\nSIGHUP: terminal line hangup\n"
              "still running\n");
}

TEST_F(DiagnosticsTest, IgnoredSignalStaysIgnored) {
    auto r = run([] {
        // Ignoring has to be set before the start, as a parent process may have done. The set-up,
        // an explicit request and a thread's set-up must then all leave it alone.
        signal(SIGPIPE, SIG_IGN);
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        CHILD_CHECK(handler_is(SIGPIPE, SIG_IGN));
        // Success is returned although nothing was installed, so a return of 0 does not prove that
        // the handler is in place.
        CHILD_CHECK(nuvix_set_signal_handler(SIGPIPE, nuvix_catch_signal) == 0);
        CHILD_CHECK(diagnostics_thread_init() == 0);
        CHILD_CHECK(handler_is(SIGPIPE, SIG_IGN));
        raise(SIGPIPE);
        // Forcing installs it all the same.
        CHILD_CHECK(nuvix_set_signal_handler_force(SIGPIPE, nuvix_catch_signal) == 0);
        CHILD_CHECK(handler_is(SIGPIPE, nuvix_catch_signal));
        return 0;
    });
    expect_exit(r, 0);
    EXPECT_EQ(contents(dir / "stderr.txt"), "");
}

TEST_F(DiagnosticsTest, ThreadInitInstallsTheHandlersAgain) {
    auto r = run([] {
        CHILD_CHECK(nuvix_init_diagnostics(FLAGS_551) == 0);
        // Puts two signals back to their defaults, as other code in the process might. Handlers
        // are shared by all threads, so restoring them from one thread restores them for the whole
        // process.
        signal(SIGSEGV, SIG_DFL);
        signal(SIGBUS, SIG_DFL);
        CHILD_CHECK(diagnostics_thread_init() == 0);
        CHILD_CHECK(handler_is(SIGSEGV, nuvix_catch_signal));
        CHILD_CHECK(handler_is(SIGBUS, nuvix_catch_signal));
        return 0;
    });
    expect_exit(r, 0);
}

}  // namespace
