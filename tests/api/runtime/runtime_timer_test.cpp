// The timer thread and the client's messages: control effects with and without
// act_directly, deferred suspend, heartbeat contents, client death, status messages.
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "runtime_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The flags the wrapper's own driver uses: it acts on requests itself.
const std::vector<std::string> driver_flags = {"main_process=1", "watch_heartbeat=1",
                                               "obey_control_msgs=1"};
// The flags of an application that lets the runtime act.
const std::vector<std::string> direct_flags = {"main_process=1", "watch_heartbeat=1",
                                               "obey_control_msgs=1", "act_directly=1"};

// A process standing for the client (named as client_pid), alive until killed.
int stand_in_client() {
    // The caller must both kill this child and reap it with waitpid: a killed child that is not
    // reaped stays a zombie, and its process id still exists.
    int pid = fork();
    if (pid == 0) {
        pause();
        // Leaves without the exit handlers and buffered output that the child inherited from the
        // test process.
        _exit(0);
    }
    return pid;
}

// Takes the flags by value, so the shared constant lists stay unchanged, and puts them before the
// steps, where init can still use them.
std::vector<std::string> with(std::vector<std::string> flags,
                              const std::vector<std::string>& steps) {
    flags.insert(flags.end(), steps.begin(), steps.end());
    return flags;
}

// Prepares the client's side and running heartbeats before each test, so that a test only starts
// the application and sends messages. Derived fixtures add elements to the init data by overriding
// init_data(). The tick helpers watch the counter of the spin step, which shows from outside
// whether the main thread is working.
class AttachedTest : public RuntimeTest {
  protected:
    // The application `pid`, once initialised, stops working while suspended, works again
    // after the resume and ends with 0 on a quit.
    void suspend_holds_then_quit_ends_with_zero(int pid) {
        // A failed ASSERT returns from this helper only, so the calling test still goes on to its
        // own checks.
        ASSERT_TRUE(client.wait_report("init 0", 10));
        // The counter must be seen moving first; otherwise standing still later would prove
        // nothing about the suspend.
        ASSERT_TRUE(ticks_move(5));
        ASSERT_TRUE(client.control("<suspend/>"));
        // Gives the request time to be read and to take hold before the counter is sampled.
        nuvix_sleep(0.5);
        EXPECT_TRUE(ticks_stand_still(1.5));
        ASSERT_TRUE(client.control("<resume/>"));
        EXPECT_TRUE(ticks_move(3));
        ASSERT_TRUE(client.control("<quit/>"));
        // The callers' step lists end in finish:5, so 0 shows that the quit ended the process and
        // not its own last step.
        EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    }

    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
    // half-prepared slot.
    void SetUp() override {
        ASSERT_TRUE(client.prepare_attached(init_data()));
        client.start_heartbeats();
    }
    virtual std::string init_data() { return ""; }

    // Whether the spin counter stands still over `seconds`.
    bool ticks_stand_still(double seconds) {
        // A spin that has not begun also counts as standing still, so callers first make sure that
        // it is running.
        const long before = client.ticks();
        nuvix_sleep(seconds);
        return client.ticks() == before;
    }
    // Waits up to `timeout` for the spin counter to move on.
    bool ticks_move(double timeout) {
        const long before = client.ticks();
        const double end = dtime() + timeout;
        // Any change counts as movement, including the one from -1, read before the first spin, to
        // a real count.
        while (client.ticks() == before) {
            if (dtime() > end) return false;
            nuvix_sleep(0.05);
        }
        return true;
    }
};

