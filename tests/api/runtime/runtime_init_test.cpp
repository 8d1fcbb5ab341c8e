// Initialisation: standalone detection, shared memory, the checkpoint countdown's start,
// the slot lock, the log prefix and the version marker.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "../../lib/sysv_segment.h"
#include "nuvix_api.h"
#include "runtime_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts the application with a list of steps, waits for it to end and judges it by its exit code,
// the app_report it wrote and the runtime's log. The client's side of the hand-over, an init data
// file and a shared-memory file or segment, is prepared before the start, because the choice
// between attached and standalone is made during initialisation. A standalone run has to end as
// normally as an attached one, so the tests tell the two apart by the report and the log. The last
// tests need no slot: they call runtime functions in the test process or search the executable's
// bytes.
TEST_F(RuntimeTest, WithoutInitDataRunsStandaloneWithDefaultCountdown) {
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "init",
                      "report", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("init 0"));
    // The space after 300 ends the number, so a countdown of 3000 would not match.
    EXPECT_THAT(report, HasSubstr("standalone=1 countdown=300 "));
    EXPECT_THAT(client.log(),
                HasSubstr(" Can't open init data file - running in standalone mode\n"));
}

// Here the init data is readable and only the attach fails, with -1. The log message differs from
// the one for a missing init data file, so the two reasons for running standalone stay
// distinguishable.
TEST_F(RuntimeTest, MissingMappedFileRunsStandaloneAfterSharedMemoryMessage) {
    client.write_init_data();
    int status = run({"main_process=1", "init", "report", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("standalone=1"));
    EXPECT_THAT(client.log(),
                HasSubstr(" Can't set up shared mem: -1. Will run in standalone mode.\n"));
}

TEST_F(RuntimeTest, MappedFileShorterThanTheChannelsIsNotAttached) {
    client.write_init_data();
    // The file exists and can be opened; only its length of 100 bytes is wrong. Mapped anyway,
    // channel accesses on pages wholly past the file's end would raise SIGBUS.
    client.slot().write(MMAPPED_FILE_NAME, std::string(100, '\0'));
    int status = run({"main_process=1", "init", "report", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("standalone=1"));
    EXPECT_THAT(client.log(), HasSubstr("Can't set up shared mem: -1."));
}

// The channels are mapped only from the client's own file: a link (to a host file the
// channels would be written into) or a FIFO (whose open would hold the start) is refused.
TEST_F(RuntimeTest, MappedFileThatIsALinkOrFifoIsNotAttached) {
    // The decoy has exactly the size the channels need, so its length cannot be the reason for the
    // refusal.
    const std::string host_file(sizeof(SHARED_CHANNELS), 'k');
    for (const char* planted : {"link", "fifo"}) {
        SCOPED_TRACE(planted);
        client.write_init_data();
        const std::string decoy = client.slot().write("decoy", host_file);
        const std::string mapped = client.slot() / MMAPPED_FILE_NAME;
        // Clears the link left by the first round, since symlink and mkfifo both fail with EEXIST
        // on a name that is taken. In the first round there may be nothing to remove, so the
        // result is not checked.
        unlink(mapped.c_str());
        if (std::string(planted) == "link") {
            ASSERT_EQ(symlink(decoy.c_str(), mapped.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(mapped.c_str(), 0600), 0);
        }
        int status = run({"main_process=1", "init", "report", "finish:0"});
        EXPECT_EQ(SlotClient::exit_code(status), 0);
        EXPECT_THAT(client.read("app_report"), HasSubstr("standalone=1"));
        // A channel write that followed the link would replace some of the 'k' bytes.
        EXPECT_EQ(client.read("decoy"), host_file);
    }
}

// A System V segment the init data names is taken only when it holds the eight channels; a
// shorter one would have channel writes land past its end. Its bytes stay as they were.
TEST_F(RuntimeTest, SystemVSegmentShorterThanTheChannelsIsNotAttached) {
    // The sizes surround the limit: far too short, one byte short, and exactly long enough. The
    // last one also proves that the key in the init data leads to the segment, so the two refusals
    // are not just a failed lookup.
    for (size_t size : {size_t{100}, sizeof(SHARED_CHANNELS) - 1, sizeof(SHARED_CHANNELS)}) {
        SCOPED_TRACE(size);
        SYSV_SEGMENT segment(1, size, 'k');
        // GTEST_SKIP returns from the whole test, so one unavailable segment also skips the sizes
        // that remain.
        if (!segment.unavailable.empty()) GTEST_SKIP() << segment.unavailable;
        ASSERT_TRUE(segment.ready()) << strerror(errno);
        // The key is known only once the segment exists, so the file is written afresh for each
        // size, with nothing but the key in it.
        client.slot().write("init_data.xml", "<app_init_data>\n<shm_key>" +
                                                 std::to_string(segment.key) +
                                                 "</shm_key>\n</app_init_data>\n");
        int status = run({"main_process=1", "init", "report", "finish:0"});
        const bool whole = size == sizeof(SHARED_CHANNELS);
        EXPECT_EQ(SlotClient::exit_code(status), 0);
        EXPECT_THAT(client.read("app_report"), HasSubstr(whole ? "standalone=0" : "standalone=1"));
        if (!whole) {
            EXPECT_THAT(client.log(), HasSubstr("Can't set up shared mem: -1."));
            // Only a refused segment must keep its filling; an attached one is open to channel
            // writes.
            EXPECT_EQ(segment.content(), std::string(size, 'k'));
        }
    }
}

// An init data file that is there but cannot be read, and whether the client's shared
// memory is there beside it.
struct UnreadableInitDataCase {
    // Becomes the suffix of the test's name through the lambda below, so it must be unique and
    // made of letters and digits.
    const char* name;
    const char* text;  // the file's content; null for a directory in its place
    bool shared_memory;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const UnreadableInitDataCase& c, std::ostream* os) { *os << c.name; }

// RuntimeTest is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class UnreadableInitDataTest : public RuntimeTest,
                               public ::testing::WithParamInterface<UnreadableInitDataCase> {};

// Without the client's shared memory an unreadable init data file is a run by hand; beside
// it, a broken hand-over from the client: the task asks to be restarted instead of running
// deaf to the client's requests and losing what it sends.
TEST_P(UnreadableInitDataTest, IsStandaloneOnlyWithoutTheClientsSharedMemory) {
    const UnreadableInitDataCase& c = GetParam();
    if (c.text) {
        client.slot().write("init_data.xml", c.text);
    } else {
        // A directory has the right name and exists, but reading it as a file fails, which makes
        // it unreadable rather than missing.
        ASSERT_EQ(mkdir((client.slot() / "init_data.xml").c_str(), 0755), 0);
    }
    if (c.shared_memory) client.create_shared_memory();
    int status = run({"main_process=1", "init", "report", "finish:0"});
    // Both outcomes exit with 0, a finished standalone run and a request for a restart alike, so
    // only the files checked below tell them apart.
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    if (!c.shared_memory) {
        EXPECT_THAT(client.read("app_report"), HasSubstr("standalone=1 countdown=300 "));
        EXPECT_THAT(client.log(),
                    HasSubstr(" Can't parse init data file - running in standalone mode\n"));
        return;
    }
    // No report means the process ended inside init, before its next step; no finish file means
    // the client will not take the task for completed.
    EXPECT_FALSE(client.exists("app_report"));
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    EXPECT_EQ(client.read("nuvix_temporary_exit"),
              "600\nThe client's init data could not be read.\n");
    EXPECT_THAT(client.log(), HasSubstr(" Can't read init data file although the client's "
                                        "shared memory is there - asking for a restart\n"));
}

// CutOff begins like real init data and stops inside an element, so a parser content with what it
// got so far would accept half a hand-over.
INSTANTIATE_TEST_SUITE_P(
    Runtime, UnreadableInitDataTest,
    ::testing::Values(UnreadableInitDataCase{"NotXmlWithoutSharedMemory", "not xml\n", false},
                      UnreadableInitDataCase{"NotXml", "not xml\n", true},
                      UnreadableInitDataCase{"CutOff", "<app_init_data>\n<slot>3", true},
                      UnreadableInitDataCase{"Directory", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, InitDataAndMappedFileAttach) {
    ASSERT_TRUE(client.prepare_attached());
    // The application watches for heartbeats, so they run before it starts.
    client.start_heartbeats();
    int status = run({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "init",
                      "report", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("standalone=0"));
    // These words occur in the messages for a missing file, an unparsable file and a failed
    // attach, so one check excludes all three.
    EXPECT_THAT(client.log(), Not(HasSubstr("standalone mode")));
}

struct CountdownCase {
    // Kept as text so that fractions such as 90.9 reach the runtime's own parser.
    const char* checkpoint_period;  // element text, or null for none
    int app_minimum;                // set before initialisation; 0 for none
    int countdown;
};

// A null period is replaced by a word, because streaming a null char pointer is undefined.
void PrintTo(const CountdownCase& c, std::ostream* os) {
    *os << "period " << (c.checkpoint_period ? c.checkpoint_period : "none") << ", minimum "
        << c.app_minimum;
}

class CheckpointCountdownStart : public RuntimeTest,
                                 public ::testing::WithParamInterface<CountdownCase> {};

// The period is cut to whole seconds, the larger of it and the application's minimum is taken, and
// a result of 0 becomes 300. So 90.9 with minimum 30 gives 90, while 0.5 with no minimum is cut to
// 0 and gives 300.
TEST_P(CheckpointCountdownStart, IsLargerOfUserPeriodAndAppMinimumOr300) {
    const CountdownCase& c = GetParam();
    ASSERT_TRUE(client.prepare_attached(c.checkpoint_period
                                            ? std::string("<checkpoint_period>") +
                                                  c.checkpoint_period + "</checkpoint_period>\n"
                                            : ""));
    client.start_heartbeats();
    std::vector<std::string> args = {"main_process=1", "watch_heartbeat=1"};
    // Steps run in the order given, so the minimum has to stand before init to count for the first
    // countdown.
    if (c.app_minimum) args.push_back("min_cp:" + std::to_string(c.app_minimum));
    for (const char* step : {"init", "report", "finish:0"})
        args.push_back(step);
    EXPECT_EQ(SlotClient::exit_code(run(args)), 0);
    EXPECT_THAT(client.read("app_report"),
                HasSubstr("countdown=" + std::to_string(c.countdown) + " "));
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckpointCountdownStart,
                         ::testing::Values(CountdownCase{"60", 120, 120},
                                           CountdownCase{"60", 0, 60}, CountdownCase{"0", 0, 300},
                                           CountdownCase{"0.5", 0, 300},
                                           CountdownCase{"90.9", 30, 90},
                                           // An init-data file without the element reads 0.
                                           CountdownCase{nullptr, 0, 300}));

TEST_F(RuntimeTest, DefaultInitialisationTakesAndReleasesTheSlotLock) {
    ASSERT_TRUE(client.prepare_attached());
    client.start_heartbeats();
    // No flags are passed, so the lock comes from the defaults of init_default. The sleep keeps
    // the process alive long enough for its lock file to be seen.
    int pid = client.start({"init_default", "report", "sleep:0.5", "finish:0"});
    ASSERT_TRUE(client.wait_report("state", 10));
    EXPECT_TRUE(client.exists("nuvix_lockfile"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
    EXPECT_THAT(client.read("app_report"), HasSubstr("init 0"));
}

TEST_F(RuntimeTest, WorkerWithoutMainProcessTakesNoLock) {
    ASSERT_TRUE(client.prepare_attached());
    int pid = client.start({"init", "report", "sleep:0.5", "exit:0"});
    ASSERT_TRUE(client.wait_report("state", 10));
    // Looked at while the worker is still running; after its exit, a lock taken and released would
    // look the same as none.
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
}

TEST_F(RuntimeTest, InitDataCanBeReadAgainWithoutReattaching) {
    ASSERT_TRUE(client.prepare_attached("<checkpoint_period>60</checkpoint_period>\n"));
    int pid = client.start({"init", "report", "sleep:0.5", "reread", "report", "finish:0"});
    ASSERT_TRUE(client.wait_report("state", 10));
    // The file disappears during the application's half-second sleep, so the first read succeeded
    // and the second fails with -108. The application goes on after that error and still finishes
    // with 0.
    std::remove((client.slot() / "init_data.xml").c_str());
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("reread -108"));
    // Standalone is decided once, at initialisation.
    EXPECT_THAT(report, Not(HasSubstr("standalone=1")));
}

// The function runs in the test process, so the expected id is the test's own. regex_match must
// cover the whole prefix, which rules out trailing text.
TEST(MsgPrefix, IsTimeAndProcessId) {
    char buf[256];
    const std::string prefix = nuvix_msg_prefix(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(
        prefix, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(" +
                           std::to_string(getpid()) + "\\):")))
        << prefix;
}

TEST(MsgPrefix, ShortBufferIsTruncatedAndTerminated) {
    char buf[10];
    // Filling the buffer first means a missing terminator cannot be hidden by a zero byte that
    // happened to be there.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nuvix_msg_prefix(buf, sizeof buf), buf);
    // Ten bytes hold nine characters and the terminator: four for the year, a dash, two for the
    // month, a dash and the first digit of the day.
    EXPECT_EQ(strlen(buf), 9u);
    EXPECT_TRUE(std::regex_match(buf, std::regex("[0-9]{4}-[0-9]{2}-[0-9]"))) << buf;
}

TEST(WorkerThreadCpuTime, CountsTheProcessesWork) {
    const double before = nuvix_worker_thread_cpu_time();
    // Burn a measured amount of process CPU (one thread here), not of wall time, which a
    // loaded machine stretches.
    volatile double x = 0;
    const std::clock_t start = std::clock();
    // Burns 0.2 s of CPU time; the check asks for more than 0.1 s, which leaves room for
    // differences between the two clocks.
    while (std::clock() - start < CLOCKS_PER_SEC / 5)
        x = x + 1;
    const double after = nuvix_worker_thread_cpu_time();
    EXPECT_GT(after - before, 0.1);
}

// Searches the raw bytes of the built program, because a marker string that nothing refers to
// could be dropped when it is built.
TEST(ApiVersion, MarkerIsKeptInTheExecutable) {
    std::ifstream in(RUNTIME_APP, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("API_VERSION_7.7.0"), std::string::npos);
}

}  // namespace
