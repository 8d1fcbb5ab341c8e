// A whole task for the reliability scenarios: a job file and a guest script in a work
// directory, clientsim running kelpmoor (or its fast-clock build) in a slot under it, and a
// VirtualBox home that vboxsim keeps. The harness runs sessions, reads clientsim's report
// and the wrapper's log, and asks vboxsim what is left.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../clientsim/json_reader.h"
#include "../lib/scratch_dir.h"
#include "md5.h"

extern char** environ;

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in `dir` but "." and "..", sorted.
inline std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The processes whose working directory is `dir`: kelpmoor, its guardian and the VBoxManage
// commands it runs there (a VM process leaves it for "/").
inline std::string processes_in(const std::string& dir) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char cwd[4096];
        std::string link = std::string("/proc/") + e->d_name + "/cwd";
        ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = '\0';
        if (dir == cwd) {
            found += std::string(e->d_name) + " " +
                     read_text(std::string("/proc/") + e->d_name + "/cmdline") + "\n";
        }
    }
    closedir(proc);
    return found;
}

// Starts `argv` with `env` added to this process's environment, standard output and error
// appended to `output_path`: the child's pid, or -1.
inline pid_t start_program(const std::vector<std::string>& argv, const std::string& output_path,
                           const std::vector<std::string>& env = {}) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int retval = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return retval ? -1 : pid;
}

