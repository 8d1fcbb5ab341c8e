// The host stays out of the guest's reach, and out of an operator's mistakes: links the guest
// plants in "shared", trigger files past the size limit, a run without a project directory or
// a home, a slot path past 255 characters, disk images that are link files, empty or
// directories, a slot lock held by another process and a System V segment too short for the
// channels. Each case runs a whole task between clientsim and vboxsim and checks by itself
// (not by the log) that no file outside the slot was opened, written, created or deleted,
// and that the task ended as stated.
#include <fcntl.h>
#include <sys/inotify.h>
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

#include "../lib/sysv_segment.h"
#include "host_watch.h"
#include "task_harness.h"

namespace fs = std::filesystem;

namespace {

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
    // `during`, when given, runs while the session does.
    void run(const std::vector<std::string>& options = {},
             const std::function<void()>& during = nullptr) {
        std::vector<std::string> all = {"--max-restarts", "0"};
        all.insert(all.end(), options.begin(), options.end());
        std::string error;
        HOST_WATCH watch(host);
        ASSERT_TRUE(watch.watching()) << strerror(errno);
        pid_t session = task->start(KELPMOOR_FAST_CLOCK_BIN, all);
        if (during) during();
        ASSERT_TRUE(task->finish(session, error)) << error;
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
    std::string what;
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

// A symbolic link the guest plants, or another name of a host file (a hard link): what a
// host process, or whoever else may write into the slot, can put where a symbolic link is
// refused. Both are refused alike.
enum class LINK { symbolic, hard };

// Plants "shared/" + name as a link of `kind` to the host's file `host_file`.
std::function<void(const std::string&, const std::string&)> plant(LINK kind,
                                                                   const std::string& name,
                                                                   const std::string& host_file) {
    return [=](const std::string& slot, const std::string& host) {
        fs::create_directories(slot + "/shared");
        const std::string target = host + "/" + host_file, at = slot + "/shared/" + name;
        ASSERT_EQ(kind == LINK::hard ? link(target.c_str(), at.c_str())
                                     : symlink(target.c_str(), at.c_str()),
                  0)
            << name;
    };
}

// The guest files of the job, each a link of `kind` to a host file.
std::vector<GUEST_CASE> guest_files_linked(LINK kind) {
    const bool hard = kind == LINK::hard;
    const std::string as = hard ? " is another name of a host file" : " is a link to a host file";
    return {
        GUEST_CASE{"completion file" + as, "", plant(kind, "completion", "secret"), "idle\n",
                   // Read as a file that cannot be read: status 0, no message.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_TRUE(t.run_report(0)["finish_file"]["message"].is_null());
                   }},
        GUEST_CASE{"temporary-exit file" + as, "", plant(kind, "later", "secret"), "idle\n",
                   // No delay and no reason from it; the name in "shared" (not its target) is
                   // deleted.
                   [](const std::string& host, const TASK& t) {
                       const JSON& exit = t.run_report(0)["temporary_exit"];
                       ASSERT_FALSE(exit.is_null()) << t.context();
                       EXPECT_EQ(exit["delay"].n, 0);
                       EXPECT_TRUE(exit["reason"].is_null());
                       EXPECT_FALSE(fs::exists(fs::symlink_status(t.slot + "/shared/later")));
                       EXPECT_EQ(read_text(host + "/secret"), HOST_SECRET);
                   }},
        GUEST_CASE{"progress file" + as,
                   "<fraction_done_filename>progress</fraction_done_filename>\n",
                   plant(kind, "progress", "progress"), COMPLETES,
                   // Unreadable progress reports 0.001, never the host's 0.75.
                   [](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_DOUBLE_EQ(t.report["last_status"]["fraction_done"].n, 0.001);
                   }},
        GUEST_CASE{"heartbeat file" + as,
                   "<heartbeat_filename>heartbeat</heartbeat_filename>\n",
                   plant(kind, "heartbeat", "clock"), "idle\n",
                   // The first check, 600 s in, finds no heartbeat file of the guest's own.
                   [hard](const std::string&, const TASK& t) {
                       finished_with(t, 194);
                       EXPECT_NE(t.log.find(hard ? "VM Heartbeat file specified, but it has "
                                                   "more than one link."
                                                 : "VM Heartbeat file specified, but it is "
                                                   "not a regular file."),
                                 std::string::npos)
                           << t.context();
                   }},
        GUEST_CASE{"trickle trigger" + as,
                   "<trickle_trigger_file>result</trickle_trigger_file>\n",
                   plant(kind, "result", "result"), COMPLETES_LATER,
                   // Deleted unsent: the name in "shared" goes, the host's file stays.
                   [](const std::string& host, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_FALSE(fs::exists(fs::symlink_status(t.slot + "/shared/result")));
                       EXPECT_EQ(read_text(host + "/result"), HOST_SECRET);
                   }},
        GUEST_CASE{"upload file" + as,
                   "<intermediate_upload_file>part</intermediate_upload_file>\n",
                   plant(kind, "part", "part"), COMPLETES_LATER,
                   [hard](const std::string&, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_NE(t.log.find(hard ? "ERROR: intermediate upload file part has "
                                                   "more than one link; it is not uploaded."
                                                 : "ERROR: intermediate upload file part is "
                                                   "not a regular file; it is not uploaded."),
                                 std::string::npos)
                           << t.context();
                   }},
        // The guest would write through it into the host's file.
        GUEST_CASE{"copy_to_shared destination" + as,
                   "<copy_to_shared>input.txt</copy_to_shared>\n",
                   plant(kind, "input.txt", "secret"), COMPLETES,
                   [](const std::string& host, const TASK& t) {
                       finished_with(t, 0);
                       EXPECT_TRUE(fs::is_regular_file(
                           fs::symlink_status(t.slot + "/shared/input.txt")));
                       EXPECT_EQ(read_text(t.slot + "/shared/input.txt"), "project input\n");
                       EXPECT_EQ(read_text(host + "/secret"), HOST_SECRET);
                       EXPECT_EQ(fs::hard_link_count(host + "/secret"), 1u);
                   }},
    };
}

std::vector<GUEST_CASE> guest_cases() {
    std::vector<GUEST_CASE> cases = {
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
                   }}};
    for (LINK kind : {LINK::symbolic, LINK::hard}) {
        for (GUEST_CASE& c : guest_files_linked(kind)) cases.push_back(std::move(c));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shared, GuestAttackTest, ::testing::ValuesIn(guest_cases()));

