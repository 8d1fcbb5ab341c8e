// Trickles, uploads, network, announcements and the graphics status of an application
// under the client simulator, with the options of the wrapper's driver: the runtime only
// records the client's requests.
#include <sys/stat.h>

#include <regex>

#include "clientsim_session.h"
#include "filesys.h"
#include "util.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::vector<std::string> driver = {"main_process=1", "watch_heartbeat=1",
                                         "obey_control_msgs=1"};

class TrickleSession : public ClientsimTest {
  protected:
    std::string app_report() const { return read("app_report", slot()); }
    // The report's lines that start with `word` and a blank.
    std::vector<std::string> report_lines(const std::string& word) const {
        std::vector<std::string> lines;
        std::istringstream in(app_report());
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, word.size() + 1, word + " ") == 0) lines.push_back(line);
        }
        return lines;
    }
    // A trickle whose file fails gives `result` and never reaches the client.
    void expect_trickle_lost(const std::string& result, const std::string& text = "<a/>",
                             const std::string& before = "sleep:0") {
        JSON r = session("", with(driver, {"init", before, "trickle_up:lost:" + text, "sleep:2.5",
                                           "exit:0"}));
        EXPECT_THAT(report_lines("trickle_up"), ElementsAre(result));
        EXPECT_EQ(r["trickles_up"].size(), 0u);
        EXPECT_TRUE(messages(r, "trickle_up").empty());
    }
    // The texts of the application's messages on `channel`, with their times.
    static std::vector<std::pair<double, std::string>> messages(const JSON& r,
                                                                const std::string& channel) {
        std::vector<std::pair<double, std::string>> found;
        for (const JSON& m : r["messages"].items) {
            if (m["channel"].s == channel) found.emplace_back(m["time"].n, m["text"].s);
        }
        return found;
    }
};

TEST_F(TrickleSession, TwoTricklesWithinASecondGiveOneNoticeForTheSecondFile) {
    JSON r = session(
        "", with(driver, {"init", "trickle_up:first:<a>1</a>", "trickle_up:second:<b>2</b>\n<c/>",
                          "sleep:2.5", "trickle_up:empty:", "sleep:2.5", "exit:0"}));
    EXPECT_THAT(report_lines("trickle_up"),
                ElementsAre("trickle_up 0", "trickle_up 0", "trickle_up 0"));
    const JSON& trickles = r["trickles_up"];
    ASSERT_EQ(trickles.size(), 2u);
    EXPECT_EQ(trickles[0]["error"].n, 0);
    EXPECT_EQ(trickles[0]["variety"].s, "second");
    EXPECT_EQ(trickles[0]["text"].s, "<b>2</b>\n<c/>");
    // An empty message: the variety line alone.
    EXPECT_EQ(trickles[1]["error"].n, 0);
    EXPECT_EQ(trickles[1]["variety"].s, "empty");
    EXPECT_EQ(trickles[1]["text"].s, "");
    const auto notices = messages(r, "trickle_up");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].second, "<have_new_trickle_up/>\n");
    EXPECT_EQ(notices[1].second, "<have_new_trickle_up/>\n");
}

TEST_F(TrickleSession, TrickleFileThatCannotBeCreatedRaisesNoNotice) {
    ASSERT_EQ(mkdir(slot().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot() + "/trickle_up.xml").c_str(), 0755), 0);
    expect_trickle_lost("trickle_up -108");
}

TEST_F(TrickleSession, TrickleFileThatCannotBeWrittenRaisesNoNotice) {
    ASSERT_EQ(mkdir(slot().c_str(), 0755), 0);
    // The disk has room for the application's report and log, not for this message.
    expect_trickle_lost("trickle_up -103", std::string(100000, 'x'), "disk_full:65536");
}

