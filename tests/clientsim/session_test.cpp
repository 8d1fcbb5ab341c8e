// Whole clientsim sessions: the built clientsim runs channel_app in a fresh slot, and the
// tests look at what reached the application (its log of client messages, the slot's
// files) and at clientsim's report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_reader.h"

namespace fs = std::filesystem;

namespace {

// One message as channel_app logged it: when it came, in which run, on which channel and with what
// text.
struct LOG_ENTRY {
    double t = 0;
    int run = 0;
    std::string channel;
    std::string text;
};

// A file that cannot be opened gives an empty string, not a failure, so an absent log looks the
// same as a log without messages.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A test sets options, adds a script if it needs one, calls run() and then looks at report(),
// log() and the slot. Options and slot last for the whole test, so a second run() in the same test
// starts from what the first one left.
class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/clientsim_session_XXXXXX";
        dir = mkdtemp(templ);
        // The slot is named here but not created: that is clientsim's work, and one test checks
        // that it has not happened. A test that needs something in the slot beforehand makes it
        // itself.
        slot = dir + "/slots/0";
        project = dir + "/projects/p";
        fs::create_directories(project);
    }
    void TearDown() override {
        // After a failed check the directory stays, so that the script, the report and the slot
        // can be examined.
        if (!HasFailure()) fs::remove_all(dir);
        else fprintf(stderr, "session left in %s\n", dir.c_str());
    }

    // Call this after assigning options, because an assignment would throw away the two entries
    // added here.
    void script(const std::string& text) {
        std::ofstream(dir + "/script") << text;
        options.push_back("--script");
        options.push_back(dir + "/script");
    }

    // Runs clientsim with the options and channel_app with `actions`; its exit status.
    int run(const std::vector<std::string>& actions) { return wait_for(start(actions)); }

    // Gives -1 when clientsim was ended by a signal, so a crash cannot pass for an exit status.
    // The tests expect 0 for a session that was carried out, whatever became of the program, 1 for
    // a failed setup and 2 for a bad script.
    static int wait_for(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts clientsim as run() does; its process id.
    pid_t start(const std::vector<std::string>& actions) {
        std::vector<std::string> args = {CLIENTSIM_BIN, "--slot", slot, "--report",
                                         dir + "/report.json", "--timeout", "20"};
        // The test's options come after the defaults, so a repeated one can replace them:
        // "--timeout 1" wins over the 20 above. What follows "--" is the program and its actions.
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        args.push_back(program);
        args.insert(args.end(), actions.begin(), actions.end());
        // These pointers lead into the strings of args, which therefore must not change before
        // execv. The list ends with a null pointer, as execv requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open((dir + "/summary.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // clientsim's standard output goes to a file in the test's directory; its standard
            // error still appears with the test's own output.
            dup2(out, 1);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit ends the child without running the test program's
            // exit handlers or flushing its copied buffers, and 127 makes the status check in the
            // parent fail.
            _exit(127);
        }
        return pid;
    }

    // Call it after clientsim has been waited for: it reads the file as it stands and does not
    // wait for it to appear.
    JSON report() {
        const std::string text = read_text(dir + "/report.json");
        return JSON_READER(text).parse();
    }

    // Returns the entries in the order in which they were logged. An empty channel name selects
    // all channels.
    std::vector<LOG_ENTRY> log(const std::string& channel = "") {
        std::vector<LOG_ENTRY> entries;
        std::istringstream in(read_text(slot + "/channel_app.log"));
        std::string line;
        while (std::getline(in, line)) {
            LOG_ENTRY e;
            // The numbers added below are the lengths of these markers: 5 for " run=", 9 for "
            // channel=" and 6 for " text=". From " run=2 channel=heartbeat text=<heartbeat/>" come
            // run 2, "heartbeat" and "<heartbeat/>". The text is last and runs to the end of the
            // line, so it may contain spaces.
            const size_t run_at = line.find(" run="), ch_at = line.find(" channel="),
                         text_at = line.find(" text=");
            e.t = atof(line.c_str() + 2);
            e.run = atoi(line.c_str() + run_at + 5);
            e.channel = line.substr(ch_at + 9, text_at - ch_at - 9);
            e.text = line.substr(text_at + 6);
            if (channel.empty() || e.channel == channel) entries.push_back(e);
        }
        return entries;
    }

    // Reduces a channel to its texts in order, so a test can compare the whole sequence, and its
    // length, with one expectation.
    std::vector<std::string> texts(const std::string& channel) {
        std::vector<std::string> out;
        for (const auto& e : log(channel)) out.push_back(e.text);
        return out;
    }

    std::string dir, slot, project;
    std::string program = CHANNEL_APP_BIN;
    std::vector<std::string> options;
};