// --- Operator mistakes ---

// What the file-system root must not gain from a task: the scratch and VirtualBox
// directories and machine folders that an empty project directory, HOME or slot path put
// there. The root is shared with everything else on the machine, so only the creation,
// change and removal of its files count, not the opening of its directories.
constexpr uint32_t ROOT_CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_MODIFY | IN_ATTRIB | IN_OPEN;

// Runs `argv` in `dir` with exactly the environment `env`: the exit status, or -1.
int run_in(const std::string& dir, const std::vector<std::string>& argv,
           const std::vector<std::string>& env, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return wait_program(pid);
}

// A standalone run (no client: no init data, no project directory) of the fast-clock
// kelpmoor in `slot`, with neither HOME nor anything else of this process's environment.
class StandaloneTest : public HostReachTest {
protected:
    void SetUp() override {
        HostReachTest::SetUp();
        slot = work / "standalone";
        fs::create_directories(slot);
        write_text(slot + "/vbox_job.xml", std::string("<vbox_job>\n") + BASE_JOB +
                                               "<enable_scratch_directory/>\n</vbox_job>\n");
        write_text(slot + "/vm_image.vdi", "sleep 1\nwrite completion 0\\n0\\n\nidle\n");
    }
    void TearDown() override {
        TASK leftovers(work.path(), slot, work / "vbox", "");
        leftovers.power_off_all();
        HostReachTest::TearDown();
    }
    int run_standalone(const std::vector<std::string>& env) {
        HOST_WATCH root("/", ROOT_CHANGES);
        int status = run_in(slot, {KELPMOOR_FAST_CLOCK_BIN}, env, work / "standalone.out");
        root_events = root.events();
        log = read_text(slot + "/stderr.txt");
        return status;
    }
    std::string slot, log, root_events;
};

TEST_F(StandaloneTest, WithoutProjectOrHomeTheScratchIsTheSlotsOwn) {
    const std::string path = std::string("PATH=") + VBOXSIM_PATH_DIR + ":" + getenv("PATH");
    EXPECT_EQ(run_standalone({path, "VBOX_USER_HOME=" + work / "vbox"}), 0) << log;
    EXPECT_EQ(read_text(slot + "/nuvix_finish_called"), "0\n") << log;
    EXPECT_TRUE(fs::is_directory(slot + "/scratch"));
    const std::string slot_path = fs::canonical(slot);
    EXPECT_NE(read_text(slot + "/vbox_trace.txt")
                  .find("--name \"scratch\" --hostpath \"" + slot_path + "/scratch\""),
              std::string::npos)
        << read_text(slot + "/vbox_trace.txt");
    EXPECT_EQ(root_events, "") << "the file-system root changed";
}