TEST_F(TrickleSession, UploadRequestsAndTheClientsResults) {
    const std::string longest(245, 'x');  // "nuvix_ufr_" and this fill 255 characters
    const std::string too_long(246, 'y');
    JSON r = session(
        "1 upload_status a 0\n"
        "1.5 upload_status b -161\n"
        "2 upload_status_line c <status>0x1f</status>\n"
        "2.5 upload_status_line d <status>junk</status>\n"
        "3 upload_status a 7\n",
        with(driver, {"init", "upload:result.zip", "upload:" + longest, "upload:" + too_long,
                      "upload_status:a", "sleep:4.5", "upload_status:a", "upload_status:b",
                      "upload_status:c", "upload_status:d", "wait_upload:b:1", "exit:0"}));
    EXPECT_THAT(report_lines("upload_file"),
                ElementsAre("upload_file result.zip 0", "upload_file " + longest + " 0",
                            "upload_file " + too_long + " -118"));
    // Before the first result; then the first reported result of each name; a name whose
    // result is -161 has one, which only the list itself tells apart from none.
    EXPECT_THAT(report_lines("upload_status"),
                ElementsAre("upload_status a -161", "upload_status a 0", "upload_status b -161",
                            "upload_status c 31", "upload_status d -161"));
    EXPECT_THAT(app_report(), HasSubstr("upload b -161\n"));
    EXPECT_THAT(log(),
                HasSubstr(" handle_upload_file_status: can't parse <status>junk</status>\n"));

    std::vector<std::string> requested;
    for (const JSON& u : r["upload_requests"].items)
        requested.push_back(u["name"].s);
    std::sort(requested.begin(), requested.end());
    EXPECT_THAT(requested, ElementsAre("result.zip", longest));
    EXPECT_THAT(messages(r, "trickle_up"),
                ElementsAre(::testing::Pair(::testing::_, "<have_new_upload_file/>\n")));
    // The refused name left no request file behind (clientsim took the two others).
    DirScanner scan(slot());
    for (std::string name; scan.scan(name);)
        EXPECT_EQ(name.find("nuvix_ufr_"), std::string::npos);
}

TEST_F(TrickleSession, TrickleDownIsLookedForOnlyAfterTheClientsNotice) {
    JSON r = session("3 trickle_down msg <message>hello</message>\n",
                     with(driver, {"init", "receive_trickle_down", "touch:early_trickle_down",
                                   "receive_trickle_down", "wait_trickle_down:10",
                                   "receive_trickle_down", "receive_trickle_down", "exit:0"}));
    const std::vector<std::string> lines = report_lines("trickle_down");
    ASSERT_EQ(lines.size(), 5u) << app_report();
    // None in the slot: the scan stops, and a file that appears without a notice stays
    // unseen until the client's notice comes.
    EXPECT_EQ(lines[0], "trickle_down 0");
    EXPECT_EQ(lines[1], "trickle_down 0");
    const std::regex found_one(R"(trickle_down 1 (\S+): (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, found_one)) << lines[2];
    std::vector<std::string> found = {m[1]};
    const std::regex waited(R"(.* after (\d+) refusals, ([\d.]+) s)");
    ASSERT_TRUE(std::regex_match(lines[2], m, waited)) << lines[2];
    EXPECT_GT(std::stoi(m[1]), 10);
    EXPECT_GT(std::stod(m[2]), 2);
    // Both files are found, one per call, while the flag stays up; then the scan stops.
    ASSERT_TRUE(std::regex_match(lines[3], m, found_one)) << lines[3];
    found.push_back(m[1]);
    EXPECT_EQ(lines[4], "trickle_down 0");
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre("early_trickle_down", "trickle_down_msg"));
    EXPECT_THAT(app_report(), HasSubstr("trickle_down_msg: <message>hello</message>"));
    EXPECT_EQ(r["script"][0]["result"].s, "");
}