TEST_F(SessionTest, ControlActionsReachTheControlChannelInOrder) {
    // Quitting would otherwise lead to a restart, and the checks below are about a single run.
    options = {"--max-restarts", "0"};
    script("0.2 suspend\n0.3 resume\n0.4 abort\n0.5 network_available\n0.6 quit\n");
    // The application leaves when it has seen the last request of the script, so the four before
    // it have had their turn by then.
    ASSERT_EQ(run({"wait:<quit/>", "exit:0"}), 0);
    EXPECT_EQ(texts("control_request"),
              (std::vector<std::string>{"<suspend/>", "<resume/>", "<abort/>",
                                        "<network_available/>", "<quit/>"}));
    const JSON r = report();
    ASSERT_EQ(r["script"].size(), 5u);
    for (const JSON& ev : r["script"].items) {
        // played is null for an event that was not carried out, and result is empty when there was
        // nothing to complain about.
        EXPECT_FALSE(ev["played"].is_null()) << ev["text"].s;
        EXPECT_EQ(ev["run"].n, 1);
        EXPECT_EQ(ev["result"].s, "");
    }
    EXPECT_TRUE(r["runs"][0]["quit_sent"].b);
    EXPECT_EQ(r["outcome"].s, "quit; restart limit reached");
}

TEST_F(SessionTest, RereadRewritesInitDataBeforeTheRequest) {
    std::ofstream(dir + "/prefs.xml") << "<global_preferences>\n<max_bytes_sec_down>5000</max_bytes_sec_down>\n"
                                         "</global_preferences>\n";
    options = {"--ncpus", "2"};
    // A single event draws on two sources: the download limit comes from the preferences file, the
    // other three values from the line itself.
    script("0.3 reread cpu_usage_limit=40 ncpus=3 prefs=" + dir + "/prefs.xml max_bytes_sec_up=700\n");
    // Directly after the request the application checks that no init_data.xml.new is left, so the
    // new data must be in place before the request goes out. Otherwise the application could read
    // the old values.
    ASSERT_EQ(run({"save_init_data", "wait:<reread_app_info/>", "expect_no_file:init_data.xml.new",
                   "run:0", "trickle:x:y", "sleep:0.3", "exit:0"}),
              0);
    // The application's copy from its start holds the old values, the slot's file the new.
    const std::string before = read_text(slot + "/init_data.1.xml");
    const std::string after = read_text(slot + "/init_data.xml");
    EXPECT_NE(before.find("<ncpus>2.000000</ncpus>"), std::string::npos);
    EXPECT_NE(after.find("<ncpus>3.000000</ncpus>"), std::string::npos);
    EXPECT_NE(after.find("<cpu_usage_limit>40.000000</cpu_usage_limit>"), std::string::npos);
    EXPECT_NE(after.find("<max_bytes_sec_down>5000.000000</max_bytes_sec_down>"), std::string::npos);
    EXPECT_NE(after.find("<max_bytes_sec_up>700.000000</max_bytes_sec_up>"), std::string::npos);
    EXPECT_EQ(texts("control_request"), std::vector<std::string>{"<reread_app_info/>"});
}

TEST_F(SessionTest, BadRereadPreferencesAreReportedAndNothingIsSent) {
    script("0.2 reread prefs=" + dir + "/missing.xml\n");
    // An event that fails does not end the session: the program runs on to its own exit and
    // clientsim still returns 0.
    ASSERT_EQ(run({"sleep:0.6", "exit:0"}), 0);
    EXPECT_TRUE(texts("control_request").empty());
    const JSON ev = report()["script"][0];
    EXPECT_TRUE(ev["played"].is_null());
    EXPECT_NE(ev["result"].s.find("cannot read preferences"), std::string::npos);
}