// Each request is sent only after the report shows the effect of the one before. This keeps the
// order certain and leaves the control channel free for the next message.
TEST_F(AttachedTest, ControlRequestsOnlySetFlagsWithoutActDirectly) {
    int pid = client.start(with(
        driver_flags, {"init", "wait:suspended:10", "report", "wait_clear:suspended:10",
                       "wait:quit_request:10", "wait:abort_request:10", "report", "finish:3"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<suspend/>"));
    ASSERT_TRUE(client.wait_report("seen suspended", 10));
    ASSERT_TRUE(client.control("<resume/>"));
    ASSERT_TRUE(client.wait_report("cleared suspended", 10));
    ASSERT_TRUE(client.control("<quit/>"));
    ASSERT_TRUE(client.wait_report("seen quit_request", 10));
    ASSERT_TRUE(client.control("<abort/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 3);
    const std::string report = client.read("app_report");
    // The first report is taken between suspend and resume, the second after quit and abort. The
    // second shows that a resume clears the suspension, while quit and abort stay set side by
    // side.
    EXPECT_THAT(report, HasSubstr("suspended=1 quit=0 abort=0"));
    EXPECT_THAT(report, HasSubstr("suspended=0 quit=1 abort=1"));
    // The finish file holds the status given to finish, so the application ended by its own last
    // step despite the quit and the abort.
    EXPECT_EQ(client.read("nuvix_finish_called"), "3\n");
}

// The application may act on a quit or an abort much later (or not at all): the log says
// when each arrived, once, however often the client repeats it.
TEST_F(AttachedTest, QuitAndAbortAreLoggedOnceAsTheyArrive) {
    // The sleep after the abort is seen keeps the process alive to read the repeated abort as
    // well.
    int pid = client.start(with(driver_flags, {"init", "wait:quit_request:10",
                                               "wait:abort_request:10", "sleep:1", "finish:3"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    for (const char* request : {"<quit/>", "<quit/>", "<abort/>", "<abort/>"}) {
        // Placing a request fails while the channel still holds a message, hence the retry. The
        // loop after it waits until the runtime has taken the request, so each repetition arrives
        // as a message of its own. Both loops share one deadline of 10 s.
        const double end = dtime() + 10;
        while (!client.control(request) && dtime() < end) nuvix_sleep(0.05);
        while (client.shm()->control_request.has_msg() && dtime() < end) nuvix_sleep(0.05);
    }
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 3);
    const std::string log = client.log();
    // Two messages of each kind were delivered, so a count of 1 means that the repetition was
    // recognised and not logged again.
    EXPECT_EQ(count(log, " The client asked the task to quit\n"), 1) << log;
    EXPECT_EQ(count(log, " The client asked the task to abort\n"), 1) << log;
    EXPECT_LT(log.find("to quit"), log.find("to abort")) << log;
}

TEST_F(AttachedTest, SuspendAndResumeInOneMessageLeaveTaskRunning) {
    int pid = client.start(with(driver_flags, {"init", "sleep:1.5", "report", "finish:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    // Both elements travel in one message, so no state between them can be seen from outside; the
    // resume has to win.
    ASSERT_TRUE(client.control("<suspend/><resume/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    // An empty channel proves that the message was read. Without this, suspended=0 could just mean
    // that it never arrived.
    EXPECT_FALSE(client.shm()->control_request.has_msg());
    EXPECT_THAT(client.read("app_report"), HasSubstr(" suspended=0 "));
}

TEST_F(AttachedTest, ActDirectlySuspendHoldsMainThreadAndQuitEndsWithZero) {
    // The 40 s spin outlasts the helper's waits, so the process can end in time only because the
    // runtime ends it.
    suspend_holds_then_quit_ends_with_zero(
        client.start(with(direct_flags, {"init", "spin:40", "finish:5"})));
    // The runtime's own ending writes no finish file, which would mark the task as completed, yet
    // it still gives up the slot lock.
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
}

// An abort differs from a quit in its exit code, 194 in place of 0, and in the backtrace whose
// heading is looked for in the log. The lock is released in both cases.
TEST_F(AttachedTest, ActDirectlyAbortEndsWith194AfterBacktrace) {
    int pid = client.start(with(direct_flags, {"init", "spin:40", "finish:5"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<abort/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 194);
    EXPECT_THAT(client.log(), HasSubstr("built using NUVIX library version"));
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
}

TEST_F(AttachedTest, SuspendDuringCriticalSectionIsDeferredToItsEnd) {
    // The report step comes after 1.5 s inside the section, which leaves the timer thread time to
    // read the suspend first.
    int pid = client.start(
        with(direct_flags, {"init", "begin_cs", "sleep:1.5", "report", "end_cs", "spin:40"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<suspend/>"));
    ASSERT_TRUE(client.wait_report("state", 10));
    // Inside the section only the request is kept; the main thread ran on to report.
    EXPECT_THAT(client.read("app_report"), HasSubstr(" suspended=0 "));
    EXPECT_THAT(client.read("app_report"), HasSubstr("cs=1 "));
    // suspended=0 together with suspend_request=1 is the deferred state: the request is known but
    // not yet carried out.
    EXPECT_THAT(client.read("app_report"), HasSubstr("suspend_request=1"));
    // At the section's end the main thread stops before its next step.
    nuvix_sleep(1);
    // The counter still reads -1 a second after the report, so the main thread was stopped at
    // end_cs, before the spin wrote its first count.
    EXPECT_EQ(client.ticks(), -1);
    ASSERT_TRUE(client.control("<resume/>"));
    EXPECT_TRUE(ticks_move(4));
    ASSERT_TRUE(client.control("<quit/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
}

// Both requests have to arrive within the 3 s section. The second between them lets the suspend be
// read on its own, so this is a real cancellation and not two elements in one message.
TEST_F(AttachedTest, ResumeWithinCriticalSectionCancelsDeferredSuspend) {
    int pid = client.start(with(direct_flags, {"init", "begin_cs", "sleep:3", "report", "end_cs",
                                               "report", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<suspend/>"));
    nuvix_sleep(1);
    ASSERT_TRUE(client.control("<resume/>"));
    // The section's end finds nothing to do: the process goes on at once.
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    const std::string report = client.read("app_report");
    // One report comes from inside the section and one from after it, so neither the suspension
    // nor the pending request came through at the section's end.
    EXPECT_EQ(count(report, " suspended=0 "), 2) << report;
    EXPECT_EQ(count(report, "suspend_request=0"), 2) << report;
}

// A period of 2 s makes the countdown short enough to run out within a test.
class CheckpointTest : public AttachedTest {
  protected:
    std::string init_data() override { return "<checkpoint_period>2</checkpoint_period>\n"; }
};

TEST_F(CheckpointTest, TimeToCheckpointWaitsForCountdownThenHoldsUntilCompleted) {
    // wait_checkpoint asks again and again until the answer is 1; the single call after it must
    // get 1 as well, because the countdown stays at 0 until checkpoint_done restarts it.
    int status = run(with(driver_flags, {"init", "wait_checkpoint:10", "time_to_checkpoint",
                                         "report", "checkpoint_done", "report", "finish:0"}));
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const std::string report = client.read("app_report");
    std::smatch m;
    // The pattern ties the two lines together, so the second call is the one made directly after
    // the wait.
    ASSERT_TRUE(std::regex_search(
        report, m,
        std::regex("checkpoint after ([0-9.]+) refused=([0-9]+)\ntime_to_checkpoint 1\n")))
        << report;
    // The countdown is 2 s but is counted in steps of the timer thread, so anything from 1 to 3.5
    // s is accepted. More than ten refusals show that the application really was turned away while
    // it ran.
    EXPECT_GT(std::stod(m[1]), 1.0);
    EXPECT_LT(std::stod(m[1]), 3.5);
    EXPECT_GT(std::stoi(m[2]), 10);
    // Both calls that said 1 opened a section; completion closes one and restarts the count.
    EXPECT_THAT(report, HasSubstr("countdown=0 ready=1 "));
    // Each answer of 1 opens a critical section. Two answers give cs=2, and one completion leaves
    // cs=1.
    EXPECT_THAT(report, HasSubstr(" cs=2 "));
    EXPECT_THAT(report, HasSubstr("countdown=2 ready=0 "));
    EXPECT_THAT(report, HasSubstr(" cs=1 "));
}

TEST_F(CheckpointTest, QuitDuringCheckpointEndsWithZeroWhenItCompletes) {
    // The spin stands for the work of writing a checkpoint. It runs in the section that
    // wait_checkpoint opened, so the quit has to wait for checkpoint_done.
    int pid = client.start(with(direct_flags, {"init", "wait_checkpoint:10", "spin:2",
                                               "checkpoint_done", "report", "finish:9"}));
    ASSERT_TRUE(client.wait_report("checkpoint after", 10));
    ASSERT_TRUE(client.control("<quit/>"));
    const double sent = dtime();
    // Exit code 0 in place of 9, and no "state" line in the report, show that the process ended at
    // checkpoint_done, before the steps that follow it.
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    // The checkpoint ran to its end before the process ended.
    EXPECT_GT(dtime() - sent, 1.0);
    EXPECT_GT(client.ticks(), 10);
    EXPECT_THAT(client.read("app_report"), Not(HasSubstr("state")));
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
}

TEST_F(AttachedTest, HeartbeatCarriesWorkingSetAndNetworkState) {
    // The regular heartbeats would compete for the channel, and one without the network element
    // would clear the suspension before the application reported it.
    client.stop_heartbeats();
    int pid =
        client.start(with(driver_flags, {"init", "wait:network_suspended:10", "report",
                                         "wait_clear:network_suspended:10", "report", "finish:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(SlotClient::send(client.shm()->heartbeat,
                                 "<heartbeat/>\n<wss>1000</wss>\n<max_wss>2e9</max_wss>\n"
                                 "<suspend_network>1</suspend_network>\n"));
    ASSERT_TRUE(client.wait_report("seen network_suspended", 10));
    // Values that are not finite numbers are ignored; a heartbeat without the element
    // clears the network suspension.
    ASSERT_TRUE(SlotClient::send(client.shm()->heartbeat,
                                 "<heartbeat/>\n<wss>nan</wss>\n<max_wss>x</max_wss>\n"));
    // The application ends only after the second heartbeat has cleared the network suspension, so
    // the last report is known to come after it.
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("network_suspended=1 wss=1000 max_wss=2e+09"));
    // wss and max_wss keep their earlier values. "nan" is accepted by the usual number parsers and
    // needs a check of its own, while "x" is no number at all.
    EXPECT_THAT(report, HasSubstr("network_suspended=0 wss=1000 max_wss=2e+09"));
}

// The request is only noted for the application, which has to read the init data again itself.
TEST_F(AttachedTest, RereadRequestIsRecorded) {
    int pid = client.start(with(driver_flags, {"init", "wait:reread_app_info:10", "finish:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(client.control("<reread_app_info/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("seen reread_app_info"));
}

// A shared-memory file cut short under the running task (its pages gone) is the client's
// channels gone: the runtime says so and reports the client lost, as for a dead client, so
// the application ends in order instead of dying of SIGBUS.
TEST_F(RuntimeTest, SharedMemoryFileCutShortIsTheClientLostNotACrash) {
    // The process named as client stays alive throughout, so neither its death nor the absence of
    // heartbeats can be what the runtime reports here.
    const int fake_client = stand_in_client();
    ASSERT_TRUE(
        client.prepare_attached("<client_pid>" + std::to_string(fake_client) + "</client_pid>\n"));
    int pid = client.start(with(driver_flags, {"init", "report", "wait:no_heartbeat:20", "exit:4"}));
    ASSERT_TRUE(client.wait_report("state", 10));
    // The mapping in the running task stays in place, but its pages no longer have a file behind
    // them.
    ASSERT_EQ(truncate((client.slot() / MMAPPED_FILE_NAME).c_str(), 0), 0);
    const double cut = dtime();
    const int status = client.wait_exit(pid, 30);
    // Killed only after the application has ended, so its death cannot cause the ending under
    // test.
    kill(fake_client, SIGKILL);
    waitpid(fake_client, nullptr, 0);
    // A process killed by a signal such as SIGBUS has not exited in this sense, so this line
    // separates an orderly end from a crash.
    EXPECT_TRUE(WIFEXITED(status)) << client.log();
    EXPECT_EQ(SlotClient::exit_code(status), 4) << client.log();
    // Three seconds is well below the ten allowed for noticing a dead process, so the loss was
    // found through the channels.
    EXPECT_LT(dtime() - cut, 3);
    EXPECT_THAT(client.log(), HasSubstr(" The shared-memory file was cut short under the "
                                        "channels: the client is gone - exiting\n"));
}

TEST_F(RuntimeTest, DeadClientProcessIsNoticedWithinTenSeconds) {
    const int fake_client = stand_in_client();
    ASSERT_TRUE(
        client.prepare_attached("<client_pid>" + std::to_string(fake_client) + "</client_pid>\n"));
    // No heartbeats: with a known client process only its existence counts.
    int pid = client.start(
        with(driver_flags, {"init", "sleep:2", "report", "wait:no_heartbeat:30", "exit:4"}));
    ASSERT_TRUE(client.wait_report("state", 10));
    // After 2 s without a single heartbeat the client still counts as present, because its process
    // exists.
    EXPECT_THAT(client.read("app_report"), HasSubstr("no_heartbeat=0"));
    kill(fake_client, SIGKILL);
    // Reaping is part of the scenario: until then the process id still exists, and the client
    // could seem alive.
    waitpid(fake_client, nullptr, 0);
    const double killed = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 30)), 4);
    // Ten seconds for the check and 1.5 s for the ending and a loaded machine.
    EXPECT_LT(dtime() - killed, 11.5);
    EXPECT_THAT(client.log(), HasSubstr(" NUVIX client no longer exists - exiting\n"));
}

// The task covers the second half of a larger whole and starts with 100 s of CPU time already
// used. A fraction f is reported as 0.5 + f * (1 - 0.5), so 0.5 becomes 0.75.
class StatusTest : public AttachedTest {
  protected:
    std::string init_data() override {
        return "<fraction_done_start>0.5</fraction_done_start>\n"
               "<fraction_done_end>1</fraction_done_end>\n<wu_cpu_time>100</wu_cpu_time>\n";
    }
    // Every status message the application sends within `seconds`.
    std::vector<std::string> collect(double seconds) {
        std::vector<std::string> msgs;
        const double end = dtime() + seconds;
        while (dtime() < end) {
            // Receiving also empties the channel, which the runtime needs before it can place the
            // next status. An empty string means that nothing came within 0.05 s.
            std::string m = SlotClient::receive(client.shm()->app_status, 0.05);
            if (!m.empty()) msgs.push_back(m);
        }
        return msgs;
    }
};

// Groups 1 and 2 are the current and the checkpoint CPU time, group 4 is the fraction. The
// fraction line is optional, because a status can go out before the application has given one.
const std::regex status_format(
    "<current_cpu_time>([0-9]\\.[0-9]{6}e[+-][0-9]{2})</current_cpu_time>\n"
    "<checkpoint_cpu_time>([0-9]\\.[0-9]{6}e[+-][0-9]{2})</checkpoint_cpu_time>\n"
    "(<fraction_done>([0-9]\\.[0-9]{6}e[+-][0-9]{2})</fraction_done>\n)?");

TEST_F(StatusTest, StatusEverySecondWithFractionMappedIntoSubRange) {
    int pid = client.start(
        with(driver_flags, {"report_status=1", "init", "fraction:0.5", "spin:3", "finish:0"}));
    // Collected while the application runs, since an unread status would block the later ones.
    // Seven seconds cover the 3 s spin and the last status sent by finish.
    std::vector<std::string> msgs = collect(7);
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    ASSERT_GE(msgs.size(), 3u);
    bool saw_mapped = false;
    for (const std::string& m : msgs) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(m, parts, status_format)) << m;
        // The current time starts from the 100 s in the init data. The checkpoint time stays at
        // exactly 100, because this run completes no checkpoint.
        EXPECT_GE(std::stod(parts[1]), 100);
        EXPECT_EQ(parts[2], "1.000000e+02");
        // Not every status has to show this value: early ones may have no fraction yet, and the
        // last one says 1.
        if (parts[4] == "7.500000e-01") saw_mapped = true;
    }
    EXPECT_TRUE(saw_mapped);
    // Finishing sends a last status with the task complete.
    EXPECT_THAT(msgs.back(), HasSubstr("<fraction_done>1.000000e+00</fraction_done>\n"));
}

// The channel is read throughout, so silence while suspended cannot come from a full channel.
// Statuses before and after the suspension show that reporting itself works.
TEST_F(StatusTest, NoStatusWhileSuspended) {
    int pid = client.start(with(driver_flags, {"report_status=1", "init", "wait:suspended:10",
                                               "wait_clear:suspended:20", "sleep:1.5", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_FALSE(collect(1.5).empty());
    ASSERT_TRUE(client.control("<suspend/>"));
    ASSERT_TRUE(client.wait_report("seen suspended", 10));
    // Drains a status that was placed just before the suspend took effect; it would otherwise
    // count against the silence that follows.
    collect(0.2);
    // At one status a second, 2.5 s would have brought at least two.
    EXPECT_TRUE(collect(2.5).empty());
    ASSERT_TRUE(client.control("<resume/>"));
    EXPECT_FALSE(collect(1.5).empty());
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
}

TEST_F(StatusTest, ElapsedTimeStopsWhileSuspended) {
    // The two reports lie at least 2 s apart in wall time, with the task suspended for nearly all
    // of it; no resume is sent.
    int pid = client.start(with(driver_flags, {"init", "sleep:1", "report", "wait:suspended:10",
                                               "sleep:2", "report", "exit:0"}));
    ASSERT_TRUE(client.wait_report("state", 10));
    ASSERT_TRUE(client.control("<suspend/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    std::string report = client.read("app_report");
    std::vector<double> elapsed;
    std::regex e("elapsed=([0-9.]+)");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), e);
         it != std::sregex_iterator(); ++it) {
        elapsed.push_back(std::stod((*it)[1]));
    }
    ASSERT_EQ(elapsed.size(), 2u) << report;
    EXPECT_GT(elapsed[0], 0.5);
    // The 0.6 s allow for the moments between the first report and the arrival of the suspend. An
    // elapsed time that kept running would have grown by about 2 s.
    EXPECT_LT(elapsed[1] - elapsed[0], 0.6);
}

TEST_F(StatusTest, ApplicationStatusOnFullChannelIsRefused) {
    client.stop_heartbeats();
    // Nobody reads the channel during the run, so the first status fills it and the second gets
    // -103. report_status is left out so that no status of the runtime's own takes the place
    // first.
    int status = run({"main_process=1", "init", "status:1:2:0.3", "status:4:5:0.6", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("status 0\nstatus -103\n"));
    // The application's fraction is sent as given, not mapped.
    EXPECT_EQ(SlotClient::receive(client.shm()->app_status, 0),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>3.000000e-01</fraction_done>\n");
}

TEST_F(StatusTest, StandaloneStatusIsNotSent) {
    // Undoes part of the setup: the shared-memory file stays, only the init data is gone. A
    // missing file means standalone even then, unlike one that is there but unreadable.
    std::remove((client.slot() / "init_data.xml").c_str());
    int status = run(
        {"main_process=1", "report_status=1", "init", "status:1:2:0.3", "sleep:1.5", "finish:0"});
    EXPECT_EQ(SlotClient::exit_code(status), 0);
    // The application gets 0 as if the status had been sent, so it needs no special handling for a
    // run by hand.
    EXPECT_THAT(client.read("app_report"), HasSubstr("status 0\n"));
    EXPECT_FALSE(client.shm()->app_status.has_msg());
}

}  // namespace

namespace {

TEST_F(AttachedTest, NoticesWaitForAnEmptyTrickleUpChannel) {
    // Occupies the channel before the application starts, so the notices cannot go out at once.
    ASSERT_TRUE(client.shm()->trickle_up.send_msg("unread"));
    int pid = client.start(with(driver_flags, {"init", "flag:have_new_trickle_up",
                                               "flag:have_new_upload_file", "sleep:6", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    // Long enough for several wakes of the timer thread, each of which finds the channel full.
    nuvix_sleep(2.5);
    // The unread message is intact, so waiting notices do not overwrite it. Receiving it frees the
    // channel.
    EXPECT_EQ(SlotClient::receive(client.shm()->trickle_up, 0), "unread");
    // Both notices were pending by now and are combined into one message.
    EXPECT_EQ(SlotClient::receive(client.shm()->trickle_up, 2),
              "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    // Sent once: the flags were cleared with the send.
    EXPECT_EQ(SlotClient::receive(client.shm()->trickle_up, 2), "");
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
}

TEST_F(AttachedTest, UploadResultsAreCollectedFromStatusFiles) {
    // The part after nuvix_ufs_ is the name under which the application later asks for the result.
    client.slot().write("nuvix_ufs_result.zip", "<status>0</status>\n");
    client.slot().write("nuvix_ufs_log.txt", "<status>-161</status>\n");
    // Read as hexadecimal, so the application gets 16.
    client.slot().write("nuvix_ufs_other", "<status>0x10</status>\n");
    client.slot().write("nuvix_ufs_broken", "no status here\n");
    // The results come from the files; the message sent below only says that they are there. One
    // such message collects them all, so only the first wait is long. The file without a status
    // element is logged and leaves its upload without a result, hence the timeout.
    int pid = client.start(
        with(driver_flags,
             {"init", "flag:handle_trickle_downs", "wait_upload:result.zip:10",
              "wait_upload:log.txt:1", "wait_upload:other:1", "wait_upload:broken:0.5", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(SlotClient::send(client.shm()->trickle_down, "<upload_file_status/>\n"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("upload result.zip 0\nupload log.txt -161\nupload other 16\n"
                                  "timeout upload broken\n"));
    EXPECT_THAT(client.log(), HasSubstr(" handle_upload_file_status: can't parse no status here"));
}

// A FIFO among the status files is passed over at once: its open would hold the timer
// thread, and with it every channel, for ever.
TEST_F(AttachedTest, UploadStatusFifoIsPassedOverWithoutWaiting) {
    ASSERT_EQ(mkfifo((client.slot() / "nuvix_ufs_fifo").c_str(), 0600), 0);
    client.slot().write("nuvix_ufs_result.zip", "<status>0</status>\n");
    // The result beside the FIFO has to arrive, which shows that the search went on past it.
    int pid = client.start(with(driver_flags, {"init", "flag:handle_trickle_downs",
                                               "wait_upload:result.zip:10", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(SlotClient::send(client.shm()->trickle_down, "<upload_file_status/>\n"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("upload result.zip 0\n"));
    EXPECT_THAT(client.log(), HasSubstr(" handle_file_upload_status: can't open nuvix_ufs_fifo\n"));
}

TEST_F(AttachedTest, NetworkWishIsReportedAndAvailabilityRecorded) {
    // Both flags are the application's: want_network goes out in the status, while
    // awaiting_network stays local until the client says that the network is there.
    int pid = client.start(
        with(driver_flags, {"report_status=1", "init", "flag:want_network", "flag:awaiting_network",
                            "sleep:1.5", "report", "sleep:2", "report", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    std::string status = SlotClient::receive(client.shm()->app_status, 3);
    // The first status can have been placed before the flag was set, so one more is accepted.
    if (status.find("want_network") == std::string::npos) {
        status = SlotClient::receive(client.shm()->app_status, 2);
    }
    // The element follows directly after the CPU times, because no fraction was given in this run.
    EXPECT_THAT(status, HasSubstr("</checkpoint_cpu_time>\n<want_network>1</want_network>\n"));
    ASSERT_TRUE(client.wait_report("state", 10));
    // Sent after the first report and during the 2 s sleep, so the two reports show the flag
    // before and after the answer.
    ASSERT_TRUE(client.control("<network_available/>"));
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("awaiting_network=1"));
    EXPECT_THAT(report, HasSubstr("awaiting_network=0"));
}

TEST_F(AttachedTest, AnnouncementWaitsForAnEmptyGraphicsChannel) {
    ASSERT_TRUE(client.shm()->graphics_reply.send_msg("unread"));
    // The URL is given while the channel is still full, so the runtime has to keep it and try
    // again. After 2 s the old message is still there, and the announcement follows once it has
    // been read.
    int pid = client.start(
        with(driver_flags, {"init", "web_graphics_url:localhost/graphics", "sleep:5", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    nuvix_sleep(2);
    EXPECT_EQ(SlotClient::receive(client.shm()->graphics_reply, 0), "unread");
    EXPECT_EQ(SlotClient::receive(client.shm()->graphics_reply, 2),
              "<web_graphics_url>localhost/graphics</web_graphics_url>");
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
}

}  // namespace

// --- Channels read in step with the application's loop (read_messages_in_pass) ---------

namespace {

// The wrapper's flags: requests acted on by the application, once a pass.
const std::vector<std::string> paced_flags = {"main_process=1", "watch_heartbeat=1",
                                              "obey_control_msgs=1", "read_messages_in_pass=1"};

// The application's "pass T ..." lines: (start time, the rest of the line).
std::vector<std::pair<double, std::string>> passes_of(const std::string& report) {
    // The start times are compared with dtime() values taken in the test, which works only while
    // the application stamps its passes with the same clock.
    std::vector<std::pair<double, std::string>> out;
    const std::regex line("pass ([0-9.]+) ([^\n]*)");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line);
         it != std::sregex_iterator(); ++it) {
        out.emplace_back(std::stod((*it)[1]), (*it)[2]);
    }
    return out;
}

// One request together with the text that has to appear in the line of a pass that has seen it.
struct PacedRequest {
    const char* message;
    const char* seen;  // in the pass's line
};

void PrintTo(const PacedRequest& r, std::ostream* os) { *os << r.message; }

class PacedRequestTest : public AttachedTest,
                         public ::testing::WithParamInterface<PacedRequest> {};

// The pass that starts after the client placed a request sees it, whoever read the channel
// (the pass itself, or the timer thread when it woke first); no pass before does. Passes
// come a second apart; the bounds on time leave room for a loaded machine.
TEST_P(PacedRequestTest, TheFirstPassAfterTheRequestSeesIt) {
    int pid = client.start(with(paced_flags, {"init", "passes:6", "exit:0"}));
    ASSERT_TRUE(client.wait_report("pass ", 10));
    // Passes come a second apart, so 2.3 s places the request between two of them, away from
    // either start.
    nuvix_sleep(2.3);
    // Two time stamps enclose the placing of the request. A pass that starts between them may or
    // may not see it and is not judged.
    const double placed_before = dtime();
    ASSERT_TRUE(client.control(GetParam().message));
    const double placed = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    const auto passes = passes_of(client.read("app_report"));
    ASSERT_GE(passes.size(), 5u) << client.read("app_report");
    bool after = false;
    for (const auto& [start, seen] : passes) {
        // A flag seen this early would have been set without the request.
        if (start < placed_before) {
            EXPECT_THAT(seen, Not(HasSubstr(GetParam().seen))) << start;
        } else if (start > placed && !after) {
            // Only the first later pass is checked for the request and for its delay; the ones
            // after it tell nothing new.
            after = true;
            EXPECT_THAT(seen, HasSubstr(GetParam().seen)) << start;
            EXPECT_LT(start - placed, 1.5);
        }
    }
    // Without a pass after the request, the loop would have checked nothing and still passed.
    EXPECT_TRUE(after);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PacedRequestTest,
    ::testing::Values(PacedRequest{"<suspend/>", "suspended=1"},
                      PacedRequest{"<quit/>", "quit=1"},
                      PacedRequest{"<abort/>", "abort=1"},
                      PacedRequest{"<reread_app_info/>", "reread=1"}));

TEST_F(AttachedTest, PacedResumeIsSeenByTheFirstPassAfterIt) {
    int pid = client.start(with(paced_flags, {"init", "passes:7", "exit:0"}));
    ASSERT_TRUE(client.wait_report("pass ", 10));
    ASSERT_TRUE(client.control("<suspend/>"));
    nuvix_sleep(2.3);
    ASSERT_TRUE(client.control("<resume/>"));
    const double placed = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 20)), 0);
    const auto passes = passes_of(client.read("app_report"));
    // The passes are in the order they ran, so this is the earliest one that started after the
    // resume was placed.
    auto first_after = std::find_if(passes.begin(), passes.end(),
                                    [&](const auto& p) { return p.first > placed; });
    ASSERT_NE(first_after, passes.end());
    // Needed before std::prev below, which must not step back from the beginning.
    ASSERT_NE(first_after, passes.begin());
    // The pass just before the resume still saw the suspension, so the change falls exactly
    // between two neighbouring passes.
    EXPECT_THAT(std::prev(first_after)->second, HasSubstr("suspended=1"));
    EXPECT_THAT(first_after->second, HasSubstr("suspended=0"));
    EXPECT_LT(first_after->first - placed, 1.5);
}

// An application busy elsewhere (no pass reads the channels) still gets the client's
// requests within a second: the timer thread then reads them itself.
TEST_F(AttachedTest, PacedTimerThreadReadsTheChannelsWhenNoPassDoes) {
    // The watch step records when the flag changed and runs no passes, so only the timer thread is
    // left to read the channel.
    int pid = client.start(with(paced_flags, {"init", "watch:1", "exit:0"}));
    ASSERT_TRUE(client.wait_report("init 0", 10));
    nuvix_sleep(1.5);
    ASSERT_TRUE(client.control("<suspend/>"));
    const double placed = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    std::smatch m;
    const std::string report = client.read("app_report");
    ASSERT_TRUE(std::regex_search(report, m, std::regex("change 1 ([0-9.]+)"))) << report;
    // One second until the timer thread's next wake, and half a second for a loaded machine.
    EXPECT_LT(std::stod(m[1]) - placed, 1.5);
    EXPECT_FALSE(client.shm()->control_request.has_msg());
}

// Without act_directly nothing interrupts the application; with it, the 0.1 s signal holds
// the main thread while suspended.
TEST_F(AttachedTest, IntervalSignalOnlyWithActDirectly) {
    // The three runs add to the same report, so the lines are counted over all of them: two
    // without act_directly and one with it.
    EXPECT_EQ(SlotClient::exit_code(run(with(driver_flags, {"init", "itimer", "exit:0"}))), 0);
    EXPECT_EQ(SlotClient::exit_code(run(with(paced_flags, {"init", "itimer", "exit:0"}))), 0);
    EXPECT_EQ(SlotClient::exit_code(run(with(direct_flags, {"init", "itimer", "exit:0"}))), 0);
    const std::string report = client.read("app_report");
    EXPECT_EQ(count(report, "itimer 0 0 handler=default\n"), 2) << report;
    // The interval is given as seconds and microseconds: 0 and 100000 make 0.1 s.
    EXPECT_EQ(count(report, "itimer 0 100000 handler=set\n"), 1) << report;
}

// The timer thread wakes once a second but keeps every time: the checkpoint countdown,
// status once a second, elapsed time.
TEST_F(CheckpointTest, PacedCountdownAndStatusKeepTheirSeconds) {
    // The run lasts about 4.5 s: 2 s until the countdown allows a checkpoint, then the 2.5 s
    // sleep. The bounds below are set around that length.
    int pid = client.start(with(paced_flags, {"report_status=1", "init", "wait_checkpoint:10",
                                              "sleep:2.5", "report", "exit:0"}));
    std::vector<std::string> msgs;
    // Reads for longer than the run should last, so that the channel is free for each status.
    const double end = dtime() + 5.5;
    while (dtime() < end) {
        std::string m = SlotClient::receive(client.shm()->app_status, 0.05);
        if (!m.empty()) msgs.push_back(m);
    }
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), 0);
    // About one status a second over 4.5 s; the range from 4 to 7 allows for where the seconds
    // fall and for a slow start.
    EXPECT_GE(msgs.size(), 4u);
    EXPECT_LE(msgs.size(), 7u);
    const std::string report = client.read("app_report");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("checkpoint after ([0-9.]+) "))) << report;
    EXPECT_GT(std::stod(m[1]), 1.0);
    EXPECT_LT(std::stod(m[1]), 3.5);
    ASSERT_TRUE(std::regex_search(report, m, std::regex("elapsed=([0-9.]+)"))) << report;
    // Roughly 4.5 s are expected, so time is neither lost nor counted twice when the thread wakes
    // less often.
    EXPECT_GT(std::stod(m[1]), 3.0);
    EXPECT_LT(std::stod(m[1]), 7.0);
}

TEST_F(RuntimeTest, PacedDeadClientProcessIsNoticedWithinTenSeconds) {
    const int fake_client = stand_in_client();
    ASSERT_TRUE(
        client.prepare_attached("<client_pid>" + std::to_string(fake_client) + "</client_pid>\n"));
    // After two passes nothing in the application reads the channels any more, so noticing the
    // dead client is left to the timer thread.
    int pid = client.start(with(paced_flags, {"init", "passes:2", "wait:no_heartbeat:30", "exit:4"}));
    ASSERT_TRUE(client.wait_report("pass ", 10));
    kill(fake_client, SIGKILL);
    waitpid(fake_client, nullptr, 0);
    const double killed = dtime();
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 30)), 4);
    EXPECT_LT(dtime() - killed, 11.5);
    EXPECT_THAT(client.read("app_report"), Not(HasSubstr("no_heartbeat=1")));
    EXPECT_THAT(client.log(), HasSubstr(" NUVIX client no longer exists - exiting\n"));
}

// An application that initialises with the defaults (nuvix_init) lets the runtime act: the
// main thread is held while suspended, and the process ends on the timer thread, never in
// a signal handler: with the lock released and no finish file.
struct DefaultsEnding {
    const char* what;
    std::vector<std::string> messages;  // placed one after another, 1.5 s apart
    // The expected exit code, as SlotClient::exit_code gives it, not the raw wait status.
    int status;
};

void PrintTo(const DefaultsEnding& e, std::ostream* os) { *os << e.what; }

class DefaultsTest : public AttachedTest, public ::testing::WithParamInterface<DefaultsEnding> {};

// The steps would go on for 40 s and end with 5, so an early end with the expected code is the
// runtime's doing.
TEST_P(DefaultsTest, RuntimeEndsTheProcessOutsideTheSignalHandler) {
    int pid = client.start({"init_default", "spin:40", "finish:5"});
    ASSERT_TRUE(client.wait_report("init 0", 10));
    ASSERT_TRUE(ticks_move(5));
    for (const std::string& m : GetParam().messages) {
        ASSERT_TRUE(client.control(m));
        // Lets each message take effect before the next. In the suspended cases the main thread is
        // therefore already held when the quit or abort arrives.
        nuvix_sleep(1.5);
    }
    EXPECT_EQ(SlotClient::exit_code(client.wait_exit(pid, 10)), GetParam().status);
    EXPECT_FALSE(client.exists("nuvix_finish_called"));
    // The lock has to be gone even when the main thread was held at the moment of the ending.
    EXPECT_FALSE(client.exists("nuvix_lockfile"));
}

// Each ending is tried with the main thread running and with it suspended; the exit code must not
// depend on that.
INSTANTIATE_TEST_SUITE_P(
    Endings, DefaultsTest,
    ::testing::Values(DefaultsEnding{"quit", {"<quit/>"}, 0},
                      DefaultsEnding{"abort", {"<abort/>"}, 194},
                      // Held in the handler, the main thread is let go for the end.
                      DefaultsEnding{"quit while suspended", {"<suspend/>", "<quit/>"}, 0},
                      DefaultsEnding{"abort while suspended", {"<suspend/>", "<abort/>"}, 194}));

TEST_F(AttachedTest, DefaultsHoldTheMainThreadWhileSuspended) {
    // The same sequence as for an explicit act_directly=1, so the defaults must behave just like
    // that flag.
    suspend_holds_then_quit_ends_with_zero(client.start({"init_default", "spin:40", "finish:5"}));
}

}  // namespace
