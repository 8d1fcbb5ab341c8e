// A controller working against the VirtualBox stand-in: each test gets a VirtualBox home, a
// fault-rule file and a slot directory of its own (the working directory while it runs, and
// the machines' base folder), the stand-in's VBoxManage first on PATH, a fake clock whose
// sleeps only advance it, and the wrapper's log captured. Machines are built with the
// stand-in's commands directly, so these tests need nothing from the creation code.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/scratch_dir.h"
#include "app_init_data.h"
#include "error_numbers.h"
#include "filesys.h"
#include "util.h"
#include "vbox_vboxmanage.h"

namespace vboxsim_machine {

inline const std::string VBOXSIM_PATH = std::string(KELPMOOR_BINARY_DIR) + "/vboxsim-path";

// The concrete controller with the creation and registration operations it does not need
// here answered as failures.
class TEST_VM : public vboxmanage::VBOX_VM {
  public:
    int create_vm() override { return ERR_EXEC; }
    int register_vm() override { return ERR_EXEC; }
    int deregister_vm(bool) override { return ERR_EXEC; }
    int deregister_stale_vm() override { return ERR_EXEC; }
    int is_registered() override { return ERR_EXEC; }
    bool is_disk_image_registered() override { return false; }
};

class VboxsimMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(is_file_follow_symlinks((VBOXSIM_PATH + "/VBoxManage").c_str()))
            << "the stand-in is built with the rest: " << VBOXSIM_PATH;
        saved_clock = vbox_clock;
        saved_runtime = vbox_runtime;
        saved_state = vboxmanage::vmstate_old;
        vbox_clock.now = [this] { return now; };
        vbox_clock.sleep = [this](double s) {
            sleeps.push_back(s);
            now += s;
        };
        init.slot = 7;
        vbox_runtime.init_data = [this] { return &init; };
        vboxmanage::vmstate_old = "poweroff";

        for (const char* name : {"PATH", "VBOX_USER_HOME", "VBOXSIM_FAULTS"}) {
            const char* v = getenv(name);
            saved_env.emplace_back(name, v ? v : "");
        }
        setenv("PATH", (VBOXSIM_PATH + ":" + saved_env[0].second).c_str(), 1);
        setenv("VBOX_USER_HOME", home().c_str(), 1);
        setenv("VBOXSIM_FAULTS", (dir / "faults").c_str(), 1);
        ASSERT_EQ(nuvix_make_dirs(dir.path().c_str(), "slot/shared/x"), 0);
        ASSERT_EQ(nuvix_make_dirs(dir.path().c_str(), "home/x"), 0);
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(chdir(slot().c_str()), 0);

        vm.vm_master_name = vm.vm_name = "nuvix_test";
        vm.virtualbox_home_directory = home();
        vm.virtualbox_version = "6.1.50";
        ::testing::internal::CaptureStderr();
        capturing = true;
    }

    void TearDown() override {
        if (capturing) log += ::testing::internal::GetCapturedStderr();
        capturing = false;
        end_vm_processes();
        if (chdir(old_dir.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_dir;
        for (const auto& [name, value] : saved_env) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        vbox_clock = saved_clock;
        vbox_runtime = saved_runtime;
        vboxmanage::vmstate_old = saved_state;
    }

    // A VM process holds a lock on its alive file for its whole life; one the test left
    // running would outlive it.
    void end_vm_processes() {
        std::string run = home() + "/vboxsim/run";
        DIR* d = opendir(run.c_str());
        if (!d) return;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 6 || name.compare(name.size() - 6, 6, ".alive") != 0) continue;
            int fd = open((run + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) continue;
            struct flock fl {};
            fl.l_type = F_WRLCK;
            if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) {
                kill(fl.l_pid, SIGKILL);
                kill(fl.l_pid, SIGCONT);
            }
            close(fd);
        }
        closedir(d);
    }

    // Waits up to 2 s for process `pid` to end; an unreaped zombie counts as ended.
    static bool process_ends(int pid) {
        for (int i = 0; i < 200; i++) {
            std::string stat;
            if (kill(pid, 0) != 0) return true;
            read_file_string(("/proc/" + std::to_string(pid) + "/stat").c_str(), stat);
            size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() &&
                (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    std::string home() const { return dir / "home"; }
    std::string slot() const { return dir / "slot"; }
    void faults(const std::string& rules) { dir.write("faults", rules); }

    // Runs the stand-in directly ("VBoxManage -q" and the words of `words`, then `values`
    // as single arguments); the test fails when it reports a result code.
    std::string sim(const std::string& words, const std::vector<std::string>& values = {}) {
        VBOX_COMMAND command(words);
        for (const auto& v : values)
            command.value(v);
        std::string out;
        EXPECT_EQ(command.execute(VBOXSIM_PATH + "/VBoxManage", out), 0) << command.text();
        EXPECT_EQ(out.find("(0x"), std::string::npos) << command.text() << "\n" << out;
        return out;
    }

    // Registers the machine vm.vm_name in the slot with one network adapter, a shared folder
    // and a boot disk holding `guest_script`, and the bandwidth group of its network limit.
    void make_machine(const std::string& guest_script) {
        const std::string& name = vm.vm_name;
        std::string disk = dir.write("slot/vm_image.vdi", guest_script);
        sim("createvm --register --name", {name, "--basefolder", slot()});
        sim("storagectl", {name, "--name", "Hard Disk Controller", "--add", "sata"});
        sim("storageattach", {name, "--storagectl", "Hard Disk Controller", "--port", "0",
                              "--device", "0", "--type", "hdd", "--medium", disk});
        sim("sharedfolder add", {name, "--name", "shared", "--hostpath", slot() + "/shared"});
        sim("bandwidthctl", {name, "add", name + "_net", "--type", "network", "--limit", "1024G"});
    }

    // make_machine, then starts it with the controller and waits until it runs; the
    // sleeps of the start are forgotten.
    void start_machine(const std::string& guest_script = "idle\n") {
        make_machine(guest_script);
        ASSERT_EQ(vm.start(), 0) << log_text();
        for (int i = 0; i < 200 && state() != "running"; i++)
            usleep(10000);
        ASSERT_EQ(vm.poll(false), 0);
        ASSERT_TRUE(vm.online());
        ASSERT_FALSE(vm.suspended());
        sleeps.clear();
    }

    // The machine's value of `key` in the machine-readable listing.
    std::string setting(const std::string& key) {
        std::string out = sim("showvminfo", {vm.vm_name, "--machinereadable"});
        size_t at = out.find("\n" + key + "=");
        if (at == std::string::npos) return "";
        at += key.size() + 2;
        std::string value = out.substr(at, out.find('\n', at) - at);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    std::string state() { return setting("VMState"); }

    // The commands the controller ran, one per line.
    std::string replay() {
        std::string text;
        read_file_string(REPLAYLOG_FILENAME, text);
        return text;
    }

    // Everything the wrapper has logged so far.
    const std::string& log_text() {
        if (capturing) {
            log += ::testing::internal::GetCapturedStderr();
            ::testing::internal::CaptureStderr();
        }
        return log;
    }
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }

    ScratchDir dir;
    TEST_VM vm;
    double now = 1000;
    APP_INIT_DATA init;
    std::vector<double> sleeps;

  private:
    std::string log, old_dir, saved_state;
    bool capturing = false;
    std::vector<std::pair<std::string, std::string>> saved_env;
    VBOX_CLOCK saved_clock;
    VBOX_RUNTIME saved_runtime;
};

}  // namespace vboxsim_machine