TEST_F(StandaloneTest, WithoutAnyHomeVirtualBoxIsNeverAsked) {
    // A VBoxManage that only records that it ran.
    const std::string fake = work / "fake_bin";
    fs::create_directories(fake);
    write_text(fake + "/VBoxManage", "#!/bin/sh\ntouch '" + work / "vboxmanage_ran" + "'\n");
    chmod((fake + "/VBoxManage").c_str(), 0755);
    EXPECT_EQ(run_standalone({"PATH=" + fake + ":/usr/bin:/bin"}), 0) << log;
    EXPECT_EQ(read_text(slot + "/nuvix_temporary_exit"),
              "86400\nDetection of VM Hypervisor failed.\n")
        << log;
    EXPECT_FALSE(fs::exists(slot + "/nuvix_finish_called"));
    EXPECT_FALSE(fs::exists(work / "vboxmanage_ran"));
    EXPECT_NE(log.find("ERROR: No home directory for VirtualBox"), std::string::npos) << log;
    EXPECT_EQ(root_events, "") << "the file-system root changed";
}

TEST_F(HostReachTest, SlotPathOf300CharactersHoldsItsMachine) {
    std::string slot = work / "data/slots/";
    while (slot.size() < 300) slot += std::string(60, 's') + "/";
    slot += "1";
    ASSERT_GT(slot.size(), 300u);
    TASK& t = make_task(slot);
    t.prepare("", COMPLETES);
    HOST_WATCH root("/", ROOT_CHANGES);
    run();
    finished_with(t, 0);
    EXPECT_EQ(root.events(), "") << "the file-system root changed";
    const std::string trace = read_text(t.slot + "/vbox_trace.txt");
    EXPECT_NE(trace.find("--basefolder \"" + std::string(fs::canonical(slot)) + "\""),
              std::string::npos)
        << trace;
    EXPECT_EQ(t.home_contents(), "") << t.context();
}

// --- Disk images ---

struct IMAGE_CASE {
    const char* what;
    // The image's placement: clientsim options, or a directory made in the slot.
    std::function<std::vector<std::string>(const std::string& work, const std::string& slot)>
        place;
    int status;
};

void PrintTo(const IMAGE_CASE& c, std::ostream* os) { *os << c.what; }

class DiskImageTest : public HostReachTest, public ::testing::WithParamInterface<IMAGE_CASE> {};