TEST_F(SessionTest, HeartbeatsCarryWorkingSetAndNetworkSuspensionUntilStopped) {
    options = {"--wss", "1000", "--max-wss", "2000"};
    // The windows are wider than a heartbeat's period, so each holds one however the
    // ticks fall.
    script("1.5 suspend_network on\n3.0 suspend_network off\n4.5 heartbeats off\n");
    ASSERT_EQ(run({"sleep:6", "exit:0"}), 0);
    const std::vector<LOG_ENTRY> beats = log("heartbeat");
    ASSERT_GE(beats.size(), 4u);
    const std::string plain = "<heartbeat/><wss>1000.000000</wss><max_wss>2000.000000</max_wss>";
    EXPECT_EQ(beats.front().text, plain);
    EXPECT_EQ(beats.back().text, plain);
    int suspended = 0;
    for (const auto& b : beats) {
        // A suspended heartbeat is the plain text with one element added at the end; anything else
        // has to equal the plain text exactly.
        if (b.text == plain + "<suspend_network>1</suspend_network>") suspended++;
        else EXPECT_EQ(b.text, plain);
        // This allows 0.7 s after the stop at 4.5 for delivery and for differences in timing.
        EXPECT_LT(b.t, 5.2) << "heartbeat after they were stopped";
    }
    EXPECT_GE(suspended, 1);
    // Both sides must count the same number, so no heartbeat was lost or logged twice.
    EXPECT_EQ(report()["heartbeats"]["sent"].n, static_cast<double>(beats.size()));
}

TEST_F(SessionTest, NoHeartbeatOptionSendsNoneUntilTheScriptStartsThem) {
    options = {"--no-heartbeat"};
    // Both events are due at the same time and are played in written order, so the first heartbeat
    // already carries the limit. It has no wss element because none was given.
    script("1.0 max_wss 5000\n1.0 heartbeats on\n");
    ASSERT_EQ(run({"sleep:2.3", "exit:0"}), 0);
    const std::vector<LOG_ENTRY> beats = log("heartbeat");
    ASSERT_GE(beats.size(), 1u);
    EXPECT_GE(beats.front().t, 0.9);
    EXPECT_EQ(beats.front().text, "<heartbeat/><max_wss>5000.000000</max_wss>");
}

TEST_F(SessionTest, TrickleDownAndUploadStatusFilesExistWhenTheirNoticeArrives) {
    script("0.2 trickle_down msg <message>go on</message>\n0.3 upload_status result.zip -161\n");
    // Each file is looked for as soon as its notice has been read. If the notice were sent first,
    // this check could run before the file existed.
    ASSERT_EQ(run({"wait:<have_trickle_down/>", "expect_file:trickle_down_msg",
                   "wait:<upload_file_status/>", "expect_file:nuvix_ufs_result.zip", "exit:0"}),
              0);
    // clientsim adds a newline to the body given in the script.
    EXPECT_EQ(read_text(slot + "/trickle_down_msg"), "<message>go on</message>\n");
    EXPECT_EQ(read_text(slot + "/nuvix_ufs_result.zip"), "<status>-161</status>\n");
    // The notice about an upload's status travels on the trickle_down channel too.
    EXPECT_EQ(texts("trickle_down"),
              (std::vector<std::string>{"<have_trickle_down/>", "<upload_file_status/>"}));
}

TEST_F(SessionTest, UploadStatusLineIsWrittenAsGiven) {
    script("0.2 upload_status_line result.zip <status>0x1f</status>\n");
    ASSERT_EQ(run({"wait:<upload_file_status/>", "expect_file:nuvix_ufs_result.zip", "exit:0"}), 0);
    // The hexadecimal text has to arrive unconverted, with just a newline added.
    EXPECT_EQ(read_text(slot + "/nuvix_ufs_result.zip"), "<status>0x1f</status>\n");
}

