// Network totals: with a daily transfer limit in the user's preferences, the loop reads the
// machine's traffic every 600 passes and the client must receive the totals in a status
// message, beside the once-a-second progress reports.
#include <string>

#include "task_harness.h"

namespace {

TEST(NetworkTotalsTest, TransferLimitedTaskSendsItsTrafficToTheClient) {
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    TASK task(work.path(), work / "data/slots/0", work / "vbox", "network_task_1_0");
    // 700 task seconds: past the first reading at pass 600, in a few seconds of the fast
    // clock.
    task.prepare("<enable_network/>\n<job_duration>700</job_duration>\n",
                 "send 5000\nreceive 7000\nidle\n");
    write_text(work / "prefs.xml",
               "<global_preferences>\n<daily_xfer_limit_mb>100</daily_xfer_limit_mb>\n"
               "</global_preferences>\n");
    std::string error;
    ASSERT_TRUE(task.run(KELPMOOR_FAST_CLOCK_BIN, error, {"--prefs", work / "prefs.xml"}))
        << error;
    EXPECT_EQ(task.outcome(), "finished with status 0") << task.context();

    int with_totals = 0;
    for (const JSON& m : task.report["messages"].items) {
        if (m["channel"].s != "app_status") continue;
        const std::string& text = m["text"].s;
        if (text.find("<bytes_sent>5000.000000</bytes_sent>") == std::string::npos) continue;
        EXPECT_NE(text.find("<bytes_received>7000.000000</bytes_received>"), std::string::npos)
            << text;
        EXPECT_NE(text.find("<fraction_done>"), std::string::npos) << text;
        ++with_totals;
    }
    EXPECT_EQ(with_totals, 1) << task.context();
    EXPECT_EQ(task.report["last_status"]["bytes_sent"].n, 5000);
    EXPECT_EQ(task.report["last_status"]["bytes_received"].n, 7000);
    EXPECT_EQ(task.home_contents(), "");
}

}  // namespace
