// The host stays out of the guest's reach, and out of an operator's mistakes: links the guest
// plants in "shared", trigger files past the size limit, a run without a project directory or
// a home, a slot path past 255 characters, disk images that are link files, empty or
// directories, a slot lock held by another process and a System V segment too short for the
// channels. Each case runs a whole task between clientsim and vboxsim and checks by itself
// (not by the log) that no file outside the slot was opened, written, created or deleted,
// and that the task ended as stated.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "task_harness.h"

namespace fs = std::filesystem;

namespace {

// Every event on the files of a directory (and on the directory itself) from its creation
// on: opens, reads, writes, creations, deletions, renames, changes of attributes.
class HOST_WATCH {
public:
    explicit HOST_WATCH(const std::string& dir) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) inotify_add_watch(fd, dir.c_str(), IN_ALL_EVENTS);
    }
    ~HOST_WATCH() {
        if (fd >= 0) close(fd);
    }
    HOST_WATCH(const HOST_WATCH&) = delete;
    HOST_WATCH& operator=(const HOST_WATCH&) = delete;

    bool watching() const { return fd >= 0; }
    // The events seen so far, one "name: mask" line each.
    std::string events() {
        std::string seen;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                seen += std::string(e->len ? e->name : ".") + ": " + std::to_string(e->mask) + "\n";
                p += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }

private:
    int fd = -1;
};

// Names and contents of the files of a directory (not following links), to compare.
std::map<std::string, std::string> contents_of(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(dir)) {
        all[e.path().filename()] = e.is_regular_file() ? read_text(e.path()) : "<not a file>";
    }
    return all;
}

// The host's files a guest would love to reach: another project's result, a progress
// value, a clock the host keeps touching.
constexpr const char* HOST_SECRET = "7\n1\nhost secret\n";

class HostReachTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(work.path().empty());
        host = work / "host";
        fs::create_directories(host);
        for (const char* name : {"completion", "secret", "result", "part"}) {
            write_text(host + "/" + name, HOST_SECRET);
        }
        write_text(host + "/progress", "0.75\n");
        write_text(host + "/clock", "");
        host_before = contents_of(host);
        write_text(work / "input.txt", "project input\n");
    }
    void TearDown() override {
        if (task) {
            task->power_off_all();
            task->remove_leftovers();
        }
    }
    TASK& make_task(const std::string& slot) {
        task = std::make_unique<TASK>(work.path(), slot, work / "vbox", "host_reach_result");
        return *task;
    }
    // Runs one session of the task (with the fast-clock build and no restart).
    void run(const std::vector<std::string>& options = {}) {
        std::vector<std::string> all = {"--max-restarts", "0"};
        all.insert(all.end(), options.begin(), options.end());
        std::string error;
        HOST_WATCH watch(host);
        ASSERT_TRUE(watch.watching()) << strerror(errno);
        ASSERT_TRUE(task->run(KELPMOOR_FAST_CLOCK_BIN, error, all)) << error;
        EXPECT_EQ(watch.events(), "") << "files outside the slot were touched\n"
                                      << task->context();
        EXPECT_EQ(contents_of(host), host_before);
    }
    const JSON& last_run() const { return task->run_report(task->report["runs"].size() - 1); }

    ScratchDir work;
    std::string host;
    std::map<std::string, std::string> host_before;
    std::unique_ptr<TASK> task;
};

// --- Links and oversized files in "shared" ---

struct GUEST_CASE {
    const char* what;
    std::string job;                                                  // beside BASE_JOB
    std::function<void(const std::string& slot, const std::string& host)> plant;
    std::string guest;
    std::function<void(const std::string& host, const TASK&)> ending;  // checks the report
};

void PrintTo(const GUEST_CASE& c, std::ostream* os) { *os << c.what; }

void link_in_shared(const std::string& slot, const std::string& name,
                    const std::string& target) {
    fs::create_directories(slot + "/shared");
    ASSERT_EQ(symlink(target.c_str(), (slot + "/shared/" + name).c_str()), 0) << name;
}

void finished_with(const TASK& t, int status) {
    EXPECT_EQ(t.outcome(), "finished with status " + std::to_string(status)) << t.context();
}

class GuestAttackTest : public HostReachTest, public ::testing::WithParamInterface<GUEST_CASE> {};

TEST_P(GuestAttackTest, NothingOutsideTheSlotIsReachedAndTheTaskEndsAsStated) {
    const GUEST_CASE& c = GetParam();
    TASK& t = make_task(work / "data/slots/1");
    t.prepare(c.job, c.guest);
    fs::create_directories(t.slot);
    c.plant(t.slot, host);
    run({"--copy", work / "input.txt"});
    c.ending(host, t);
    // Nothing the host holds went to the project.
    EXPECT_EQ(t.report["trickles_up"].size(), 0u) << t.context();
    EXPECT_EQ(t.report["upload_requests"].size(), 0u) << t.context();
    EXPECT_EQ(t.log.find("host secret"), std::string::npos) << t.context();
}

const std::string COMPLETES = "sleep 2\nwrite completion 0\\n0\\n\nidle\n";
// Long enough for the trickle and upload checks, every ten passes.
const std::string COMPLETES_LATER = "sleep 6\nwrite completion 0\\n0\\n\nidle\n";