// The exit status of `pid`, or -1 when it did not exit normally.
inline int wait_program(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_program(const std::vector<std::string>& argv, const std::string& output_path,
                       const std::vector<std::string>& env = {}) {
    return wait_program(start_program(argv, output_path, env));
}

// The job every scenario starts from: a 32-bit guest (no hardware acceleration needed), the
// shared folder and the two trigger files.
inline constexpr const char* BASE_JOB =
    "<os_name>Linux26</os_name>\n"
    "<memory_size_mb>64</memory_size_mb>\n"
    "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
    "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>completion</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n";

// One task: its files under `dir`, its slot, and the home it shares with others (its own
// unless given).
class TASK {
public:
    TASK(const std::string& dir, const std::string& slot, const std::string& home,
         const std::string& result_name)
        : dir(dir), slot(slot), home(home), result_name(result_name),
          vm_name("nuvix_" + md5_string(result_name).substr(0, 16)) {}

    // Writes the job (BASE_JOB plus `extra_job`), the guest script and the client script.
    void prepare(const std::string& extra_job, const std::string& guest,
                 const std::string& client = "") const {
        write_text(dir + "/vbox_job.xml", std::string("<vbox_job>\n") + BASE_JOB + extra_job +
                                              "</vbox_job>\n");
        write_text(dir + "/vm_image.vdi", guest);
        write_text(dir + "/client.script", client);
    }
    void set_client_script(const std::string& client) const {
        write_text(dir + "/client.script", client);
    }

    // clientsim's command line for one session of the task with `program`.
    std::vector<std::string> session_argv(const std::string& program,
                                          const std::vector<std::string>& options) const {
        std::vector<std::string> argv = {CLIENTSIM_BIN,
                                         "--slot", slot,
                                         "--result-name", result_name,
                                         "--copy", dir + "/vbox_job.xml",
                                         "--copy", dir + "/vm_image.vdi",
                                         "--script", dir + "/client.script",
                                         "--restart-delay", "0",
                                         "--timeout", "200",
                                         "--report", dir + "/report.json",
                                         "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(program);
        return argv;
    }
    std::vector<std::string> environment() const {
        return {"PATH=" + std::string(VBOXSIM_PATH_DIR) + ":" + getenv("PATH"),
                "VBOX_USER_HOME=" + home};
    }
    pid_t start(const std::string& program, const std::vector<std::string>& options = {}) const {
        return start_program(session_argv(program, options), dir + "/clientsim.out",
                             environment());
    }
    // Reads the session's report and the slot's log; false (with `error`) when the session
    // failed or its report does not parse.
    bool finish(pid_t pid, std::string& error) {
        int status = wait_program(pid);
        std::string text = read_text(dir + "/report.json");
        log = read_text(slot + "/stderr.txt");
        if (status != 0) {
            error = "clientsim exited with " + std::to_string(status) + ":\n" +
                    read_text(dir + "/clientsim.out");
            return false;
        }
        try {
            report = JSON_READER(text).parse();
        } catch (const std::exception& e) {
            error = std::string("report: ") + e.what() + "\n" + text;
            return false;
        }
        return true;
    }
    bool run(const std::string& program, std::string& error,
             const std::vector<std::string>& options = {}) {
        return finish(start(program, options), error);
    }

    std::string outcome() const { return report.kind == JSON::object ? report["outcome"].s : ""; }
    const JSON& run_report(size_t i) const { return report["runs"][i]; }
    std::string context() const { return "outcome: " + outcome() + "\nlog:\n" + log; }

    // "VBoxManage -q ARGS" against the task's home: the output.
    std::string vbm(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {VBOXSIM_BIN, "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = dir + "/vbm.out";
        unlink(out.c_str());
        run_program(argv, out, {"VBOX_USER_HOME=" + home});
        return read_text(out);
    }
    bool machine_registered() const {
        return vbm({"list", "vms"}).find("\"" + vm_name + "\"") != std::string::npos;
    }
    // Powers off every machine still running in the home, so no VM process outlives a test.
    // Unregisters the task's machine with its files and closes the media kept in the slot:
    // what a session killed while removing them left behind.
    void remove_leftovers() const {
        vbm({"unregistervm", vm_name, "--delete"});
        std::istringstream media(vbm({"list", "hdds"}));
        for (std::string line; std::getline(media, line);) {
            if (line.rfind("Location:", 0) != 0) continue;
            std::string location = line.substr(line.find_first_not_of(' ', 9));
            if (location.rfind(slot, 0) == 0) vbm({"closemedium", "disk", location});
        }
    }
    // The fault rules vboxsim reads in the task's home (docs/vboxsim.md), in place of any
    // before; "" clears them.
    void set_faults(const std::string& rules) const {
        std::filesystem::create_directories(home + "/vboxsim");
        write_text(home + "/vboxsim/faults", rules);
    }
    void power_off_all() const {
        std::string running = vbm({"list", "runningvms"});
        for (size_t p = running.find('"'); p != std::string::npos;) {
            size_t end = running.find('"', p + 1);
            if (end == std::string::npos) break;
            vbm({"controlvm", running.substr(p + 1, end - p - 1), "poweroff"});
            p = running.find('"', running.find('\n', end));
        }
    }
    // What the home still holds of the task: its machines, and every registered medium but
    // VirtualBox's own (the guest additions image in the home, shared by every machine).
    std::string home_contents() const {
        std::string s = vbm({"list", "vms"});
        for (const char* kind : {"hdds", "dvds", "floppies"}) {
            std::istringstream media(vbm({"list", kind}));
            for (std::string line; std::getline(media, line);) {
                if (line.rfind("Location:", 0) != 0) continue;
                if (line.find(home + "/vboxsim/") != std::string::npos) continue;
                s += line + "\n";
            }
        }
        return s;
    }

    const std::string dir, slot, home, result_name, vm_name;
    JSON report;
    std::string log;
};

// A fixture holding one task in a scratch directory of its own; after each test no machine of
// the home runs and the task's machine and media are gone, whatever the test left.
template <class BASE>
class TASK_TEST : public BASE {
protected:
    explicit TASK_TEST(const char* result_name)
        : task{work.path(), work / "data/slots/0", work / "vbox", result_name} {}
    void SetUp() override { ASSERT_FALSE(work.path().empty()); }
    void TearDown() override {
        task.power_off_all();
        task.remove_leftovers();
    }

    ScratchDir work;
    TASK task;
};
