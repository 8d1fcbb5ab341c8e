// A fresh VirtualBox home per test, a way to run the simulator in it, and a teardown that
// ends every VM process the test left.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Gives tests a private simulator home and the helpers to drive it. SetUp creates the directories
// and points VBOX_USER_HOME at them; vbm then runs the simulator as a child that inherits this
// setting, and returns its merged output and exit status in a Result. The state helpers are built
// on vbm, while the log and file helpers read the disk directly. VM processes outlive the command
// that started them, so TearDown finds them by their file locks and kills them before deleting the
// directory.
struct Result {
    // Stays -1 when the pipe could not be made or the child was ended by a signal; 127 means the
    // program could not be executed.
    int status = -1;
    std::string out;
    bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// A missing file gives an empty string, just like an empty one; use exists to tell them apart.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A process that exists and has not ended (an unreaped zombie counts as ended).
inline bool process_alive(long pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a ')', so the last
    // ')' is the reliable mark. The state letter is two characters after it.
    size_t close = stat.rfind(')');
    // If the stat text is missing or too short the process counts as alive, and a polling caller
    // simply asks again.
    return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs "VBoxManage -q ARGS" (the simulator) with standard error merged into the output.
inline Result vbm(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<const char*> argv = {"VBoxManage", "-q"};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(VBOXSIM_BIN, const_cast<char* const*>(argv.data()));
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    // The parent must close its own write end, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    Result r;
    char buf[4096];
    // Reading comes before waitpid because a child with more output than the pipe holds would
    // block and never exit. The loop ends only when every process holding the write end has closed
    // it.
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class VboxsimTest : public ::testing::Test {
protected:
    std::string dir, home;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/vboxsim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        home = dir + "/home";
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        // A rules file named by an earlier test or the calling shell would otherwise apply here
        // too.
        unsetenv("VBOXSIM_FAULTS");
        mkdir((dir + "/shared").c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((home + "/vboxsim").c_str(), 0755);
    }

    void TearDown() override {
        // Every VM process holds a lock on its alive file; end each holder.
        std::string run = home + "/vboxsim/run";
        if (DIR* d = opendir(run.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // The length check comes first because the suffix has 6 characters and a shorter
                // name would make the substr position wrap around.
                if (name.size() < 6 || name.substr(name.size() - 6) != ".alive") continue;
                int fd = open((run + "/" + name).c_str(), O_RDWR);
                struct flock fl{};
                // Asking for a write lock conflicts with read and write locks alike. F_GETLK takes
                // no lock: it sets F_UNLCK if nothing conflicts, or else fills in the holder's
                // process number.
                fl.l_type = F_WRLCK;
                if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
                    kill(fl.l_pid, SIGKILL);
                    kill(fl.l_pid, SIGCONT);
                }
                if (fd >= 0) close(fd);
            }
            closedir(d);
        }
        std::vector<const char*> argv = {"rm", "-rf", dir.c_str(), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            execvp("rm", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        // Waiting makes sure the directory is gone before the next test begins.
        waitpid(pid, nullptr, 0);
    }

    // A registered machine with a SATA controller, the disk image holding script attached,
    // and the shared folder "shared".
    std::string make_vm(const std::string& name, const std::string& script) {
        std::string disk = dir + "/" + name + ".vdi";
        spit(disk, script);
        Result r = vbm({"createvm", "--name", name, "--basefolder", dir, "--ostype", "Linux26_64", "--register"});
        // EXPECT is used because ASSERT returns without a value and cannot compile in a function
        // that returns a string.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vbm({"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
                       "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}).status, 0);
        r = vbm({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--type", "hdd", "--setuuid", "", "--medium", disk});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(vbm({"sharedfolder", "add", name, "--name", "shared", "--hostpath", dir + "/shared"}).status, 0);
        return disk;
    }

    std::string state(const std::string& vm) { return field(vm, "VMState"); }

    // Finds KEY="value" at the start of a line, so VMState="poweroff" gives poweroff. Unquoted
    // values such as cpuexecutioncap=50 are not found; a missing key and an empty value both give
    // "". The key goes into the pattern unescaped.
    std::string field(const std::string& vm, const std::string& key) {
        Result r = vbm({"showvminfo", vm, "--machinereadable"});
        std::smatch m;
        std::regex re("(^|\n)" + key + "=\"([^\"]*)\"");
        return std::regex_search(r.out, m, re) ? m[2].str() : "";
    }

    // Polls until the machine is in the state; false after timeout seconds.
    bool wait_state(const std::string& vm, const std::string& want, double timeout = 5) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            // Each poll runs a whole simulator command, so a state that lasts only briefly can be
            // missed.
            if (state(vm) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // An empty contains accepts the file as soon as it exists, even with nothing in it.
    bool wait_file(const std::string& path, const std::string& contains, double timeout = 5) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            if (exists(path) && slurp(path).find(contains) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string vm_log(const std::string& vm) { return slurp(dir + "/" + vm + "/Logs/VBox.log"); }

    // Takes the first "Process ID: " in the log, 12 characters long, and reads the number after
    // it; 0 if there is none yet.
    long vm_pid(const std::string& vm) {
        std::string log = vm_log(vm);
        size_t at = log.find("Process ID: ");
        return at == std::string::npos ? 0 : atol(log.c_str() + at + 12);
    }

    // Replaces all earlier rules; an empty string removes them.
    void write_faults(const std::string& rules) { spit(home + "/vboxsim/faults", rules); }
};