TEST_F(SessionTest, EveryKindOfApplicationMessageIsRecorded) {
    // The second status differs from the first in three places: more CPU time, a higher fraction
    // and extra elements. last_status must therefore show 5.5 and 0.5, not the earlier 4 and 0.25.
    ASSERT_EQ(run({"send:app_status:<current_cpu_time>4.000000e+00</current_cpu_time>\n"
                   "<checkpoint_cpu_time>3.000000e+00</checkpoint_cpu_time>\n"
                   "<fraction_done>2.500000e-01</fraction_done>\n",
                   "send:app_status:<current_cpu_time>5.500000e+00</current_cpu_time>\n"
                   "<checkpoint_cpu_time>3.000000e+00</checkpoint_cpu_time>\n"
                   "<want_network>1</want_network>\n<fraction_done>5.000000e-01</fraction_done>\n"
                   "<bytes_sent>10.000000</bytes_sent>\n<bytes_received>20.000000</bytes_received>\n",
                   "trickle:progress:<p>half</p>", "upload:result.zip",
                   "send:graphics_reply:<web_graphics_url>http://localhost:8080</web_graphics_url>",
                   "send:graphics_reply:<remote_desktop_addr>localhost:5900</remote_desktop_addr>",
                   "send:control_reply:<ok/>", "sleep:0.4", "exit:0"}),
              0);
    const JSON r = report();
    std::vector<std::string> channels;
    for (const JSON& m : r["messages"].items) channels.push_back(m["channel"].s);
    // A trickle and an upload request are both announced on trickle_up, which explains the two
    // entries in a row.
    EXPECT_EQ(channels, (std::vector<std::string>{"app_status", "app_status", "trickle_up",
                                                  "trickle_up", "graphics_reply",
                                                  "graphics_reply", "control_reply"}));
    EXPECT_EQ(r["messages"][2]["text"].s, "<have_new_trickle_up/>\n");
    EXPECT_EQ(r["status_messages"].n, 2);
    const JSON& st = r["last_status"];
    EXPECT_DOUBLE_EQ(st["current_cpu_time"].n, 5.5);
    EXPECT_DOUBLE_EQ(st["checkpoint_cpu_time"].n, 3);
    EXPECT_DOUBLE_EQ(st["fraction_done"].n, 0.5);
    EXPECT_DOUBLE_EQ(st["bytes_sent"].n, 10);
    EXPECT_DOUBLE_EQ(st["bytes_received"].n, 20);
    EXPECT_TRUE(st["want_network"].b);
    ASSERT_EQ(r["trickles_up"].size(), 1u);
    EXPECT_EQ(r["trickles_up"][0]["variety"].s, "progress");
    EXPECT_EQ(r["trickles_up"][0]["text"].s, "<p>half</p>");
    EXPECT_EQ(r["trickles_up"][0]["error"].n, 0);
    ASSERT_EQ(r["upload_requests"].size(), 1u);
    EXPECT_EQ(r["upload_requests"][0]["name"].s, "result.zip");
    // The two graphics replies carry one address each; the report has to keep both, so the second
    // may not wipe out the first.
    EXPECT_EQ(r["graphics"]["web_graphics_url"].s, "http://localhost:8080");
    EXPECT_EQ(r["graphics"]["remote_desktop_addr"].s, "localhost:5900");
    // Taken by the client, as a client takes them.
    EXPECT_FALSE(fs::exists(slot + "/trickle_up.xml"));
    EXPECT_FALSE(fs::exists(slot + "/nuvix_ufr_result.zip"));
}

TEST_F(SessionTest, MalformedTrickleFileIsReportedWithItsText) {
    // The notice is sent by hand without writing a trickle file. The report still gets an entry
    // for it, with an error number in place of a message.
    ASSERT_EQ(run({"send:trickle_up:<have_new_trickle_up/>\n", "sleep:0.4", "exit:0"}), 0);
    const JSON r = report();
    ASSERT_EQ(r["trickles_up"].size(), 1u);
    EXPECT_EQ(r["trickles_up"][0]["error"].n, -161);  // no trickle_up.xml at all
}

