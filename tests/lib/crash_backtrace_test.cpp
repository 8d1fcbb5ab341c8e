// The crash report writes to the process's standard error, so each test runs it in a forked
// child whose descriptor 2 is a file, and reads that file.
#include "crash_backtrace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nuvix_version.h"
#include "scratch_dir.h"
#include "util.h"

namespace {

// getline strips the newline and adds no empty element for a final one, so tests can compare whole
// lines and treat the last index as the last line printed.
std::vector<std::string> lines_of(const std::string& path) {
    std::string text;
    read_file_string(path.c_str(), text);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// readlink does not end the path with a null, so the string is built from the returned length. A
// failed call gives an empty string.
std::string own_executable() {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

// Must run in the child before the report is printed. The name is relative to the child's working
// directory, the same place the parent reads through dir.
int stderr_to_report_file() {
    int fd = open("report.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return -1;
    close(fd);
    return 0;
}

// Returns lines.size() when the line is absent, so callers first assert that the result is below
// the size.
size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == line) return i;
    }
    return lines.size();
}

class CrashBacktraceTest : public ::testing::Test {
  protected:
    ScratchDir dir;
};

TEST_F(CrashBacktraceTest, ReportDescribesTheProcessItsStackAndItsImages) {
    auto r = run_in_child(dir.path(), [] {
        CHILD_CHECK(stderr_to_report_file() == 0);
        // The temporary stream is closed at the end of this statement, so the id is in the file
        // before the report starts.
        std::ofstream("pid.txt") << getpid();
        nuvix_backtrace_init();
        nuvix_print_backtrace();
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.failures;

    auto lines = lines_of(dir / "report.txt");
    // Guards the fixed indexes 0 to 4 used below.
    ASSERT_GT(lines.size(), 6u);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(lines[0], own_executable());
    EXPECT_EQ(lines[1], std::string("built using NUVIX library version ") + NUVIX_VERSION_STRING);
    EXPECT_EQ(lines[2], std::string("Machine type: ") + u.machine);
    // rfind with position 0 tests for a prefix only, so whatever follows the release on this line
    // is left open.
    EXPECT_EQ(lines[3].rfind(std::string("OS version: ") + u.sysname + " " + u.release, 0), 0u);
    // A single-threaded child: its one thread has the process's id.
    std::string pid;
    read_file_string((dir / "pid.txt").c_str(), pid);
    EXPECT_EQ(lines[4], "Backtrace of thread " + pid + " (1 thread in the process):");

    size_t images = index_of(lines, "Loaded images:");
    ASSERT_LT(images, lines.size());
    // Frames between the thread line and the images: at least the printer, the test, main.
    EXPECT_GE(images - 5, 3u);
    for (size_t i = 5; i < images; i++)
        EXPECT_NE(lines[i].find("[0x"), std::string::npos);
    bool exe_listed = false, libc_listed = false;
    for (size_t i = images + 1; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
        if (lines[i].find(own_executable()) != std::string::npos) exe_listed = true;
        if (lines[i].find("/libc.so") != std::string::npos) libc_listed = true;
    }
    EXPECT_TRUE(exe_listed);
    EXPECT_TRUE(libc_listed);
}

TEST_F(CrashBacktraceTest, ReportNamesTheCallingThreadAndCountsThreads) {
    auto r = run_in_child(dir.path(), [] {
        CHILD_CHECK(stderr_to_report_file() == 0);
        // The pipe holds the second thread in read while the report is printed, which makes the
        // count of two threads certain.
        int release[2];
        CHILD_CHECK(pipe(release) == 0);
        std::thread waiting([&] {
            char c;
            if (read(release[0], &c, 1) < 0) {
            }
        });
        nuvix_print_backtrace();
        // Closing the only write end makes the blocked read return 0. This has to come before
        // join, which would otherwise wait forever.
        close(release[1]);
        waiting.join();
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.failures;
    auto lines = lines_of(dir / "report.txt");
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[4].rfind("Backtrace of thread ", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find(" (2 threads in the process):"), std::string::npos) << lines[4];
}

// Gives the report function the signature that signal() expects.
void report_from_handler(int) {
    nuvix_print_backtrace();
}

TEST_F(CrashBacktraceTest, ReportFromASignalHandlerIsComplete) {
    auto r = run_in_child(dir.path(), [] {
        CHILD_CHECK(stderr_to_report_file() == 0);
        nuvix_backtrace_init();
        signal(SIGUSR1, report_from_handler);
        // raise returns only after the handler has run in this thread, so the report is finished
        // before the child returns.
        raise(SIGUSR1);
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.failures;
    auto lines = lines_of(dir / "report.txt");
    size_t images = index_of(lines, "Loaded images:");
    ASSERT_LT(images, lines.size());
    EXPECT_GT(lines.size(), images + 1);
    // The handler's frame, the signal trampoline and the interrupted code are all there.
    EXPECT_GE(images - 5, 3u);
}

// LONG_MIN is the hard case: its magnitude does not fit in a long, so simply negating it would
// overflow.
TEST(SignalSafeWriteTest, IntegersInDecimal) {
    const struct {
        long value;
        std::string text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-42, "-42"},
        {1234567890, "1234567890"},
        {LONG_MAX, std::to_string(LONG_MAX)},
        {LONG_MIN, std::to_string(LONG_MIN)},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        signal_safe_write_int(fds[1], c.value);
        // With the write end closed, the read below ends even if nothing was written, instead of
        // blocking.
        close(fds[1]);
        char buf[64] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.text);
    }
}

}  // namespace
