// Machines built against the VirtualBox stand-in: each "world" is a slot directory (the
// working directory, holding the task's media) and a VirtualBox home of its own, with the
// stand-in's VBoxManage first on PATH. The controller under test is the VBoxManage one with
// its creation, registration and teardown (and the snapshot clean-up teardown uses); every
// other machine operation fails the test when called.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/scratch_dir.h"
#include "app_init_data.h"
#include "controller_seams.h"
#include "filesys.h"
#include "unexpected_ops.h"
#include "vbox_vboxmanage.h"

class VBOXSIM_VM : public UNEXPECTED_OPS<vboxmanage::VBOX_VM> {
    using REAL = vboxmanage::VBOX_VM;

  public:
    int create_vm() override { return REAL::create_vm(); }
    int register_vm() override { return REAL::register_vm(); }
    int deregister_vm(bool delete_media) override { return REAL::deregister_vm(delete_media); }
    int deregister_stale_vm() override { return REAL::deregister_stale_vm(); }
    int is_registered() override { return REAL::is_registered(); }
    bool is_disk_image_registered() override { return REAL::is_disk_image_registered(); }
    int cleanup_snapshots(bool delete_active) override {
        return REAL::cleanup_snapshots(delete_active);
    }
};

inline const std::string VBOXSIM_PATH = std::string(KELPMOOR_BINARY_DIR) + "/vboxsim-path";
inline const std::string TASK_VM = "nuvix_0123456789abcdef";

class MachineOnVboxsim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(is_file_follow_symlinks((VBOXSIM_PATH + "/VBoxManage").c_str()))
            << "the stand-in is built with the rest: " << VBOXSIM_PATH;
        vbox_clock.sleep = [this](double s) { sleeps.push_back(s); };
        vbox_runtime.init_data = [this] { return &init; };
        vbox_runtime.quit_requested = [] { return false; };
        vboxmanage::install_locations = {};
        setenv("PATH", (VBOXSIM_PATH + ":" + path.before()).c_str(), 1);
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";

        init.slot = 7;
        features("fpu pae sse sse2 lm vmx");
        init.major_version = 7;
        init.minor_version = 24;
        init.release = 2;
        new_world("task");
    }

    void TearDown() override {
        if (chdir(old_dir.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_dir;
    }

    // A fresh slot (with the task's media) and VirtualBox home, and a controller named and
    // set up as the driver does it; the fault rules are read from `fault_rules`.
    void new_world(const std::string& name, const std::string& fault_rules = "") {
        const std::string world = dir / name;
        slot = world + "/slot";
        home = world + "/home";
        snprintf(init.project_dir, sizeof init.project_dir, "%s", (world + "/project").c_str());
        ASSERT_EQ(nuvix_make_dirs(dir.path().c_str(), (name + "/slot/shared/x").c_str()), 0);
        ASSERT_EQ(chdir(slot.c_str()), 0);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        faults_file = world + "/faults";
        setenv("VBOXSIM_FAULTS", faults_file.c_str(), 1);
        faults(fault_rules);
        write(slot + "/vm_image.vdi", "idle\n");
        write(slot + "/vm_isocontext.iso", "idle\n");
        // VirtualBox finds no disk in an empty file: the cache disk has content too.
        write(slot + "/vm_cache.vdi", "cache\n");

        vm = std::make_unique<VBOXSIM_VM>();
        vm->vm_master_name = TASK_VM;
        vm->vm_master_description = "Test task";
        vm->vm_cpu_count = "2";
        vm->image_filename = "vm_image.vdi";
        vm->iso_image_filename = "vm_isocontext.iso";
        vm->cache_disk_filename = "vm_cache.vdi";
        vm->floppy_image_filename = "floppy.img";
        ASSERT_EQ(vm->initialize(), 0);
        // Only what the test does next belongs in the replay.
        unlink("vbox_replay.txt");
        sleeps.clear();
    }

    // The host's processor features as the client reports them.
    void features(const std::string& list) {
        snprintf(init.host_info.p_features, sizeof init.host_info.p_features, "%s", list.c_str());
    }

    // Replaces the stand-in's fault rules.
    void faults(const std::string& rules) const { write(faults_file, rules); }

    // Reads the job description from this text, as the driver reads vbox_job.xml.
    void job(const std::string& elements) {
        write(slot + "/vbox_job.xml", "<vbox_job>\n" + elements + "\n</vbox_job>\n");
        ASSERT_EQ(vm->parse(), 0);
    }

    // The commands run so far, as the replay file lists them.
    std::vector<std::string> replay() const {
        std::ifstream in(slot + "/vbox_replay.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Runs the stand-in directly (outside the controller and its trace): its merged output.
    static std::string vbm(std::initializer_list<std::string> args) {
        VBOX_COMMAND command;
        for (const auto& a : args)
            command.value(a);
        std::string output;
        if (command.execute(VBOXSIM_PATH + "/VBoxManage", output)) ADD_FAILURE() << "cannot run " << command.text();
        return output;
    }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    // Everything logged so far (the capture ends at the first call).
    const std::string& log_text() { return log.text(); }

    ScratchDir dir;
    std::string slot, home, faults_file;
    std::unique_ptr<VBOXSIM_VM> vm;
    APP_INIT_DATA init;
    std::vector<double> sleeps;

  private:
    SAVED_SEAMS seams;
    ENV_VALUE path{"PATH"}, user_home{"VBOX_USER_HOME"}, faults_env{"VBOXSIM_FAULTS"};
    CAPTURED_LOG log;
    std::string old_dir;
};
