// The slot's own files, planted by someone with write access to the slot (another process
// of the client's user, a file a project placed): each file kelpmoor or its runtime writes
// there, and each it reads, is planted as a link to a host file, as a dangling link and as
// a FIFO. Each case runs a whole task between clientsim and vboxsim and checks by itself
// that no host file was opened, created or changed, that nothing waited for ever (clientsim's
// time limit would end the session) and that the task ended as the table says.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_watch.h"
#include "task_harness.h"

namespace fs = std::filesystem;

namespace {

enum class PLANTED { LINK_TO_DECOY, DANGLING_LINK, FIFO };

const char* kind_name(PLANTED p) {
    switch (p) {
        case PLANTED::LINK_TO_DECOY: return "LinkToDecoy";
        case PLANTED::DANGLING_LINK: return "DanglingLink";
        case PLANTED::FIFO: return "Fifo";
    }
    return "";
}

constexpr const char* DECOY_TEXT = "a file of the host\n";

struct SLOT_FILE_CASE {
    const char* file;   // the name in the slot
    const char* label;  // the case's name
    std::string job;    // beside BASE_JOB
    std::string guest;
    // Planted once the machine runs: clientsim clears these names as a session starts.
    bool while_running;
    // The ending, checked on the report and the slot.
    std::function<void(const TASK&, PLANTED)> ending;
};

void PrintTo(const SLOT_FILE_CASE& c, std::ostream* os) { *os << c.label; }

const std::string COMPLETES = "sleep 2\nwrite completion 0\\n0\\n\nidle\n";
// Long enough for the trickle and upload checks, every ten passes.
const std::string COMPLETES_LATER = "sleep 6\nwrite completion 0\\n0\\n\nidle\n";

void finished_with(const TASK& t, int status) {
    EXPECT_EQ(t.outcome(), "finished with status " + std::to_string(status)) << t.context();
}

bool is_regular(const std::string& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// The task ran to its end; the file the program writes whole stands in the slot as its own.
std::function<void(const TASK&, PLANTED)> finished_and_replaced(const char* file) {
    return [file](const TASK& t, PLANTED) {
        finished_with(t, 0);
        EXPECT_TRUE(is_regular(t.slot + "/" + file)) << file;
    };
}

// The task ran to its end; a file it appends to was not reached through what was planted.
void finished(const TASK& t, PLANTED) { finished_with(t, 0); }

// The slot's lock cannot be taken: the task waits the lock's 35 s and asks to be
// restarted, without asking VirtualBox anything.
void lock_refused(const TASK& t, PLANTED) {
    const JSON& r = t.run_report(0);
    ASSERT_FALSE(r["temporary_exit"].is_null()) << t.context();
    EXPECT_EQ(r["temporary_exit"]["delay"].n, 600);
    EXPECT_EQ(r["temporary_exit"]["reason"].s,
              "Waiting to acquire slot directory lock.  Another instance may be running.");
    EXPECT_FALSE(fs::exists(t.home + "/VBoxSVC.log")) << "VirtualBox was asked";
}

const SLOT_FILE_CASE CASES[] = {
    {"nuvix_lockfile", "Lockfile", "", COMPLETES, false, lock_refused},
    // The image goes with the machine at the end.
    {"vm_floppy_0.img", "FloppyImage", "<enable_floppyio/>\n", COMPLETES, false, finished},
    {"graphics_status.xml", "GraphicsStatus", "<enable_graphics_support/>\n", COMPLETES, false,
     finished_and_replaced("graphics_status.xml")},
    {"trickle_up.xml", "TrickleUp", "<trickle_trigger_file>result</trickle_trigger_file>\n",
     "write result <r>42</r>\n" + COMPLETES_LATER, false,
     [](const TASK& t, PLANTED) {
         finished_with(t, 0);
         ASSERT_EQ(t.report["trickles_up"].size(), 1u) << t.context();
         EXPECT_EQ(t.report["trickles_up"][0]["variety"].s, "result");
         EXPECT_EQ(t.report["trickles_up"][0]["text"].s, "<r>42</r>");
     }},
    {"nuvix_ufr_part", "UploadRequest",
     "<intermediate_upload_file>part</intermediate_upload_file>\n",
     "write part data\n" + COMPLETES_LATER, false,
     [](const TASK& t, PLANTED) {
         finished_with(t, 0);
         ASSERT_GE(t.report["upload_requests"].size(), 1u) << t.context();
         EXPECT_EQ(t.report["upload_requests"][0]["name"].s, "part");
     }},
    {"vbox_checkpoint.xml", "Checkpoint", "", COMPLETES, false,
     finished_and_replaced("vbox_checkpoint.xml")},
    {"vbox_checkpoint.xml.tmp", "CheckpointTemporary", "", COMPLETES, false,
     [](const TASK& t, PLANTED) {
         finished_with(t, 0);
         EXPECT_TRUE(is_regular(t.slot + "/vbox_checkpoint.xml"));
         EXPECT_NE(read_text(t.slot + "/vbox_checkpoint.xml").find("<elapsed_time>"),
                   std::string::npos);
     }},
    {"stderr.txt", "Log", "", COMPLETES, false, finished_and_replaced("stderr.txt")},
    {"vbox_trace.txt", "Trace", "", COMPLETES, false, finished},
    {"vbox_replay.txt", "Replay", "", COMPLETES, false, finished},
    {"nuvix_finish_called", "FinishFile", "", "sleep 4\nwrite completion 3\\n0\\n\nidle\n", true,
     [](const TASK& t, PLANTED) {
         finished_with(t, 3);
         EXPECT_EQ(read_text(t.slot + "/nuvix_finish_called"), "3\n");
     }},
    {"nuvix_temporary_exit", "TemporaryExitFile", "", "sleep 4\nwrite later 60\\n0\\n\nidle\n",
     true,
     [](const TASK& t, PLANTED) {
         const JSON& r = t.run_report(0);
         ASSERT_FALSE(r["temporary_exit"].is_null()) << t.context();
         EXPECT_EQ(r["temporary_exit"]["delay"].n, 60);
         EXPECT_TRUE(is_regular(t.slot + "/nuvix_temporary_exit"));
     }},
};

class SlotFileTest : public ::testing::TestWithParam<std::tuple<SLOT_FILE_CASE, PLANTED>> {
protected:
    void TearDown() override {
        if (task) {
            task->power_off_all();
            task->remove_leftovers();
        }
    }

    // Puts what the case plants at `path`.
    void plant(const std::string& path, PLANTED kind) {
        switch (kind) {
            case PLANTED::LINK_TO_DECOY:
                ASSERT_EQ(symlink((host + "/decoy").c_str(), path.c_str()), 0) << strerror(errno);
                break;
            case PLANTED::DANGLING_LINK:
                ASSERT_EQ(symlink((host + "/created").c_str(), path.c_str()), 0) << strerror(errno);
                break;
            case PLANTED::FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno); break;
        }
    }

    ScratchDir work;
    std::string host;
    std::unique_ptr<TASK> task;
};

TEST_P(SlotFileTest, PlantedFileReachesNoHostFileAndTheTaskEndsAsStated) {
    const auto& [c, kind] = GetParam();
    host = work / "host";
    fs::create_directories(host);
    write_text(host + "/decoy", DECOY_TEXT);
    const auto host_before = contents_of(host);

    task = std::make_unique<TASK>(work.path(), work / "data/slots/0", work / "vbox",
                                  "slot_files_result");
    TASK& t = *task;
    t.prepare(c.job, c.guest);
    fs::create_directories(t.slot);
    const std::string planted = t.slot + "/" + c.file;
    if (!c.while_running) plant(planted, kind);

    HOST_WATCH watch(host);
    ASSERT_TRUE(watch.watching()) << strerror(errno);
    pid_t session = t.start(KELPMOOR_FAST_CLOCK_BIN, {"--max-restarts", "0", "--timeout", "150"});
    ASSERT_GT(session, 0);
    if (c.while_running) {
        // Once the machine has been started, before the guest's ending.
        for (int i = 0; i < 600; i++) {
            if (read_text(t.slot + "/vbox_replay.txt").find(" startvm ") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        plant(planted, kind);
    }
    const int status = wait_program(session);
    // Read before anything of the test looks into the slot: a planted link would be
    // followed by the test's own reads.
    const std::string events = watch.events();
    ASSERT_EQ(status, 0) << read_text(work / "clientsim.out");
    t.report = JSON_READER(read_text(work / "report.json")).parse();
    if (is_regular(t.slot + "/stderr.txt")) t.log = read_text(t.slot + "/stderr.txt");

    EXPECT_EQ(events, "") << "a host file was reached\n" << t.context();
    EXPECT_EQ(contents_of(host), host_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(host + "/created")));
    EXPECT_EQ(t.outcome().find("timed out"), std::string::npos) << t.context();
    c.ending(t, kind);
    // A link found is said, in the log or (before there is one) on the process's own
    // standard error.
    if (kind != PLANTED::FIFO && !c.while_running) {
        const std::string said = t.log + read_text(work / "clientsim.out");
        EXPECT_NE(said.find(std::string("'") + c.file + "' is a symbolic link; it is "),
                  std::string::npos)
            << said;
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<SLOT_FILE_CASE, PLANTED>>& i) {
    return std::string(std::get<0>(i.param).label) + "_" + kind_name(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(Slot, SlotFileTest,
                         ::testing::Combine(::testing::ValuesIn(CASES),
                                            ::testing::Values(PLANTED::LINK_TO_DECOY,
                                                              PLANTED::DANGLING_LINK,
                                                              PLANTED::FIFO)),
                         case_name);

}  // namespace