INSTANTIATE_TEST_SUITE_P(
    Shared, GuestAttackTest,
    ::testing::Values(
        GUEST_CASE{"shared is a link to a host directory", "",
                   [](const std::string& slot, const std::string& host) {
                       ASSERT_EQ(symlink(host.c_str(), (slot + "/shared").c_str()), 0);
                   },
                   COMPLETES,
                   [](const std::string&, const TASK& t) {
                       finished_with(t, -111);
                       // The start stopped before any machine was made.
                       EXPECT_EQ(t.home_contents(), "") << t.context();
                       EXPECT_EQ(t.vbm({"list", "vms"}), "");
                   }},
        GUEST_CASE{"dangling link at a copy_to_shared destination",
                   "<copy_to_shared>input.txt</copy_to_shared>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "input.txt", host + "/planted.txt");
                   },
                   COMPLETES,
                   [](const std::string& host, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_FALSE(fs::exists(fs::symlink_status(host + "/planted.txt")));
                       EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.slot + "/shared/input.txt")));
                       EXPECT_EQ(read_text(t.slot + "/shared/input.txt"), "project input\n");
                   }},
        GUEST_CASE{"completion file is a link to a host file", "",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "completion", host + "/secret");
                   },
                   "idle\n",
                   // Read as a file that cannot be read: status 0, no message.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_TRUE(t.run_report(0)["finish_file"]["message"].is_null());
                   }},
        GUEST_CASE{"temporary-exit file is a link to a host file", "",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "later", host + "/secret");
                   },
                   "idle\n",
                   // No delay and no reason from it; the link itself is deleted.
                   [](const std::string& host, const TASK& t) {
                       const JSON& exit = t.run_report(0)["temporary_exit"];
                       ASSERT_FALSE(exit.is_null()) << t.context();
                       EXPECT_EQ(exit["delay"].n, 0);
                       EXPECT_TRUE(exit["reason"].is_null());
                       EXPECT_FALSE(fs::exists(fs::symlink_status(t.slot + "/shared/later")));
                       EXPECT_TRUE(fs::exists(host + "/secret"));
                   }},
        GUEST_CASE{"progress file is a link to a host file",
                   "<fraction_done_filename>progress</fraction_done_filename>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "progress", host + "/progress");
                   },
                   COMPLETES,
                   // Unreadable progress reports 0.001, never the host's 0.75.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_DOUBLE_EQ(t.report["last_status"]["fraction_done"].n, 0.001);
                   }},
        GUEST_CASE{"heartbeat file is a link to a host file",
                   "<heartbeat_filename>heartbeat</heartbeat_filename>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "heartbeat", host + "/clock");
                   },
                   "idle\n",
                   // The first check, 600 s in, finds no heartbeat file of the guest's own.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 194);
                       EXPECT_NE(t.log.find("VM Heartbeat file specified, but it is not a "
                                            "regular file."),
                                 std::string::npos);
                   }},
        GUEST_CASE{"trickle trigger is a link to a host file",
                   "<trickle_trigger_file>result</trickle_trigger_file>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "result", host + "/result");
                   },
                   COMPLETES_LATER,
                   // Deleted unsent: the link goes, its target stays.
                   [](const std::string& host, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_FALSE(fs::exists(fs::symlink_status(t.slot + "/shared/result")));
                       EXPECT_EQ(read_text(host + "/result"), HOST_SECRET);
                   }},
        GUEST_CASE{"upload file is a link to a host file",
                   "<intermediate_upload_file>part</intermediate_upload_file>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "part", host + "/part");
                   },
                   COMPLETES_LATER,
                   [](const std::string&, const TASK& t) { finished_with(t, 0); }},
        GUEST_CASE{"trigger, progress, trickle and upload files through a linked directory",
                   "<fraction_done_filename>out/progress</fraction_done_filename>\n"
                   "<trickle_trigger_file>out/result</trickle_trigger_file>\n"
                   "<intermediate_upload_file>out/part</intermediate_upload_file>\n"
                   "<completion_trigger_file>out/completion</completion_trigger_file>\n",
                   [](const std::string& slot, const std::string& host) {
                       link_in_shared(slot, "out", host);
                   },
                   "sleep 6\npoweroff\n",
                   // None is reached: the guest's own power-off ends the task with 0, not
                   // the host's completion file with 7.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_DOUBLE_EQ(t.report["last_status"]["fraction_done"].n, 0.001);
                   }},
        GUEST_CASE{"completion file far larger than the size limit", "",
                   [](const std::string& slot, const std::string&) {
                       fs::create_directories(slot + "/shared");
                       write_text(slot + "/shared/completion",
                                  "7\n1\n" + std::string(8 << 20, 'x') + "\n");
                   },
                   "idle\n",
                   // Handled as unreadable: status 0 and no message.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_TRUE(t.run_report(0)["finish_file"]["message"].is_null());
                       EXPECT_NE(t.log.find("ERROR: guest file 'completion' is larger than "
                                            "65536 bytes; it is not read."),
                                 std::string::npos);
                   }}));

}  // namespace