TEST_F(TrickleSession, NetworkPollFollowsTheWishAndTheClientsAnswer) {
    JSON r = session("2 network_available\n",
                     with(driver, {"report_status=1", "init", "network_poll", "need_network",
                                   "network_poll", "network_usage:1000:2000", "wait_network:10",
                                   "network_poll", "network_done", "sleep:2.2", "exit:0"}));
    EXPECT_THAT(report_lines("network_poll"),
                ElementsAre("network_poll 0", "network_poll 1", "network_poll 0"));
    const std::vector<std::string> waited = report_lines("network");
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_GT(std::stod(waited[0].substr(strlen("network available after "))), 1.5);
    // The wish is in the status while it lasts, and gone after nuvix_network_done.
    const auto status = messages(r, "app_status");
    ASSERT_GE(status.size(), 3u);
    EXPECT_THAT(status.front().second, HasSubstr("<want_network>1</want_network>\n"));
    EXPECT_THAT(status.back().second, Not(HasSubstr("want_network")));
    EXPECT_THAT(status.back().second, HasSubstr("<bytes_sent>1000.000000</bytes_sent>\n"
                                                "<bytes_received>2000.000000</bytes_received>\n"));
}

TEST_F(TrickleSession, AnnouncementsArriveEachIntoAnEmptyChannel) {
    JSON r = session("", with(driver, {"init", "web_graphics_url:http://localhost:8080/",
                                       "remote_desktop_addr:localhost:5900", "sleep:3.5",
                                       "announcements", "exit:0"}));
    EXPECT_EQ(r["graphics"]["web_graphics_url"].s, "http://localhost:8080/");
    EXPECT_EQ(r["graphics"]["remote_desktop_addr"].s, "localhost:5900");
    const auto sent = messages(r, "graphics_reply");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    EXPECT_EQ(sent[1].second, "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    // The address found the URL still unread in the same second and waited for the next.
    EXPECT_GT(sent[1].first - sent[0].first, 0.8);
    EXPECT_THAT(report_lines("announcements"),
                ElementsAre("announcements web=0:http://localhost:8080/ remote=0:localhost:5900"));
}

TEST_F(TrickleSession, GraphicsStatusCarriesTheClientsRequests) {
    JSON r = session(
        "1 suspend\n1 suspend_network on\n",
        with(driver, {"init", "graphics_read", "wait:suspended:10", "wait:network_suspended:10",
                      "graphics_write:12.3456789:20.5:0.25", "graphics_read",
                      "cut:graphics_status.xml:125", "graphics_read", "exit:0"}));
    const std::vector<std::string> lines = report_lines("graphics_read");
    ASSERT_EQ(lines.size(), 3u) << app_report();
    // No file yet: the caller's values stay as they were.
    EXPECT_EQ(lines[0],
              "graphics_read -108 updated=-1.000000 cpu=-1.000000 elapsed=-1.000000 "
              "fraction=-1.000000 no_heartbeat=7 suspended=7 quit=7 abort=7 "
              "network_suspended=7 reread=7 wss=7 max_wss=7");
    EXPECT_THAT(report_lines("graphics_write"), ElementsAre("graphics_write 0"));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(lines[1], m, std::regex(R"(graphics_read 0 updated=([\d.]+) (.*))")))
        << lines[1];
    EXPECT_NEAR(std::stod(m[1]), dtime(), 60);
    EXPECT_EQ(m[2],
              "cpu=12.345679 elapsed=20.500000 fraction=0.250000 no_heartbeat=0 "
              "suspended=1 quit=0 abort=0 network_suspended=1 reread=0 wss=0 max_wss=0");
    // Cut inside the elapsed time: what came before it is kept.
    EXPECT_THAT(lines[2], HasSubstr("graphics_read -112 "));
    EXPECT_THAT(lines[2], HasSubstr(" cpu=12.345679 elapsed=0.000000 fraction=0.000000 "
                                    "no_heartbeat=0 suspended=0 "));
    EXPECT_EQ(r["runs"][0]["exit_status"].n, 0);
}

}  // namespace