TEST_F(SessionTest, TemporaryExitRestartsWithCheckpointedProgress) {
    // The restart delay given here takes the place of the 3600 that the application asks for;
    // without it the test would outlast its timeout.
    options = {"--restart-delay", "0.3", "--wu-cpu-time", "2", "--starting-elapsed-time", "10"};
    // The first status repeats the checkpoint time of 2 that the task started with, so it marks no
    // new progress. The second, half a second later, moves it to 12.5, and that is the moment
    // whose elapsed time counts.
    ASSERT_EQ(run({"save_init_data", "run:1",
                   "send:app_status:<current_cpu_time>9.000000e+00</current_cpu_time>\n"
                   "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n",
                   "sleep:0.5",
                   "send:app_status:<current_cpu_time>1.300000e+01</current_cpu_time>\n"
                   "<checkpoint_cpu_time>1.250000e+01</checkpoint_cpu_time>\n",
                   "sleep:0.3", "temp_exit:3600:VM busy",
                   "run:2", "expect_no_file:nuvix_temporary_exit", "finish:0:all done"}),
              0);
    const JSON r = report();
    ASSERT_EQ(r["runs"].size(), 2u);
    const JSON& first = r["runs"][0];
    EXPECT_EQ(first["temporary_exit"]["delay"].n, 3600);
    EXPECT_EQ(first["temporary_exit"]["reason"].s, "VM busy");
    EXPECT_DOUBLE_EQ(first["restart_delay"].n, 0.3);
    EXPECT_DOUBLE_EQ(first["checkpoint_cpu_time"].n, 12.5);
    const double checkpoint_elapsed = first["checkpoint_elapsed_time"].n;
    // The elapsed time starts at 10, so a checkpoint about 0.5 s into the run gives roughly 10.5.
    // Had the first status been taken as the checkpoint, the value would be close to 10 and fail
    // here.
    EXPECT_GT(checkpoint_elapsed, 10.4);  // the second status came 0.5 s into the run
    EXPECT_LT(checkpoint_elapsed, 10 + first["elapsed"].n);

    const JSON& second = r["runs"][1];
    // The second run starts from the checkpoint at 12.5, not from the 13 last reported: work done
    // after a checkpoint is lost.
    EXPECT_DOUBLE_EQ(second["wu_cpu_time"].n, 12.5);
    // The report gives times to the millisecond; each end may round either way.
    EXPECT_GE(second["start"].n - first["end"].n, 0.3 - 0.001);
    EXPECT_EQ(second["finish_file"]["status"].n, 0);
    EXPECT_EQ(second["finish_file"]["message"].s, "all done");
    EXPECT_EQ(r["outcome"].s, "finished with status 0");

    EXPECT_NE(read_text(slot + "/init_data.1.xml").find("<wu_cpu_time>2.000000</wu_cpu_time>"),
              std::string::npos);
    const std::string restarted = read_text(slot + "/init_data.2.xml");
    // The copies saved by the two runs show that the application itself was given the new values,
    // not just the report.
    EXPECT_NE(restarted.find("<wu_cpu_time>12.500000</wu_cpu_time>"), std::string::npos);
    EXPECT_EQ(restarted.find("<starting_elapsed_time>10.000000</starting_elapsed_time>"),
              std::string::npos);
}

TEST_F(SessionTest, RestartsStopAtTheLimitAndRunEventsWaitForTheirRun) {
    options = {"--max-restarts", "2", "--restart-delay", "0"};
    // The first event waits for run 2. The second names a run that the limit rules out, so it
    // stays unplayed and the report says why.
    script("r2+0.1 suspend\nr9+0 abort\n");
    ASSERT_EQ(run({"sleep:0.4", "temp_exit:0"}), 0);
    const JSON r = report();
    // Two restarts make three runs: the first start is not counted as a restart.
    ASSERT_EQ(r["runs"].size(), 3u);
    EXPECT_EQ(r["outcome"].s, "temporary exit; restart limit reached");
    const std::vector<LOG_ENTRY> control = log("control_request");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].run, 2);
    EXPECT_EQ(r["script"][0]["run"].n, 2);
    EXPECT_TRUE(r["script"][1]["played"].is_null());
    EXPECT_EQ(r["script"][1]["result"].s, "not played: the session ended first");
}

