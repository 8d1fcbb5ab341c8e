/*
 * Runs driver_startup against the recording fakes and checks the step it returns, the endings it
 * asks for, the events it causes and what it leaves in the context, the machine object, the slot
 * directory and the log. A test arranges its input first (job file, checkpoint, media, client data
 * or fake results) and then calls start(), which builds the argument vector and runs the start-up.
 * Assertions on the log come after the last start(), because the first call to log() ends the
 * stderr capture. The shared event timeline tells how far a start got, and so pins the order of
 * the checks. The value-parameterised fixtures derive from the same base, so each row runs with
 * its own fakes and its own setup.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_start_fakes.h"
#include "error_numbers.h"
#include "filesys.h"
#include "md5.h"
#include "vboxcheckpoint.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The machine's name is a digest of this text and its description is the text itself, so the
// naming tests compare against this constant.
constexpr const char* RESULT_NAME = "wu_1700000000_42_0";

// A start that would succeed but for one thing: SetUp leaves an accepted VirtualBox version, a
// project directory and non-empty media, yet no job file. A test writes the job itself, and
// leaving it out is how the missing-file case is made.
class StartupTest : public DriverTest {
protected:
    // The base SetUp has to run first, since the project directory and the media are created under
    // the slot it prepares.
    void SetUp() override {
        DriverTest::SetUp();
        // A version the version gate accepts; without it the tests that are not about versions
        // would depend on how the gate treats an unset one.
        vm.virtualbox_version = "7.0.10";
        snprintf(runtime.client_init_data.result_name, sizeof runtime.client_init_data.result_name,
                 "%s", RESULT_NAME);
        project_dir = slot / "project";
        mkdir(project_dir.c_str(), 0755);
        set_project_dir(project_dir);
        // vbox_runtime is a global that outlives the fixture, so its value is kept here and put
        // back in TearDown. The replacement below captures `this` and would point at a destroyed
        // fixture if it stayed in place for the next test.
        saved_runtime = vbox_runtime;
        vbox_runtime.init_data = [this] { return &runtime.client_init_data; };
        // The media a machine can be built from, as the client places them.
        for (const char* medium : {"vm_image.vdi", "vm_cache.vdi", "vm_isocontext.iso"}) {
            // The content only has to be non-empty: the media check ends the task for an empty
            // disk image.
            slot.write(medium, "log guest\n");
        }
    }
    void TearDown() override {
        // Restored before the base tears down, while the fixture that the installed function
        // refers to still exists.
        vbox_runtime = saved_runtime;
        DriverTest::TearDown();
    }

    // Sets only the text the client reports and creates no directory, so a test can also name a
    // project directory that does not exist. A path longer than the field is cut short.
    void set_project_dir(const std::string& dir) {
        snprintf(runtime.client_init_data.project_dir, sizeof runtime.client_init_data.project_dir,
                 "%s", dir.c_str());
    }
    // A job of `body`, with a memory size unless the body gives one.
    void write_job(const std::string& body) {
        // The test is for the bare words anywhere in the body, so a body that gives its own size
        // does not get a second element. The added element takes a line ahead of the body, which
        // is why tests that check line numbers in parser messages write the job file directly.
        std::string memory = body.find("memory_size_mb") == std::string::npos
                                 ? "<memory_size_mb>256</memory_size_mb>\n"
                                 : "";
        slot.write(JOB_FILENAME, "<vbox_job>\n" + memory + body + "\n</vbox_job>\n");
    }
    // Runs the start-up as main would, with the program name put in front. The arguments are taken
    // by value because the vector holds writable pointers into these strings.
    DRIVER_STEP start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "kelpmoor");
        std::vector<char*> argv;
        // The pointers are taken only after the insert above, which moves the strings and would
        // leave earlier pointers stale.
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null pointer is not counted in argc: start({"--nthreads"}) passes argc 2 and
        // three pointers.
        argv.push_back(nullptr);
        return driver_startup(ctx, static_cast<int>(args.size()), argv.data());
    }
    // Compares whole event texts, so an event recorded with arguments must be given with them, as
    // in "poll(true)".
    bool happened(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::string project_dir;
    // Copy of the global runtime hooks as they were before SetUp replaced them.
    VBOX_RUNTIME saved_runtime;
};

TEST_F(StartupTest, FirstRunIsReadyForTheMachineStart) {
    write_job("<minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
              "<enable_shared_directory/>\n"
              "<heartbeat_filename>heartbeat</heartbeat_filename>\n"
              "<minimum_heartbeat_interval>1200</minimum_heartbeat_interval>");
    vm.virtualbox_version_display = "VirtualBox VboxManage Interface (Version: 7.0.10)";

    EXPECT_EQ(start(), DRIVER_STEP::go_on);

    EXPECT_THAT(runtime.endings, IsEmpty());
    // ElementsAre matches the complete timeline, so this also shows that a successful start
    // creates no machine, sleeps nowhere and reports nothing to the client.
    EXPECT_THAT(events, ElementsAre("init", "parse_init_data_file", "get_init_data",
                                    "initialize", "is_system_ready"));
    EXPECT_STREQ(init_data.result_name, RESULT_NAME);
    EXPECT_TRUE(vm.headless);
    EXPECT_THAT(log(), HasSubstr("kelpmoor (7.7.26184): starting\n"));
    EXPECT_THAT(log(), HasSubstr("Detected: VirtualBox VboxManage Interface (Version: 7.0.10)\n"));
    EXPECT_THAT(log(), HasSubstr("Detected: Minimum checkpoint interval (600.000000 seconds)\n"));
    EXPECT_THAT(log(), HasSubstr("Detected: Heartbeat check (file: 'heartbeat' every "
                                 "1200.000000 seconds)\n"));
    // No --trickle was given and no app_info.xml exists in the project directory, so neither of
    // these two notes may appear.
    EXPECT_THAT(log(), Not(HasSubstr("Feature: Enabling trickle-ups")));
    EXPECT_THAT(log(), Not(HasSubstr("Anonymous Platform")));
    EXPECT_TRUE(is_dir("shared"));
}

// Shared directories are prepared only when the job asks for them.
TEST_F(StartupTest, NoSharedDirectoryUnlessTheJobAsks) {
    write_job("<minimum_checkpoint_interval>600</minimum_checkpoint_interval>");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_FALSE(nuvix_file_exists("shared"));
}

// --- The failure table ---

// Without its start the runtime may not hold the slot lock (another instance runs there):
// nothing of VirtualBox is asked, no ending call writes a file, and main returns the error.
TEST_F(StartupTest, RuntimeThatDidNotStartEndsTheTaskBeforeAnythingElse) {
    // There is no job file here either, yet the result is the runtime error and not a parser
    // error, because nothing after init is tried.
    runtime.init_result = ERR_FCNTL;
    EXPECT_EQ(start(), DRIVER_STEP::runtime_not_started);
    EXPECT_EQ(ctx.runtime_error, ERR_FCNTL);
    // The single event proves that not even the client's init data was read.
    EXPECT_THAT(events, ElementsAre("init"));
    EXPECT_THAT(runtime.endings, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("ERROR: The client runtime could not start (-154); the task "
                                 "ends without touching VirtualBox.\n"));
    // The usual greeting is held back too, so the error line is not preceded by a claim that the
    // task is starting.
    EXPECT_THAT(log(), Not(HasSubstr("starting")));
}

TEST_F(StartupTest, NoVirtualBoxMeansATemporaryExit) {
    write_job("");
    // The fake's temporary_exit returns, unlike a real exit, so driver_startup itself has to stop
    // and return `ended`.
    vm.initialize_result = ERR_FOPEN;
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0],
                TemporaryExit(86400, "Detection of VM Hypervisor failed.", false));
    // The hypervisor logs are dumped before the exit, because a real temporary exit does not come
    // back. The missing is_system_ready shows that a failed initialize skips the readiness
    // question.
    EXPECT_THAT(events, ElementsAre("init", "parse_init_data_file", "get_init_data",
                                    "initialize", "dump_hypervisor_logs(true)",
                                    "temporary_exit(86400)"));
    EXPECT_THAT(log(), HasSubstr("Could not detect VM Hypervisor. Rescheduling execution for a "
                                 "later date.\n"));
}

TEST_F(StartupTest, SandboxWithVisibleWindowIsRefused) {
    write_job("");
    // Either setting alone is accepted, as the next test shows; only the pair is refused.
    runtime.client_init_data.using_sandbox = true;
    runtime.client_init_data.vbox_window = true;
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0],
                TemporaryExit(86400, "Incompatible configuration detected.", false));
    EXPECT_THAT(log(), HasSubstr("Detected: Sandbox Configuration Enabled\n"));
    EXPECT_THAT(log(), HasSubstr("Invalid configuration detected.\n"));
    EXPECT_THAT(log(), HasSubstr("NOTE: NUVIX cannot be installed as a service and run "
                                 "VirtualBox in headfull mode at the same time.\n"));
    // The refusal is decided from the client's data, before the hypervisor is asked whether it is
    // ready.
    EXPECT_FALSE(happened("is_system_ready"));
}

TEST_F(StartupTest, SandboxAloneOrWindowAloneIsAccepted) {
    write_job("");
    runtime.client_init_data.using_sandbox = true;
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_TRUE(vm.headless);

    // The second start reuses the same context and fakes. Endings add up over both starts, so the
    // IsEmpty check at the end covers both, and the log is read only once, after the second.
    runtime.client_init_data.using_sandbox = false;
    runtime.client_init_data.vbox_window = true;
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_FALSE(vm.headless);
    EXPECT_THAT(log(), HasSubstr("Detected: Headless Mode Disabled\n"));
    EXPECT_THAT(runtime.endings, IsEmpty());
}

TEST_F(StartupTest, StandaloneShowsTheWindow) {
    write_job("");
    // The client data asks for no window here; being standalone is enough to turn headless mode
    // off.
    runtime.standalone = true;
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_FALSE(vm.headless);
}

// One row for the version gate: the version the controller reports and whether the start must
// refuse it.
struct VERSION_CASE {
    const char* version;
    bool refused;
};

// Lets GoogleTest print the version for a row rather than the bytes of the struct.
void PrintTo(const VERSION_CASE& c, std::ostream* os) { *os << c.version; }

class VersionGateTest : public StartupTest, public ::testing::WithParamInterface<VERSION_CASE> {};

TEST_P(VersionGateTest, RefusesVersionsHoldingABadReleaseAnywhere) {
    write_job("");
    // The text is matched for a bad release within it, not compared as a number: "4.2.60" is
    // refused because it contains "4.2.6", while "4.2.16" contains no listed release and passes. A
    // version of "Unknown" passes the gate as well.
    vm.virtualbox_version = GetParam().version;
    DRIVER_STEP step = start();
    if (GetParam().refused) {
        EXPECT_EQ(step, DRIVER_STEP::ended);
        ASSERT_EQ(runtime.endings.size(), 1u);
        // The notice flag is true here and false for the other temporary exits tested in this
        // file, since the user can act on this one by upgrading.
        EXPECT_THAT(runtime.endings[0],
                    TemporaryExit(86400,
                                  "Incompatible version of VirtualBox detected; please upgrade.",
                                  true));
        EXPECT_THAT(log(), HasSubstr("Incompatible version of VirtualBox detected. Please "
                                     "upgrade to a later version.\n"));
        EXPECT_FALSE(happened("is_system_ready"));
    } else {
        EXPECT_EQ(step, DRIVER_STEP::go_on);
        EXPECT_THAT(runtime.endings, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Startup, VersionGateTest,
                         ::testing::Values(VERSION_CASE{"4.2.6", true},
                                           VERSION_CASE{"4.2.60", true},
                                           VERSION_CASE{"4.2.18", true},
                                           VERSION_CASE{"4.3.0", true},
                                           VERSION_CASE{"4.2.16", false},
                                           VERSION_CASE{"4.3.2", false},
                                           VERSION_CASE{"Unknown", false}));

TEST_F(StartupTest, UnusableVirtualBoxGivesItsReason) {
    write_job("");
    vm.system_ready = false;
    // The reason given to the client is the controller's own message, passed on unchanged, while
    // the log gets the general line checked below.
    vm.not_ready_message = "Please upgrade VirtualBox kernel modules.";
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0],
                TemporaryExit(86400, "Please upgrade VirtualBox kernel modules.", false));
    EXPECT_THAT(log(), HasSubstr("Could not communicate with VM Hypervisor. Rescheduling "
                                 "execution for a later date.\n"));
}

TEST_F(StartupTest, MissingJobFileFinishesWithTheParserError) {
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    // This is a finish rather than a temporary exit: trying the same job file again later would
    // give the same result.
    EXPECT_THAT(runtime.endings[0], Finished(ERR_FOPEN));
    EXPECT_THAT(log(), HasSubstr("ERROR: Cannot parse job file: -108\n"));
}

TEST_F(StartupTest, MalformedJobFileFinishesWithTheParserError) {
    // The closing </vbox_job> is left out, which makes this a parse failure (-112) and not the
    // open failure (-108) of the test above.
    slot.write(JOB_FILENAME, "<vbox_job>\n<os_name>Linux26</os_name>\n");
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    ASSERT_EQ(runtime.endings.size(), 1u);
    EXPECT_THAT(runtime.endings[0], Finished(ERR_XML_PARSE));
    EXPECT_THAT(log(), HasSubstr("ERROR: Cannot parse job file: -112\n"));
}

// A job that reads but cannot work ends the task as an unreadable one does, before
// VirtualBox is touched, with the check's lines in the log.
TEST_F(StartupTest, JobThatCannotWorkFinishesBeforeTheMachineStart) {
    slot.write(JOB_FILENAME, "<vbox_job>\n<os_name>Linux26</os_name>\n"
                             "<enable_netwrok/>\n</vbox_job>\n");
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    EXPECT_THAT(runtime.endings, ElementsAre(Finished(ERR_XML_PARSE)));
    // Before VirtualBox is asked anything.
    EXPECT_THAT(events, ElementsAre("init", "parse_init_data_file", "get_init_data",
                                    "finish(-112)"));
    EXPECT_THAT(log(), HasSubstr(
        "vbox_job.xml:3: warning: unknown element <enable_netwrok> (did you mean "
        "<enable_network>?); it is ignored\n"));
    EXPECT_THAT(log(), HasSubstr(
        "vbox_job.xml: error: no <memory_size_mb>: the machine's memory size (in MB) must be "
        "given\n"));
    EXPECT_THAT(log(), HasSubstr("ERROR: Job file cannot work: -112\n"));
    // The job is checked before directories are prepared, so a refused task leaves none behind.
    EXPECT_FALSE(nuvix_file_exists("shared"));
}

// Options that contradict each other fail --check, but a task already out with such a job
// file runs as its options say, with the problems in its log as warnings.
TEST_F(StartupTest, ContradictingOptionsAreWarningsAndTheTaskRuns) {
    slot.write(JOB_FILENAME, "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n"
                             "<heartbeat_filename>hb</heartbeat_filename>\n"
                             "<pf_guest_port>80</pf_guest_port>\n</vbox_job>\n");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(runtime.endings, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("vbox_job.xml:3: warning: <heartbeat_filename> needs "
                                 "<enable_shared_directory/>"));
    EXPECT_THAT(log(), HasSubstr("vbox_job.xml:4: warning: <pf_guest_port> needs "
                                 "<enable_network/>"));
    EXPECT_THAT(log(), Not(HasSubstr("Job file cannot work")));
    // The heartbeat option does not switch the shared directory on by itself; the warning is its
    // only effect on it.
    EXPECT_FALSE(nuvix_file_exists("shared"));
}

// Job files written on Windows start with a byte-order mark.
TEST_F(StartupTest, JobFileWithAByteOrderMarkIsRead) {
    // The mark, the XML declaration and the CRLF line ends all have to be passed over for the
    // memory size of 300 to be read.
    slot.write(JOB_FILENAME, "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<vbox_job>\r\n<memory_size_mb>300</memory_size_mb>\r\n"
                             "</vbox_job>\r\n");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(runtime.endings, IsEmpty());
    EXPECT_EQ(vm.memory_size_mb, 300);
}

TEST_F(StartupTest, MemoryFromTheCommandLineMakesTheJobRunnable) {
    // The job alone would be refused for having no memory size. It runs because the command line's
    // value is applied before the job is checked.
    slot.write(JOB_FILENAME, "<vbox_job>\n</vbox_job>\n");
    EXPECT_EQ(start({"--memory_size_mb", "512"}), DRIVER_STEP::go_on);
    EXPECT_EQ(vm.memory_size_mb, 512);
}

TEST_F(StartupTest, UsedUpJobDurationReturnsWithoutEnding) {
    write_job("<job_duration>3600</job_duration>");
    VBOX_CHECKPOINT earlier;
    // Stores an elapsed time of 3601 seconds and a CPU time of 3000 seconds in the checkpoint that
    // start() then reads. 3601 is above the limit of 3600, so the duration is used up.
    earlier.update(3601, 3000);
    // This step is told apart from `ended` because no ending has been asked of the runtime yet;
    // what follows is left to the caller.
    EXPECT_EQ(start(), DRIVER_STEP::job_duration_used_up);
    EXPECT_THAT(runtime.endings, IsEmpty());
    EXPECT_EQ(ctx.elapsed_time, 3601);
    EXPECT_THAT(log(), HasSubstr("The job duration (3600.000000 seconds) was already used up "
                                 "(elapsed time: 3601.000000 seconds): the task ends without "
                                 "starting the VM.\n"));
}

TEST_F(StartupTest, JobDurationNotYetReachedGoesOn) {
    write_job("<job_duration>3600</job_duration>");
    VBOX_CHECKPOINT earlier;
    // Exactly 3600 of 3600 seconds still goes on: the limit has to be passed, not just reached.
    earlier.update(3600, 3000);
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
}

// A temporary exit whose request file cannot be written leaves the start going on.
TEST_F(StartupTest, FailedTemporaryExitGoesOnWithTheNextStep) {
    write_job("");
    vm.system_ready = false;
    // Makes the fake report that the exit did not take place, so the start cannot count on the
    // process being gone and carries on.
    runtime.temporary_exit_result = ERR_FOPEN;
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_EQ(runtime.endings.size(), 1u);
    // The name is set in a later step than the readiness check, so its 22 characters show that the
    // start really went on past the failed exit.
    EXPECT_EQ(vm.vm_master_name.size(), 22u);
}

// --- Checkpoint state ---

TEST_F(StartupTest, CheckpointStateIsTakenOver) {
    write_job("<pf_host_port>9999</pf_host_port>");
    VBOX_CHECKPOINT earlier;
    // The ports are set before update(), the call that writes the checkpoint; set afterwards they
    // would not be in it.
    earlier.webapi_port = 8080;
    earlier.remote_desktop_port = 3390;
    earlier.update(1234, 56);

    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    // The port of the earlier run wins over the 9999 in the job file.
    EXPECT_EQ(vm.pf_host_port, 8080);
    EXPECT_EQ(vm.rd_host_port, 3390);
    EXPECT_EQ(ctx.elapsed_time, 1234);
    EXPECT_EQ(ctx.current_cpu_time, 56);
}

// A checkpoint file whose values no task can have, and what the log says of it.
struct IMPOSSIBLE_CHECKPOINT_CASE {
    const char* name;
    const char* elements;
    // The middle of the warning, naming the offending value as the log prints it.
    const char* phrase;
};

// Each row spoils a single value. 99999 lies above the highest port number, 65535, and 1e300 is
// finite but far beyond CHECKPOINT_MAX_SECONDS.
const IMPOSSIBLE_CHECKPOINT_CASE IMPOSSIBLE_CHECKPOINTS[] = {
    {"HugeElapsedTime", "<elapsed_time>1e300</elapsed_time>", "an elapsed time of 1e+300 seconds"},
    {"NegativeElapsedTime", "<elapsed_time>-1e300</elapsed_time>",
     "an elapsed time of -1e+300 seconds"},
    {"ElapsedTimeNotANumber", "<elapsed_time>nan</elapsed_time>",
     "an elapsed time of nan seconds"},
    {"NegativeCpuTime", "<cpu_time>-5</cpu_time>", "a CPU time of -5 seconds"},
    {"WebPortAboveTheLast", "<webapi_port>99999</webapi_port>",
     "a web application port of 99999"},
    {"NegativeRemoteDesktopPort", "<remote_desktop_port>-1</remote_desktop_port>",
     "a remote desktop port of -1"},
};

void PrintTo(const IMPOSSIBLE_CHECKPOINT_CASE& c, std::ostream* os) { *os << c.name; }

class ImpossibleCheckpointTest : public StartupTest,
                                 public ::testing::WithParamInterface<IMPOSSIBLE_CHECKPOINT_CASE> {
};

TEST_P(ImpossibleCheckpointTest, IsLoggedAndTreatedAsNoCheckpoint) {
    // With a job duration, a huge elapsed time would otherwise end the task with 197.
    write_job("<job_duration>3600</job_duration>");
    // The row's element comes after four good values, so for a repeated element the later one has
    // to count: an elapsed time of 100 followed by 1e300 is read as 1e300.
    slot.write(CHECKPOINT_FILENAME, std::string("<vbox_checkpoint>\n"
                                                "<elapsed_time>100</elapsed_time>\n"
                                                "<cpu_time>50</cpu_time>\n"
                                                "<webapi_port>8080</webapi_port>\n"
                                                "<remote_desktop_port>3390</remote_desktop_port>\n") +
                                        GetParam().elements + "\n</vbox_checkpoint>\n");

    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(log(), HasSubstr(std::string("WARNING: The checkpoint file holds ") +
                                 GetParam().phrase +
                                 "; the task starts as if there were no checkpoint.\n"));
    // One bad value discards the whole checkpoint. In the row with web port 99999 the good elapsed
    // time of 100, CPU time of 50 and desktop port of 3390 are dropped as well.
    EXPECT_EQ(ctx.elapsed_time, 0);
    EXPECT_EQ(ctx.current_cpu_time, 0);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_EQ(vm.rd_host_port, 0);
}

// GoogleTest accepts only letters, digits and underscores in generated test names, so the `name`
// fields must have no spaces and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Startup, ImpossibleCheckpointTest,
                         ::testing::ValuesIn(IMPOSSIBLE_CHECKPOINTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, CheckpointAtTheLimitsIsTakenOver) {
    // No job duration is given, because the largest elapsed time would otherwise count as having
    // used it up.
    write_job("");
    VBOX_CHECKPOINT earlier;
    earlier.webapi_port = 65535;
    earlier.remote_desktop_port = 1;
    // The limits themselves are allowed: the largest elapsed time, a CPU time of 0, and ports 1
    // and 65535.
    earlier.update(CHECKPOINT_MAX_SECONDS, 0);

    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(log(), Not(HasSubstr("WARNING: The checkpoint file")));
    EXPECT_EQ(ctx.elapsed_time, CHECKPOINT_MAX_SECONDS);
    EXPECT_EQ(vm.pf_host_port, 65535);
    EXPECT_EQ(vm.rd_host_port, 1);
}

TEST_F(StartupTest, FirstRunLetsTheControllerChooseThePort) {
    write_job("<pf_host_port>9999</pf_host_port>");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    // The job's 9999 is not taken over as the host port. Zero means no port is fixed yet, so the
    // controller picks one.
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_EQ(ctx.elapsed_time, 0);
}

// --- Command line ---

TEST_F(StartupTest, CommandLineOptionsAnywhereOnTheLine) {
    write_job("");
    // The media check looks for the image that --vmimage selects, so the start needs this file to
    // go on.
    slot.write("vm_image_2.vdi", "log guest\n");
    // A word that is no option is warned about and skipped, and the options after it still take
    // effect. --register_only takes no value, so "--nthreads" after it is read as an option of its
    // own.
    EXPECT_EQ(start({"--vmimage", "2", "unrelated", "--trickle", "3600", "--register_only",
                     "--nthreads", "4", "--memory_size_mb", "700", "--state_query_interval", "15"}),
              DRIVER_STEP::go_on);
    EXPECT_EQ(ctx.trickle_period, 3600);
    EXPECT_EQ(ctx.state_query_interval, 15);
    EXPECT_TRUE(vm.register_only);
    EXPECT_EQ(vm.vm_cpu_count, "4");
    EXPECT_EQ(vm.memory_size_mb, 700);
    EXPECT_EQ(vm.image_filename, "vm_image_2.vdi");
    EXPECT_THAT(log(), HasSubstr("Feature: Enabling trickle-ups (Interval: 3600.000000)\n"));
    EXPECT_THAT(log(), HasSubstr("WARNING: Command line argument 'unrelated' is not an option "
                                 "of kelpmoor; it is ignored.\n"));
}

TEST_F(StartupTest, NonNumericTrickleReadsAsZero) {
    write_job("");
    EXPECT_EQ(start({"--trickle", "often"}), DRIVER_STEP::go_on);
    // Text that is not a number gives 0, which means no trickle-ups. A bad --memory_size_mb is
    // treated more strictly and ends the task.
    EXPECT_EQ(ctx.trickle_period, 0);
    EXPECT_THAT(log(), Not(HasSubstr("Feature: Enabling trickle-ups")));
}

TEST_F(StartupTest, OptionWithoutValueAtTheEndIsIgnoredWithOneWarning) {
    write_job("");
    EXPECT_EQ(start({"--nthreads"}), DRIVER_STEP::go_on);
    EXPECT_EQ(ctx.nthreads, 0);
    EXPECT_EQ(vm.vm_cpu_count, "1");
    std::string text = log();
    const std::string warning = "WARNING: Command line option '--nthreads' has no value";
    size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Searches on from the end of the first match, so a second warning about the same option would
    // be found.
    EXPECT_EQ(text.find("has no value", first + warning.size()), std::string::npos);
}

// The app version's command line is the same for every task: a memory size that is no
// positive number ends the task at once, before VirtualBox is asked anything.
class BadMemoryOptionTest : public StartupTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(BadMemoryOptionTest, EndsTheTaskNamingTheValue) {
    write_job("");
    // "512MB" is refused although it starts with a number, so the whole text has to be numeric.
    // "inf" and "nan" are refused although number parsers commonly accept them.
    EXPECT_EQ(start({"--memory_size_mb", GetParam()}), DRIVER_STEP::ended);
    EXPECT_THAT(runtime.endings, ElementsAre(Finished(ERR_INVALID_PARAM)));
    // The job file written above is valid, and the task still ends before `initialize`.
    EXPECT_THAT(events, ElementsAre("init", "parse_init_data_file", "get_init_data",
                                    "finish(-178)"));
    EXPECT_THAT(log(), HasSubstr(std::string("ERROR: --memory_size_mb '") + GetParam() +
                                 "' is no positive number (the machine's memory in MB); the "
                                 "task cannot run.\n"));
}

INSTANTIATE_TEST_SUITE_P(Startup, BadMemoryOptionTest,
                         ::testing::Values("abc", "0", "-256", "512MB", "inf", "nan", ""));

// --- Checkpoint offset ---

// The offset the seed gives, drawn the way the driver draws it.
int offset_for_seed(uint32_t seed) {
    // Reseeds the process-wide generator, so a test calls this after start(), which has done its
    // own draw by then.
    srand(seed);
    // The draw is scaled to 0..100000, cut to an integer and reduced to 0..599. For example, a
    // draw of 1073741823 scales to just under 50000, is cut to 49999, and gives 49999 % 600 = 199.
    return static_cast<int>(rand() / 2147483647.0 * 100000.0) % 600;
}

TEST_F(StartupTest, CheckpointOffsetSeededWithTheClockAlone) {
    write_job("");
    // Only the base image's time counts: here the task boots another.
    ASSERT_EQ(unlink("vm_image.vdi"), 0);
    slot.write("vm_image_2.vdi", "log guest\n");
    // The fraction is dropped: 1700000123.75 seeds with 1700000123.
    clock.time = 1'700'000'123.75;
    EXPECT_EQ(start({"--vmimage", "2"}), DRIVER_STEP::go_on);
    int expected = offset_for_seed(1'700'000'123u);
    EXPECT_EQ(ctx.checkpoint_offset, expected);
    EXPECT_GE(expected, 0);
    EXPECT_LT(expected, 600);
    EXPECT_THAT(log(), HasSubstr("Feature: Checkpoint interval offset (" +
                                 std::to_string(expected) + " seconds)\n"));
}

TEST_F(StartupTest, CheckpointOffsetMixesInTheImageTimeWrappingAt32Bits) {
    write_job("");
    slot.write("vm_image.vdi", "disk");
    // Set after the file is written, because writing it would replace the modification time with
    // the present one.
    struct utimbuf times = {1'600'000'000, 1'600'000'000};
    ASSERT_EQ(utime("vm_image.vdi", &times), 0);
    clock.time = 1'700'000'000;
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    // The product is taken modulo 2^32: 1700000000 * 1600000000 leaves 3171942400. Arithmetic in a
    // wider type would give another seed, and so usually another offset.
    uint32_t wrapped = 1'700'000'000u * 1'600'000'000u;
    EXPECT_EQ(ctx.checkpoint_offset, offset_for_seed(wrapped));
}

// --- Names ---

TEST_F(StartupTest, MachineIsNamedAfterTheResultDigest) {
    write_job("");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_EQ(vm.vm_master_name, "nuvix_" + md5_string(std::string(RESULT_NAME)).substr(0, 16));
    // Six characters of "nuvix_" and sixteen hex digits of the digest.
    EXPECT_EQ(vm.vm_master_name.size(), 22u);
    EXPECT_EQ(vm.vm_master_description, RESULT_NAME);
    EXPECT_EQ(vm.image_filename, "vm_image.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "");
    // The cache disk and the ISO image are in the slot, but their names stay empty because the job
    // enables neither.
    EXPECT_EQ(vm.cache_disk_filename, "");
    EXPECT_EQ(vm.iso_image_filename, "");
}

TEST_F(StartupTest, NameDigestIsOfTheWholeResultName) {
    // The first 16 hex digits of md5("abc").
    snprintf(runtime.client_init_data.result_name, 256, "abc");
    write_job("");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    // A literal expectation, so this test would also notice an error in md5_string, which the test
    // above uses on both sides.
    EXPECT_EQ(vm.vm_master_name, "nuvix_900150983cd24fb0");
}

TEST_F(StartupTest, StandaloneNamesIgnoreTheImageIndex) {
    write_job("<enable_floppyio/>");
    runtime.standalone = true;
    runtime.client_init_data.slot = 7;
    EXPECT_EQ(start({"--vmimage", "3"}), DRIVER_STEP::go_on);
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // A standalone run is named after its working directory instead of a result, so runs in
    // different directories get different names. The length is 17 characters of prefix and 16 hex
    // digits.
    EXPECT_EQ(vm.vm_master_name, "nuvix_standalone_" + md5_string(std::string(cwd)).substr(0, 16));
    EXPECT_EQ(vm.vm_master_name.size(), 33u);
    EXPECT_EQ(vm.vm_master_description, "standalone");
    EXPECT_EQ(vm.image_filename, "vm_image.vdi");
    // The client's slot number, 7, is left out of the floppy's name just as the index 3 is left
    // out of the disk's.
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy.img");
}

TEST_F(StartupTest, OptionalFilesAreNamedWhenTheJobEnablesThem) {
    write_job("<enable_floppyio/>\n<enable_cache_disk/>\n<enable_isocontextualization/>");
    runtime.client_init_data.slot = 7;
    EXPECT_EQ(start({"--vmimage", "3"}), DRIVER_STEP::go_on);
    EXPECT_EQ(vm.image_filename, "vm_image_3.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_7.img");
    EXPECT_EQ(vm.cache_disk_filename, "vm_cache.vdi");
    EXPECT_EQ(vm.iso_image_filename, "vm_isocontext.iso");
}

// --- CPU count and memory ---

struct SIZE_CASE {
    double ncpus;
    std::vector<std::string> args;
    const char* job_memory;  // element text, or null for none
    std::string cpu_count;
    double memory_size_mb;
    // A machine of less than 4 MB cannot start: the job check ends such a task.
    DRIVER_STEP step = DRIVER_STEP::go_on;
};

// The inputs of a row, so that rows differing only in their options have different names.
void PrintTo(const SIZE_CASE& c, std::ostream* os) {
    *os << "ncpus " << c.ncpus << ", memory " << (c.job_memory ? c.job_memory : "none");
    for (const std::string& arg : c.args) *os << " " << arg;
}

class SizeTest : public StartupTest, public ::testing::WithParamInterface<SIZE_CASE> {};

TEST_P(SizeTest, CpuCountAndMemoryAreRoundedUp) {
    const SIZE_CASE& c = GetParam();
    runtime.client_init_data.ncpus = c.ncpus;
    write_job(c.job_memory ? std::string("<memory_size_mb>") + c.job_memory + "</memory_size_mb>"
                           : "");
    ASSERT_EQ(start(c.args), c.step);
    // A row that ends early has no machine sizes to compare, so its last two size values are not
    // looked at.
    if (c.step != DRIVER_STEP::go_on) {
        EXPECT_THAT(runtime.endings, ElementsAre(Finished(ERR_XML_PARSE)));
        return;
    }
    EXPECT_EQ(vm.vm_cpu_count, c.cpu_count);
    EXPECT_EQ(vm.memory_size_mb, c.memory_size_mb);
}

// Fractions round up: 2.5 CPUs become 3, 700.2 MB becomes 701. --nthreads overrides the client's
// count even when it is lower (8 becomes 3 for "2.2"), and a count of 0 gives one CPU. 4 MB is the
// smallest size that starts; 0.5 rounds up to 1 at most and is refused.
INSTANTIATE_TEST_SUITE_P(
    Startup, SizeTest,
    ::testing::Values(SIZE_CASE{2.5, {}, "900", "3", 900},
                      SIZE_CASE{1, {"--nthreads", "4"}, "900", "4", 900},
                      SIZE_CASE{1, {}, "900", "1", 900},
                      SIZE_CASE{0, {}, "900", "1", 900},
                      SIZE_CASE{8, {"--nthreads", "2.2"}, "900", "3", 900},
                      SIZE_CASE{1, {"--memory_size_mb", "700.2"}, "900", "1", 701},
                      SIZE_CASE{1, {}, "512.5", "1", 513},
                      SIZE_CASE{1, {}, "4", "1", 4},
                      SIZE_CASE{1, {}, "1", "1", 1, DRIVER_STEP::ended},
                      SIZE_CASE{1, {}, "0.5", "1", 0.5, DRIVER_STEP::ended},
                      SIZE_CASE{1, {"--memory_size_mb", "1"}, "0.5", "1", 0.5,
                                DRIVER_STEP::ended},
                      SIZE_CASE{1, {"--memory_size_mb", "256"}, nullptr, "1", 256}));

// --- Directories ---

TEST_F(StartupTest, SharedAndScratchDirectoriesAreCreated) {
    write_job("<enable_shared_directory/>");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_TRUE(is_dir("shared"));
    // The scratch directory belongs to the project directory, not to the slot.
    EXPECT_TRUE(is_dir((project_dir + "/scratch").c_str()));
    EXPECT_THAT(log(), Not(HasSubstr("ERROR")));
}

TEST_F(StartupTest, FileInPlaceOfScratchIsReportedAndTheStartGoesOn) {
    write_job("<enable_shared_directory/>");
    slot.write("project/scratch", "a file");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    // A file in the place of `scratch` is only reported, while one in the place of `shared` ends
    // the task.
    EXPECT_THAT(log(), HasSubstr("ERROR: 'scratch' exists but is not a directory.\n"));
    EXPECT_THAT(runtime.endings, IsEmpty());
}

// "shared" is what the guest reads and writes: anything there but a real directory would
// share, and have the wrapper read and delete in, whatever it names.
struct SharedInPlaceCase {
    // Name for the printed test parameter, and below it the function that puts something other
    // than a directory at "shared".
    const char* what;
    std::function<void(const ScratchDir&)> make;
};

void PrintTo(const SharedInPlaceCase& c, std::ostream* os) { *os << c.what; }

class SharedInPlaceTest : public StartupTest,
                          public ::testing::WithParamInterface<SharedInPlaceCase> {};

TEST_P(SharedInPlaceTest, StopsTheStartWithAnError) {
    write_job("<enable_shared_directory/>\n<copy_to_shared>input.txt</copy_to_shared>");
    slot.write("input.txt", "input");
    // Created before the row's function runs, so that the link to it points at a real directory
    // and is refused for being a link, not for dangling.
    mkdir("outside", 0755);
    GetParam().make(slot);
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    EXPECT_THAT(runtime.endings, ElementsAre(Finished(ERR_OPENDIR)));
    const std::string line = "ERROR: 'shared' exists but is not a directory.\n";
    const std::string text = log();
    ASSERT_THAT(text, HasSubstr(line));
    // First and last occurrence are the same, so the error is logged once and not repeated by a
    // later step.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_THAT(log(), Not(HasSubstr("input.txt")));
    // Nothing was copied through the link, and no directory was created at the dangling link's
    // target. With the log silent on input.txt, this shows the copy step was never reached.
    EXPECT_FALSE(nuvix_file_or_symlink_exists("outside/input.txt"));
    EXPECT_FALSE(nuvix_file_or_symlink_exists("nowhere"));
    // Names are given after the directories are prepared, so an empty name shows the start stopped
    // there.
    EXPECT_TRUE(vm.vm_master_name.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Startup, SharedInPlaceTest,
    ::testing::Values(
        SharedInPlaceCase{"file", [](const ScratchDir& s) { s.write("shared", "a file"); }},
        SharedInPlaceCase{"link to a directory",
                          [](const ScratchDir&) { ASSERT_EQ(symlink("outside", "shared"), 0); }},
        SharedInPlaceCase{"dangling link",
                          [](const ScratchDir&) { ASSERT_EQ(symlink("nowhere", "shared"), 0); }}));

TEST_F(StartupTest, ScratchDirectoryThatCannotBeCreatedIsReported) {
    write_job("<enable_shared_directory/>");
    // The parent directory does not exist, so creating `scratch` inside it fails.
    set_project_dir(slot / "no_such_project");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(log(), HasSubstr("ERROR: couldn't create scratch directory: "));
    EXPECT_EQ(vm.vm_master_name.size(), 22u);
}

TEST_F(StartupTest, CopyToSharedReplacesALinkInsteadOfWritingThroughIt) {
    write_job("<enable_shared_directory/>\n<copy_to_shared>input.txt</copy_to_shared>\n"
              "<copy_to_shared>data.txt</copy_to_shared>");
    slot.write("input.txt", "new input");
    slot.write("data.txt", "new data");
    mkdir("shared", 0755);
    mkdir("outside", 0755);
    slot.write("outside/host.txt", "host file");
    // A guest of an earlier run left a dangling link and a link to a host file.
    ASSERT_EQ(symlink("../outside/planted.txt", "shared/input.txt"), 0);
    // This link leads to a file that exists. A check that followed it would take it for a copy
    // from an earlier run and leave it in place.
    ASSERT_EQ(symlink("../outside/host.txt", "shared/data.txt"), 0);

    EXPECT_EQ(start(), DRIVER_STEP::go_on);

    EXPECT_FALSE(is_symlink("shared/input.txt"));
    EXPECT_FALSE(is_symlink("shared/data.txt"));
    EXPECT_EQ(file_text("shared/input.txt"), "new input");
    EXPECT_EQ(file_text("shared/data.txt"), "new data");
    // Writing through the dangling link would have created this file, and writing through the
    // other would have changed host.txt, checked next.
    EXPECT_FALSE(nuvix_file_or_symlink_exists("outside/planted.txt"));
    EXPECT_EQ(file_text("outside/host.txt"), "host file");
    EXPECT_THAT(log(), HasSubstr("Successfully copied 'input.txt' to the shared directory.\n"));
    EXPECT_THAT(runtime.endings, IsEmpty());
}

TEST_F(StartupTest, CopiesToSharedLeaveEarlierCopiesAlone) {
    write_job("<enable_shared_directory/>\n"
              "<copy_to_shared>input.txt</copy_to_shared>\n"
              "<copy_to_shared>config.txt</copy_to_shared>\n"
              "<copy_to_shared>missing.txt</copy_to_shared>");
    slot.write("input.txt", "new input");
    slot.write("config.txt", "new config");
    mkdir("shared", 0755);
    // A regular file already in `shared` is kept even though the slot's version differs, so a
    // restarted task does not undo changes to it.
    slot.write("shared/config.txt", "copied by an earlier run");

    EXPECT_EQ(start(), DRIVER_STEP::go_on);

    EXPECT_EQ(file_text("shared/input.txt"), "new input");
    EXPECT_EQ(file_text("shared/config.txt"), "copied by an earlier run");
    EXPECT_FALSE(nuvix_file_exists("shared/missing.txt"));
    EXPECT_THAT(log(), HasSubstr("Successfully copied 'input.txt' to the shared directory.\n"));
    // A copy that is skipped is not logged, either as a success or as a failure.
    EXPECT_THAT(log(), Not(HasSubstr("'config.txt'")));
    // A source that does not exist is logged and passed over; the start still goes on and no
    // ending is asked for.
    EXPECT_THAT(log(), HasSubstr("Failed to copy 'missing.txt' to the shared directory.\n"));
    EXPECT_THAT(runtime.endings, IsEmpty());
}

// --- Media ---

TEST_F(StartupTest, ImagesThatAreLinkFilesAreTheFilesTheyName) {
    write_job("<enable_isocontextualization/>\n<enable_cache_disk/>");
    slot.write("project/vm_isocontext.iso", "log from the project\n");
    slot.write("project/vm_cache.vdi", "cache");
    // A file holding only a soft_link element stands for the file it names. The path is used as
    // written: the relative one stays relative, and the absolute one in vm_cache.vdi stays
    // absolute.
    slot.write("vm_isocontext.iso", "<soft_link>project/vm_isocontext.iso</soft_link>\n");
    slot.write("vm_cache.vdi", "<soft_link>" + project_dir + "/vm_cache.vdi</soft_link>\n");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_EQ(vm.iso_image_filename, "project/vm_isocontext.iso");
    EXPECT_EQ(vm.cache_disk_filename, project_dir + "/vm_cache.vdi");
    // An ordinary image file keeps its own name.
    EXPECT_EQ(vm.image_filename, "vm_image.vdi");
}

// One unusable disk image: how to make it, the status the task must finish with and the log line
// that must explain it.
struct MediumCase {
    const char* what;
    std::function<void(const ScratchDir&)> make;
    int status;
    const char* line;
};

void PrintTo(const MediumCase& c, std::ostream* os) { *os << c.what; }

class BadMediumTest : public StartupTest, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(BadMediumTest, EndsTheTaskBeforeAMachineIsMade) {
    write_job("");
    // Frees the name first, since the directory row could not create a directory where SetUp's
    // image still stands. The "missing" row adds nothing after this.
    ASSERT_EQ(unlink("vm_image.vdi"), 0);
    GetParam().make(slot);
    EXPECT_EQ(start(), DRIVER_STEP::ended);
    EXPECT_THAT(runtime.endings, ElementsAre(Finished(GetParam().status)));
    EXPECT_THAT(log(), HasSubstr(GetParam().line));
    // The media are checked after VirtualBox has answered that it is ready, and nothing else is
    // asked of the controller before the finish.
    EXPECT_THAT(events, ElementsAre("init", "parse_init_data_file", "get_init_data",
                                    "initialize", "is_system_ready", "finish(" +
                                        std::to_string(GetParam().status) + ")"));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, BadMediumTest,
    ::testing::Values(
        MediumCase{"missing", [](const ScratchDir&) {}, ERR_FILE_MISSING,
                   "ERROR: The disk image 'vm_image.vdi' is missing.\n"},
        MediumCase{"empty", [](const ScratchDir& s) { s.write("vm_image.vdi", ""); },
                   ERR_BAD_FORMAT, "ERROR: The disk image 'vm_image.vdi' is empty.\n"},
        MediumCase{"directory", [](const ScratchDir&) { mkdir("vm_image.vdi", 0755); },
                   ERR_BAD_FORMAT, "ERROR: The disk image 'vm_image.vdi' is not a file.\n"},
        MediumCase{"link file to a missing file",
                   [](const ScratchDir& s) {
                       // The log has to name the file the link leads to, since that is the one
                       // that is missing; the link file itself is present.
                       s.write("vm_image.vdi", "<soft_link>project/gone.vdi</soft_link>\n");
                   },
                   ERR_FILE_MISSING, "ERROR: The disk image 'project/gone.vdi' is missing.\n"},
        MediumCase{"link file to an empty file",
                   [](const ScratchDir& s) {
                       s.write("project/vm_image.vdi", "");
                       s.write("vm_image.vdi", "<soft_link>project/vm_image.vdi</soft_link>\n");
                   },
                   ERR_BAD_FORMAT,
                   "ERROR: The disk image 'project/vm_image.vdi' is empty.\n"}));

TEST_F(StartupTest, AnonymousPlatformIsNoted) {
    write_job("");
    // The note depends on an app_info.xml in the project directory, not in the slot.
    slot.write("project/app_info.xml", "<app_info/>");
    EXPECT_EQ(start(), DRIVER_STEP::go_on);
    EXPECT_THAT(log(), HasSubstr("Detected: Anonymous Platform Enabled\n"));
}

}  // namespace
