// The script language: times, actions, arguments and the faults a script can hold.
#include <gtest/gtest.h>

#include <csignal>

#include "error_numbers.h"
#include "script.h"

namespace {

// Parses a script that should be valid. It uses EXPECT because gtest's ASSERT macros cannot stand
// in a function that returns a value; after a failure the test goes on with whatever events there
// are, so a test that indexes several checks the size first.
std::vector<SCRIPT_EVENT> parse_ok(const std::string& text) {
    std::vector<SCRIPT_EVENT> events;
    std::string error;
    EXPECT_EQ(parse_script(text, events, error), 0) << error;
    return events;
}

TEST(Script, EveryActionWithItsArguments) {
    const auto ev = parse_ok(
        "# a task's life\n"
        "0.5 suspend\n"
        "1   resume   # comment\n"
        "\n"
        "r2+1.5 quit\n"
        "3 abort\n"
        "4 reread cpu_usage_limit=50 prefs=p.xml\n"
        "5 network_available\n"
        "6 suspend_network on\n"
        "7 heartbeats off\n"
        "8 wss 1000000\n"
        "9 max_wss 2e9\n"
        "10 trickle_down msg1 <message>hi there</message>\n"
        "11 upload_status result.zip -161\n"
        "12 kill TERM\n"
        "13 kill 9\n"
        "14 die\n");
    ASSERT_EQ(ev.size(), 15u);
    EXPECT_EQ(ev[0].action, SCRIPT_ACTION::suspend);
    EXPECT_EQ(ev[0].line, 2);
    EXPECT_DOUBLE_EQ(ev[0].offset, 0.5);
    EXPECT_EQ(ev[1].line, 3);
    // "r2+1.5" means 1.5 seconds into the second run.
    EXPECT_EQ(ev[2].run, 2);
    EXPECT_DOUBLE_EQ(ev[2].offset, 1.5);
    EXPECT_EQ(ev[2].action, SCRIPT_ACTION::quit);
    EXPECT_EQ(ev[4].action, SCRIPT_ACTION::reread);
    ASSERT_EQ(ev[4].changes.size(), 2u);
    // Pairs keep their written order, and their values remain text at this stage, even numeric
    // ones.
    EXPECT_EQ(ev[4].changes[0], (std::pair<std::string, std::string>{"cpu_usage_limit", "50"}));
    EXPECT_EQ(ev[4].changes[1].second, "p.xml");
    EXPECT_TRUE(ev[6].flag);
    EXPECT_FALSE(ev[7].flag);
    EXPECT_DOUBLE_EQ(ev[8].number, 1e6);
    EXPECT_DOUBLE_EQ(ev[9].number, 2e9);
    // The parser puts "trickle_down_" before the name, so msg1 becomes trickle_down_msg1. The body
    // is the rest of the line with its inner space.
    EXPECT_EQ(ev[10].name, "trickle_down_msg1");
    EXPECT_EQ(ev[10].body, "<message>hi there</message>");
    EXPECT_EQ(ev[11].name, "result.zip");
    EXPECT_DOUBLE_EQ(ev[11].number, -161);
    // A signal name is resolved while parsing and shares the number field with byte counts and
    // upload statuses.
    EXPECT_DOUBLE_EQ(ev[12].number, SIGTERM);
    EXPECT_DOUBLE_EQ(ev[13].number, 9);
    EXPECT_EQ(ev[14].action, SCRIPT_ACTION::die);
}

TEST(Script, TrickleDownNameAlreadyHoldingTheWordIsKept) {
    // The prefix is not added a second time when the name contains the word anywhere, not just at
    // its start.
    EXPECT_EQ(parse_ok("1 trickle_down my_trickle_down_1 x\n")[0].name, "my_trickle_down_1");
}

TEST(Script, UploadStatusLineKeepsItsTextAsWritten) {
    // Blanks around the body are dropped and those inside it kept. The body is not checked as a
    // status, so a script can send a line that upload_status could not produce.
    const auto ev = parse_ok("1 upload_status_line out.zip  <status>0x1f</status> and more \n");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].action, SCRIPT_ACTION::upload_status_line);
    EXPECT_EQ(ev[0].name, "out.zip");
    EXPECT_EQ(ev[0].body, "<status>0x1f</status> and more");
}

TEST(Script, FaultsNameTheLine) {
    struct CASE {
        const char* text;
        const char* message_part;
    };
    // Runs count from 1 and need an offset, so r0+1 and a bare r2 are no times. Names with a slash
    // are refused because they become file names in the slot. The dance row shows that a good
    // first line does not hide a fault in the second.
    const CASE cases[] = {
        {"soon suspend\n", "line 1: 'soon' is not a time"},
        {"-1 suspend\n", "not a time"},
        {"r0+1 quit\n", "not a time"},
        {"r2 quit\n", "not a time"},
        {"1 suspend\n2 dance\n", "line 2: unknown action 'dance'"},
        {"1 suspend now\n", "unexpected argument 'now'"},
        {"1 heartbeats maybe\n", "expects on or off"},
        {"1 wss -5\n", "expects a number of bytes"},
        {"1 kill NOSUCH\n", "expects a signal"},
        {"1 trickle_down ../escape x\n", "expects a file name"},
        {"1 trickle_down sub/dir x\n", "expects a file name"},
        {"1 upload_status /etc/passwd 0\n", "expects a logical name"},
        {"1 upload_status out.zip ok\n", "expects a status number"},
        {"1 upload_status_line ../out.zip <status>0</status>\n", "expects a logical name"},
        {"1 reread host=evil\n", "cannot change host"},
        {"1 reread ncpus=many\n", "ncpus expects a number"},
        {"1 reread ncpus\n", "expects key=value"},
    };
    for (const CASE& c : cases) {
        std::vector<SCRIPT_EVENT> events;
        std::string error;
        EXPECT_EQ(parse_script(c.text, events, error), ERR_BAD_FORMAT) << c.text;
        // Just a part of the message is compared, so the wording around it may change freely.
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.text << " gave " << error;
    }
}

TEST(Script, SignalNames) {
    // Names work with or without SIG, and numbers as text. 0 is the answer for "no such signal",
    // which is why "0", the out-of-range 999 and the longer word TERMINATE all give it.
    EXPECT_EQ(signal_by_name("SIGKILL"), SIGKILL);
    EXPECT_EQ(signal_by_name("USR1"), SIGUSR1);
    EXPECT_EQ(signal_by_name("15"), 15);
    EXPECT_EQ(signal_by_name("0"), 0);
    EXPECT_EQ(signal_by_name("999"), 0);
    EXPECT_EQ(signal_by_name("TERMINATE"), 0);
}

}  // namespace