TEST_F(SessionTest, QuitLeadsToARestartAsTheClientResumesTheTask) {
    options = {"--restart-delay", "0"};
    script("0.3 quit\n");
    // An exit with status 0 after a quit, with no finish file, leaves the task unfinished, so it
    // is started again. The second run does write a finish file, and that ends the session.
    ASSERT_EQ(run({"run:1", "wait:<quit/>", "exit:0", "run:2", "finish:3"}), 0);
    const JSON r = report();
    ASSERT_EQ(r["runs"].size(), 2u);
    EXPECT_EQ(r["runs"][1]["exit_status"].n, 3);
    EXPECT_FALSE(r["runs"][1]["lock_file_left"].b);
    EXPECT_EQ(r["outcome"].s, "finished with status 3");
}

TEST_F(SessionTest, KillSendsTheSignalAndTheSignalIsRecorded) {
    script("0.3 kill TERM\n");
    // The program creates its lock file and hangs, so the signal is the one way it can end and
    // nothing removes the lock.
    ASSERT_EQ(run({"touch:nuvix_lockfile", "hang"}), 0);
    const JSON r = report();
    EXPECT_EQ(r["runs"][0]["signal"].n, 15);
    EXPECT_TRUE(r["runs"][0]["lock_file_left"].b);
    // A run ended by a signal has no exit status; null keeps that apart from status 0.
    EXPECT_TRUE(r["runs"][0]["exit_status"].is_null());
    EXPECT_EQ(r["outcome"].s, "ended by signal 15");
}

TEST_F(SessionTest, DyingClientStopsEverythingAndItsProcessDisappears) {
    // This option puts a process id into the init data, so that the application has a process
    // whose end it can notice.
    options = {"--client-pid"};
    script("0.3 die\n0.6 suspend\n");
    // After the client is gone the program stays another 1.5 s, so a suspend at 0.6 or a further
    // heartbeat would reach the log if one were still sent.
    ASSERT_EQ(run({"expect_client_gone:5", "sleep:1.5", "exit:7"}), 0);
    const JSON r = report();
    EXPECT_TRUE(r["client_died"].b);
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 7);
    EXPECT_TRUE(r["script"][1]["played"].is_null());
    EXPECT_EQ(r["script"][1]["result"].s, "not played: the client died");
    EXPECT_TRUE(texts("control_request").empty());
    // 0.5 is the death at 0.3 plus some slack. A log without heartbeats satisfies the loop as
    // well.
    for (const auto& b : log("heartbeat")) EXPECT_LT(b.t, 0.5);
    EXPECT_NE(r["outcome"].s.find("after the client died"), std::string::npos);
}

TEST_F(SessionTest, WithoutClientPidTheInitDataNamesNone) {
    ASSERT_EQ(run({"exit:0"}), 0);
    // 0 stands for no client process to watch.
    EXPECT_NE(read_text(slot + "/init_data.xml").find("<client_pid>0</client_pid>"),
              std::string::npos);
}

TEST_F(SessionTest, WithoutTemplateProgressCoversTheWholeTask) {
    ASSERT_EQ(run({"exit:0"}), 0);
    const std::string aid = read_text(slot + "/init_data.xml");
    // The match stops after the first digit, so the number of decimals may vary. From 0 to 1 means
    // that the task's own fraction is the whole progress.
    EXPECT_NE(aid.find("<fraction_done_start>0"), std::string::npos);
    EXPECT_NE(aid.find("<fraction_done_end>1"), std::string::npos);
}

// Without options the init data is that of a current client on a host with hardware
// virtualisation; options given empty or old stay as given.
TEST_F(SessionTest, DefaultsAreACurrentClientOnAHostWithVirtualisation) {
    ASSERT_EQ(run({"exit:0"}), 0);
    std::string aid = read_text(slot + "/init_data.xml");
    EXPECT_NE(aid.find("<major_version>7</major_version>\n<minor_version>20</minor_version>\n"
                       "<release>2</release>"),
              std::string::npos)
        << aid;
    // The spaces on both sides make it a whole word in the feature list, not part of a longer one.
    EXPECT_NE(aid.find(" vmx "), std::string::npos) << aid;
    // Processors seen from inside a virtual machine usually show this flag, so its absence
    // describes a real host.
    EXPECT_EQ(aid.find("hypervisor"), std::string::npos) << aid;

    // An empty feature list is a value in its own right and must not bring back the default. The
    // second session reuses the slot, so its init data replaces the first one's.
    options = {"--client-version", "7.2.0", "--processor-features", ""};
    ASSERT_EQ(run({"exit:0"}), 0);
    aid = read_text(slot + "/init_data.xml");
    EXPECT_NE(aid.find("<minor_version>2</minor_version>\n<release>0</release>"),
              std::string::npos);
    EXPECT_EQ(aid.find("vmx"), std::string::npos);
}