TEST_P(DiskImageTest, ImageIsTheFileTheClientMeantOrTheTaskEndsBeforeAMachineIsMade) {
    const IMAGE_CASE& c = GetParam();
    TASK& t = make_task(work / "data/slots/1");
    t.prepare("", COMPLETES);
    const std::string project = work / "data/projects/example";
    fs::create_directories(project);
    write_text(project + "/vm_image.vdi", COMPLETES);
    fs::create_directories(t.slot);
    std::vector<std::string> argv = {CLIENTSIM_BIN, "--slot", t.slot, "--result-name",
                                     t.result_name, "--project-dir", project,
                                     "--copy", work / "vbox_job.xml",
                                     "--max-restarts", "0", "--timeout", "200",
                                     "--report", work / "report.json", "--quiet"};
    for (const std::string& o : c.place(work.path(), t.slot)) argv.push_back(o);
    argv.push_back("--");
    argv.push_back(KELPMOOR_FAST_CLOCK_BIN);

    // The project's files are read (the image is the machine's disk) but never changed; its
    // directory "scratch" is the project's scratch space, made for the task.
    HOST_WATCH watch(project, IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVED_FROM | IN_MOVED_TO);
    watch.ignore_directories = true;
    HOST_WATCH hosts(host);
    std::string error;
    ASSERT_TRUE(t.finish(start_program(argv, work / "clientsim.out", t.environment()), error))
        << error;
    EXPECT_EQ(watch.events(), "") << t.context();
    EXPECT_EQ(hosts.events(), "") << t.context();
    EXPECT_EQ(read_text(project + "/vm_image.vdi"), COMPLETES);
    finished_with(t, c.status);
    EXPECT_EQ(t.home_contents(), "") << t.context();
    if (c.status != 0) {
        EXPECT_EQ(read_text(t.slot + "/vbox_trace.txt").find("createvm"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, DiskImageTest,
    ::testing::Values(
        IMAGE_CASE{"link file to the project's image",
                   [](const std::string&, const std::string&) {
                       return std::vector<std::string>{"--link", "vm_image.vdi"};
                   },
                   0},
        IMAGE_CASE{"empty image",
                   [](const std::string& work, const std::string&) {
                       write_text(work + "/empty.vdi", "");
                       return std::vector<std::string>{"--copy", work + "/empty.vdi=vm_image.vdi"};
                   },
                   -126},
        IMAGE_CASE{"directory in place of the image",
                   [](const std::string&, const std::string& slot) {
                       fs::create_directories(slot + "/vm_image.vdi");
                       return std::vector<std::string>{};
                   },
                   -126}));

// --- The slot lock ---

// Another process holding the slot's lock for as long as the test wants.
class LOCK_HOLDER {
public:
    explicit LOCK_HOLDER(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0664);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char ok = 0;
        locked = read(ready[0], &ok, 1) == 1 && ok;
        close(ready[0]);
        close(ready[1]);
    }
    ~LOCK_HOLDER() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Whether the holder still holds the lock of `path`.
    bool holds(const std::string& path) const {
        int fd = open(path.c_str(), O_WRONLY);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        bool held = fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK &&
                    fl.l_pid == pid;
        if (fd >= 0) close(fd);
        return held;
    }

    pid_t pid = -1;
    bool locked = false;
};

class SlotLockTest : public HostReachTest, public ::testing::WithParamInterface<bool> {};

// A second instance in a slot another process runs in touches neither VirtualBox nor that
// process's files: it asks for a restart when it can, and otherwise exits unfinished.
TEST_P(SlotLockTest, HeldLockTouchesNeitherVirtualBoxNorTheOthersFiles) {
    const bool request_writable = GetParam();
    TASK& t = make_task(work / "data/slots/1");
    t.prepare("", COMPLETES);
    fs::create_directories(t.slot + "/shared");
    write_text(t.slot + "/vbox_checkpoint.xml", "the other instance's checkpoint\n");
    write_text(t.slot + "/shared/progress", "the other instance's guest\n");
    LOCK_HOLDER holder(t.slot + "/nuvix_lockfile");
    ASSERT_TRUE(holder.locked);
    struct stat lock_before;
    ASSERT_EQ(stat((t.slot + "/nuvix_lockfile").c_str(), &lock_before), 0);

    run({}, [&] {
        if (request_writable) return;
        // While the second instance waits for the lock, the request file becomes a
        // directory it cannot write (after clientsim has cleared the slot's old one).
        sleep(10);
        fs::create_directories(t.slot + "/nuvix_temporary_exit/kept");
    });

    EXPECT_FALSE(fs::exists(work / "vbox/VBoxSVC.log")) << "VirtualBox was asked\n"
                                                         << t.context();
    EXPECT_FALSE(fs::exists(t.slot + "/nuvix_finish_called"));
    EXPECT_TRUE(holder.holds(t.slot + "/nuvix_lockfile"));
    struct stat lock_after;
    ASSERT_EQ(stat((t.slot + "/nuvix_lockfile").c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
    EXPECT_EQ(read_text(t.slot + "/vbox_checkpoint.xml"), "the other instance's checkpoint\n");
    EXPECT_EQ(read_text(t.slot + "/shared/progress"), "the other instance's guest\n");
    const JSON& r = t.run_report(0);
    if (request_writable) {
        ASSERT_FALSE(r["temporary_exit"].is_null()) << t.context();
        EXPECT_EQ(r["temporary_exit"]["delay"].n, 600);
        EXPECT_EQ(r["temporary_exit"]["reason"].s,
                  "Waiting to acquire slot directory lock.  Another instance may be running.");
    } else {
        // The runtime's error as the exit status (-154, seen modulo 256), no crash.
        EXPECT_TRUE(r["signal"].is_null()) << t.context();
        EXPECT_EQ(r["exit_status"].n, 102) << t.context();
        // Said on the standard error it was started with (clientsim's), not into the log
        // of the instance that holds the slot.
        const std::string own = read_text(t.dir + "/clientsim.out");
        EXPECT_NE(own.find("ERROR: The client runtime could not start (-154)"),
                  std::string::npos)
            << own;
    }
    EXPECT_EQ(t.log.find("Can't acquire lockfile"), std::string::npos) << t.log;
}

INSTANTIATE_TEST_SUITE_P(Lock, SlotLockTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "RestartRequested" : "RequestFileUnwritable";
                         });

// --- Shared memory ---

TEST_F(HostReachTest, SystemVSegmentShorterThanTheChannelsIsNeverWritten) {
    SYSV_SEGMENT segment(2, 100, 'k');
    if (!segment.unavailable.empty()) GTEST_SKIP() << segment.unavailable;
    ASSERT_TRUE(segment.ready()) << strerror(errno);

    TASK& t = make_task(work / "data/slots/1");
    t.prepare("", COMPLETES);
    run({"--shm-key", std::to_string(segment.key)});

    // Refused, so the task runs without a client to talk to, and finishes.
    finished_with(t, 0);
    EXPECT_NE(t.log.find("Can't set up shared mem: -1. Will run in standalone mode."),
              std::string::npos)
        << t.log;
    EXPECT_EQ(segment.content(), std::string(100, 'k'));
    TASK standalone(work.path(), t.slot, work / "vbox", "");
    standalone.power_off_all();
}

}  // namespace
