// Many slots at once: tasks in slots of their own, all sharing one VirtualBox home, run side
// by side through suspend and resume, checkpoints and a restart from a snapshot, abort and
// completion. Each must end with its own status, forward its own host port, name no machine
// but its own in its commands, and leave the home without a machine or medium of its own.
//
// KELPMOOR_SLOTS sets the number of tasks (default 8, the short run of the default suite;
// scripts/soak asks for 32).
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "task_harness.h"

namespace {

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Task i's life, by i modulo 3, and the status it must end with.
struct LIFE {
    std::string guest, client;
    int status;
    size_t runs;
};

LIFE life_of(int i) {
    const std::string status = std::to_string(i + 1);
    switch (i % 3) {
    case 0:  // suspended and resumed, then completes
        return {"sleep 5\nwrite completion " + status + "\\n0\\n\nidle\n",
                "r1+2 suspend\nr1+4 resume\n", i + 1, 1};
    case 1:  // asks for a temporary exit (snapshot, checkpoint), restarts from it, completes
        return {"burn 1\nsleep 12\nwrite later 1\\n0\\n\nsleep 2\nwrite completion " + status +
                    "\\n0\\n\nidle\n",
                "", i + 1, 2};
    default:  // aborted by the client
        return {"idle\n", "r1+4 abort\n", 194, 1};
    }
}

TEST(ManySlotsTest, TasksSharingOneHomeEachEndTheirOwnWay) {
    const int n = env_int("KELPMOOR_SLOTS", 8);
    ScratchDir work;
    ASSERT_FALSE(work.path().empty());
    const std::string home = work / "vbox";
    std::vector<TASK> tasks;
    tasks.reserve(n);
    for (int i = 0; i < n; ++i) {
        std::string dir = work / ("task" + std::to_string(i));
        std::filesystem::create_directories(dir);
        tasks.emplace_back(dir, work / ("data/slots/" + std::to_string(i)), home,
                           "many_" + std::to_string(i) + "_0");
        LIFE life = life_of(i);
        tasks.back().prepare("<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n",
                             life.guest, life.client);
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        pids.push_back(tasks[i].start(KELPMOOR_BIN, {"--slot-number", std::to_string(i)}));
    }

    std::set<std::string> ports;
    const std::regex machine_name("nuvix_[0-9a-f]{16}(?![0-9a-f])");
    for (int i = 0; i < n; ++i) {
        TASK& task = tasks[i];
        std::string error;
        ASSERT_TRUE(task.finish(pids[i], error)) << "task " << i << ": " << error;
        LIFE life = life_of(i);
        EXPECT_EQ(task.outcome(), "finished with status " + std::to_string(life.status))
            << "task " << i << "\n" << task.context();
        EXPECT_EQ(task.report["runs"].size(), life.runs) << "task " << i;

        std::string port = read_text(task.slot + "/vbox_webapi.xml");
        EXPECT_NE(port.find("<host_port>"), std::string::npos) << "task " << i << ": " << port;
        EXPECT_TRUE(ports.insert(port).second) << "task " << i << " shares its port: " << port;

        const std::string trace = read_text(task.slot + "/vbox_trace.txt");
        EXPECT_NE(trace.find(task.vm_name), std::string::npos) << "task " << i;
        for (std::sregex_iterator m(trace.begin(), trace.end(), machine_name), end; m != end;
             ++m) {
            ASSERT_EQ(m->str(), task.vm_name) << "task " << i << " touched another machine";
        }
    }
    EXPECT_EQ(tasks[0].home_contents(), "");
    EXPECT_EQ(tasks[0].vbm({"list", "runningvms"}), "");
    tasks[0].power_off_all();
}

}  // namespace