TEST_F(SessionTest, TimeoutEndsTheProgram) {
    options = {"--timeout", "1"};
    // The program never ends by itself, so clientsim has to kill it, which the report shows as
    // signal 9. clientsim still counts this as a completed session and returns 0.
    ASSERT_EQ(run({"hang"}), 0);
    const JSON r = report();
    EXPECT_TRUE(r["timed_out"].b);
    EXPECT_EQ(r["runs"][0]["signal"].n, 9);
    EXPECT_EQ(r["outcome"].s, "timed out after 1 s");
}

TEST_F(SessionTest, TerminatingClientsimEndsTheProgramAndStillReports) {
    const pid_t pid = start({"hang"});
    // Once the program runs, its start counter exists.
    for (int i = 0; i < 200 && !fs::exists(slot + "/channel_app.runs"); i++) usleep(10000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid), 0);
    const JSON r = report();
    EXPECT_TRUE(r["interrupted"].b);
    // clientsim received SIGTERM but ends the program with signal 9, so the number shows that the
    // program was killed by clientsim.
    EXPECT_EQ(r["runs"][0]["signal"].n, 9);
    EXPECT_EQ(r["outcome"].s, "interrupted");
}

TEST_F(SessionTest, MissingProgramIsReportedAsNotStarted) {
    program = dir + "/no_such_program";
    // A program that cannot be started is an outcome of the session, so clientsim returns 0,
    // unlike after a failed setup.
    ASSERT_EQ(run({}), 0);
    const JSON r = report();
    EXPECT_EQ(r["runs"][0]["start_error"].n, -148);
    EXPECT_NE(r["outcome"].s.find("could not be started"), std::string::npos);
}

