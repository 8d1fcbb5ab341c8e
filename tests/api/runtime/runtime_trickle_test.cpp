// Trickles, uploads, announcements and the timer callback of an application without a
// client (standalone), where the slot's files show exactly what the calls leave.
#include <sys/stat.h>

#include "filesys.h"
#include "runtime_fixture.h"

using ::testing::HasSubstr;

namespace {

// Each test hands one list of steps to the application, requires exit code 0, and only then reads
// what the run left in the slot. SlotClient::exit_code gives -1 for a signal or a timeout, so such
// a run stops the test before the file checks.
const std::vector<std::string> standalone = {"main_process=1", "init"};

std::vector<std::string> then(const std::vector<std::string>& steps) {
    std::vector<std::string> args = standalone;
    args.insert(args.end(), steps.begin(), steps.end());
    args.push_back("exit:0");
    return args;
}

TEST_F(RuntimeTest, TrickleFileHoldsTheVarietyLineAndTheTextAsGiven) {
    ASSERT_EQ(SlotClient::exit_code(run(then(
                  {"trickle_up:first:old text", "trickle_up:progress:<p>half</p>\r\nno end"}))),
              0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("trickle_up 0\ntrickle_up 0\n"));
    // The whole content is compared, so nothing of the first trickle may remain. The \r\n and the
    // missing final newline must survive too.
    EXPECT_EQ(client.read("trickle_up.xml"), "<variety>progress</variety>\n<p>half</p>\r\nno end");
}

TEST_F(RuntimeTest, UploadRequestIsAnEmptyFileNamedAfterTheLogicalName) {
    // The prefix nuvix_ufr_ takes 10 characters: 245 more make 255, the usual Linux limit for a
    // file name, and 246 go one over.
    const std::string longest(245, 'x');
    const std::string too_long(246, 'y');
    // A directory already holding the request's name makes creating that file fail.
    ASSERT_EQ(mkdir((client.slot() / "nuvix_ufr_blocked").c_str(), 0755), 0);
    ASSERT_EQ(SlotClient::exit_code(run(then({"upload:out.zip", "upload:" + longest,
                                              "upload:" + too_long, "upload:blocked"}))),
              0);
    EXPECT_THAT(client.read("app_report"),
                HasSubstr("upload_file out.zip 0\nupload_file " + longest + " 0\nupload_file " +
                          too_long + " -118\nupload_file blocked -108\n"));
    EXPECT_TRUE(client.exists("nuvix_ufr_out.zip"));
    EXPECT_EQ(client.read("nuvix_ufr_out.zip"), "");
    EXPECT_TRUE(client.exists("nuvix_ufr_" + longest));
    // The refused name created nothing, not even a file under a cut name.
    DirScanner scan(client.slot().path());
    // The prefix plus a single y matches a shortened name of whatever length.
    for (std::string name; scan.scan(name);) {
        EXPECT_EQ(name.find("nuvix_ufr_y"), std::string::npos) << name;
    }
}

TEST_F(RuntimeTest, AnnouncementsAreIgnoredWithoutAClient) {
    ASSERT_EQ(
        SlotClient::exit_code(run(then({"web_graphics_url:http://localhost:8080/",
                                        "remote_desktop_addr:localhost:5900", "announcements"}))),
        0);
    EXPECT_THAT(client.read("app_report"), HasSubstr("announcements web=0: remote=0:\n"));
}

TEST_F(RuntimeTest, TimerCallbackIsCalledOnceASecond) {
    ASSERT_EQ(SlotClient::exit_code(
                  run(then({"callback_count", "timer_callback", "sleep:3.5", "callback_count"}))),
              0);
    const std::string report = client.read("app_report");
    EXPECT_THAT(report, HasSubstr("callback_count 0\n"));
    // The step reports twice; rfind picks the count after the sleep. In 3.5 seconds about three
    // ticks are due, hence 2 to 4.
    const size_t last = report.rfind("callback_count ");
    const int calls = atoi(report.c_str() + last + strlen("callback_count "));
    EXPECT_GE(calls, 2);  // a loaded machine may stretch the ticks
    EXPECT_LE(calls, 4);
}

}  // namespace