TEST_F(SessionTest, SlotIsPreparedAsTheClientDoes) {
    std::ofstream(project + "/vm_image.vdi") << "disk";
    std::ofstream(project + "/vbox_job.xml") << "<vbox_job/>";
    std::ofstream(dir + "/local.txt") << "local";
    std::ofstream(dir + "/prefs.xml") << "<global_preferences>\n<cpu_usage_limit>75</cpu_usage_limit>\n"
                                         "</global_preferences>\n";
    // --link leaves a small file naming the target, --symlink a real symbolic link and --copy the
    // contents. In a pair such as "local.txt=input.txt" the source comes first and the name in the
    // slot second; without "=" the name stays the same.
    options = {"--project-dir", project, "--link", "vbox_job.xml", "--symlink",
               "vm_image.vdi=vm_image.vdi", "--copy", dir + "/local.txt=input.txt",
               "--result-name", "task_17_0", "--wu-name", "task_17", "--slot-number", "3",
               "--client-version", "7.20.2", "--processor-features", "fpu vmx sse2",
               "--ncpus", "4", "--checkpoint-period", "120", "--prefs", dir + "/prefs.xml",
               "--http-proxy", "proxy.example:3128"};
    // Left by an earlier session in the same slot: not this run's ending.
    fs::create_directories(slot);
    // If this old file were not removed before the start, the outcome below would be "finished
    // with status 5".
    std::ofstream(slot + "/nuvix_finish_called") << "5\n";
    ASSERT_EQ(run({"exit:0"}), 0);
    EXPECT_EQ(report()["outcome"].s, "exited with status 0 without a finish file");
    // The path is relative to the slot: from slots/0 two steps up lead to the test's directory,
    // and from there to projects/p.
    EXPECT_EQ(read_text(slot + "/vbox_job.xml"),
              "<soft_link>../../projects/p/vbox_job.xml</soft_link>\n");
    EXPECT_EQ(fs::read_symlink(slot + "/vm_image.vdi"), "../../projects/p/vm_image.vdi");
    // Reading through the link proves that its relative target can be reached from the slot.
    EXPECT_EQ(read_text(slot + "/vm_image.vdi"), "disk");
    EXPECT_EQ(read_text(slot + "/input.txt"), "local");
    EXPECT_EQ(fs::file_size(slot + "/nuvix_mmap_file"), 8192u);

    const std::string aid = read_text(slot + "/init_data.xml");
    // Several options are split or reformatted on their way: 7.20.2 becomes three elements, the
    // proxy is divided at its colon into name and port, and counts are written with six decimals.
    for (const char* line :
         {"<app_init_data>\n", "<major_version>7</major_version>\n",
          "<minor_version>20</minor_version>\n", "<release>2</release>\n",
          "<wu_name>task_17</wu_name>\n", "<result_name>task_17_0</result_name>\n",
          "<shm_key>-1</shm_key>\n", "<slot>3</slot>\n", "<ncpus>4.000000</ncpus>\n",
          "<checkpoint_period>120.000000</checkpoint_period>\n",
          "<p_features>fpu vmx sse2</p_features>", "<cpu_usage_limit>75.000000</cpu_usage_limit>",
          "<use_http_proxy/>", "<http_server_name>proxy.example</http_server_name>",
          "<http_server_port>3128</http_server_port>", "<app_file>vbox_job.xml</app_file>\n",
          "<app_file>input.txt</app_file>\n", "</app_init_data>\n"}) {
        EXPECT_NE(aid.find(line), std::string::npos) << line;
    }
    EXPECT_NE(aid.find("<project_dir>" + project + "</project_dir>"), std::string::npos);
}

TEST_F(SessionTest, TemplateValuesAreKeptUnlessAnOptionOverridesThem) {
    std::ofstream(dir + "/template.xml")
        << "<app_init_data>\n<user_name>Ann &amp; Bob</user_name>\n"
           "<result_name>from_template</result_name>\n<app_name>vm_wrapper</app_name>\n"
           "<rsc_memory_bound>1000000.0</rsc_memory_bound>\n</app_init_data>\n";
    options = {"--init-data", dir + "/template.xml", "--result-name", "from_option"};
    ASSERT_EQ(run({"exit:0"}), 0);
    const std::string aid = read_text(slot + "/init_data.xml");
    // The entity comes out as it went in, neither left decoded nor encoded twice.
    EXPECT_NE(aid.find("<user_name>Ann &amp; Bob</user_name>"), std::string::npos);
    EXPECT_NE(aid.find("<app_name>vm_wrapper</app_name>"), std::string::npos);
    EXPECT_NE(aid.find("<result_name>from_option</result_name>"), std::string::npos);
    // The template's 1000000.0 comes back with six decimals, so this value was read as a number
    // and written anew, not copied as text.
    EXPECT_NE(aid.find("<rsc_memory_bound>1000000.000000</rsc_memory_bound>"), std::string::npos);
}

TEST_F(SessionTest, SetupFailuresAreReportedAndNothingRuns) {
    fs::create_directories(dir + "/slots");
    // A plain file occupies the slot's path, so the directory cannot be made. The report lies
    // outside the slot and can still be written.
    std::ofstream(slot) << "a file where the slot should be";
    EXPECT_EQ(run({"exit:0"}), 1);
    const JSON r = report();
    EXPECT_EQ(r["outcome"].s, "setup failed");
    EXPECT_NE(r["setup_error"].s.find("slot directory"), std::string::npos);
    EXPECT_EQ(r["runs"].size(), 0u);
}

TEST_F(SessionTest, BadScriptIsRefusedBeforeAnythingStarts) {
    // The first line is valid and the second is not. The whole script is checked before the slot
    // is created, so not even the good event gets a chance to run.
    script("1 suspend\nnever mind\n");
    EXPECT_EQ(run({"exit:0"}), 2);
    EXPECT_FALSE(fs::exists(slot));
}

}  // namespace
