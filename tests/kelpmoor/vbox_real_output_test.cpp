// What real VirtualBox printed (tests/kelpmoor/real_vbox, one case per file) read through
// the controller's own parsing: each sample must mean to the controller what it meant on the
// host that printed it. The fake VBoxManage replays a sample with the exit status VirtualBox
// gave; VM logs are put where VirtualBox writes them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_init_data.h"
#include "controller_seams.h"
#include "error_numbers.h"
#include "fake_vboxmanage.h"
#include "filesys.h"
#include "vbox_vboxmanage.h"

namespace {

// The trailing slash matters: sample names and subdirectories are appended to this directly.
const std::string SAMPLES = std::string(KELPMOOR_SOURCE_DIR) + "/tests/kelpmoor/real_vbox/";

std::string sample(const std::string& file) { return file_text(SAMPLES + file); }

// The cases below reach into the fixture, so all of it is public.
class RealOutput : public ::testing::Test {
  public:
    void SetUp() override {
        // Waits in the controller's retry and start loops cost the tests no real time.
        vbox_clock.sleep = [](double) {};
        // The runtime gets a pointer into this fixture, so it is valid only while the current
        // test's fixture exists.
        vbox_runtime.init_data = [this] { return &init; };
        // vmstate_old belongs to the namespace, not to vm, and poll(true) updates it. It is
        // therefore set before each test and put back in TearDown, so no test sees the state
        // another one left.
        vboxmanage::vmstate_old = "poweroff";
        vm.vm_master_name = vm.vm_name = "nuvix_sample";
        vm.image_filename = "vm_image.vdi";
    }
    void TearDown() override { vboxmanage::vmstate_old = "poweroff"; }

    // What the fake prints and how it exits for the commands `key` selects.
    void reply(const std::string& key, const std::string& text, int exit_status = 0) {
        fake.reply(key, text);
        fake.exit_status(key, exit_status);
    }
    // Puts `text` where VirtualBox keeps the machine's VM log.
    void vm_log(const std::string& text) {
        ASSERT_EQ(nuvix_make_dirs(fake.slot.path().c_str(), (vm.vm_master_name + "/Logs/x").c_str()),
                  0);
        fake.slot.write(vm.vm_master_name + "/Logs/VBox.log", text);
    }
    // The lines of `text` that record a change of the machine's state, without their time
    // stamps.
    static std::vector<std::string> state_lines(const std::string& text) {
        std::vector<std::string> found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (is_vm_state_line(line)) found.push_back(line.substr(line.find(' ') + 1));
        }
        return found;
    }
    // Whether the controller, following the VM log, tells of a state line once `text` is
    // appended to it.
    bool noticed_when_appended(const std::string& text) {
        vm_log("");
        vm.check_vm_notices();
        std::ofstream(fake.slot.path() + "/" + vm.vm_master_name + "/Logs/VBox.log",
                      std::ios::binary | std::ios::app)
            << text;
        return vm.check_vm_notices().state_line;
    }
    // The arguments after "-q" of every call so far that begins with `subcommand`.
    std::vector<std::vector<std::string>> calls_of(const std::string& subcommand) const {
        std::vector<std::vector<std::string>> found;
        for (int n = 1; n <= fake.calls(); n++) {
            std::vector<std::string> args = fake.argv(n);
            if (args.size() > 1 && args[1] == subcommand) {
                found.emplace_back(args.begin() + 1, args.end());
            }
        }
        return found;
    }
    bool logged(const std::string& text) { return log.text().find(text) != std::string::npos; }
    // The probes that find their marker in vm_log_tail, by name.
    std::vector<std::string> probes() {
        std::vector<std::string> on;
        if (vm.is_logged_failure_vm_extensions_disabled()) on.push_back("disabled");
        if (vm.is_logged_failure_vm_extensions_not_supported()) on.push_back("not supported");
        if (vm.is_logged_failure_vm_extensions_in_use()) on.push_back("in use");
        if (vm.is_logged_failure_host_out_of_memory()) on.push_back("host out of memory");
        if (vm.is_logged_failure_vm_powerup()) on.push_back("power up");
        if (vm.is_logged_failure_guest_job_out_of_memory()) on.push_back("guest out of memory");
        return on;
    }
    // The version the controller reads from a `--version` answer.
    std::string version_read(const std::string& text) {
        reply("--version", text);
        std::string version, display;
        EXPECT_EQ(vm.get_version_information(version, display), 0);
        return version;
    }
    // is_system_ready over `list hostinfo` printing `text`: the message, "" when ready.
    std::string host_problem(const std::string& text) {
        reply("list.hostinfo", text);
        std::string message;
        bool ready = vm.is_system_ready(message);
        EXPECT_EQ(ready, message.empty()) << message;
        return message;
    }

    // Declared first, so it is constructed before the log capture and the fake and destroyed after
    // them.
    SAVED_SEAMS seams;
    CAPTURED_LOG log;
    FAKE_VBOXMANAGE fake;
    vboxmanage::VBOX_VM vm;
    APP_INIT_DATA init;
};

// Compared whole with the message from is_system_ready, so a change of wording there has to be
// made here too.
constexpr const char* KERNEL_DRIVER_PROBLEM = "Please update/recompile VirtualBox kernel drivers.";

struct SAMPLE_CASE {
    const char* file;  // under tests/kelpmoor/real_vbox
    std::function<void(RealOutput&, const std::string& text)> check;
};

// A host whose kernel driver is missing warns before every answer: the --version sample's
// warning in front of the host information of a working host.
void warning_is_a_driver_problem(RealOutput& t, const std::string& text) {
    // Cuts off the last line, the version. The search starts at size - 2 to step over the final
    // newline: in "WARNING: x\n4.1.24\n" (18 characters) it starts at 16, finds the newline at 10
    // and keeps the first 11 characters. Without an earlier newline, npos + 1 is 0 and the warning
    // is empty; the host information alone is no problem, so the check then fails instead of
    // passing unnoticed.
    std::string warning = text.substr(0, text.rfind('\n', text.size() - 2) + 1);
    EXPECT_EQ(t.host_problem(warning + sample("hostinfo/4.2_linux.txt")), KERNEL_DRIVER_PROBLEM);
}

const SAMPLE_CASE SAMPLES_READ[] = {
    {"version/6.1.50_plain.txt",
     [](RealOutput& t, const std::string& text) { EXPECT_EQ(t.version_read(text), "6.1.50"); }},
    {"version/4.1.24_vboxdrv_not_loaded.txt",
     [](RealOutput& t, const std::string& text) {
         EXPECT_EQ(t.version_read(text), "4.1.24");
         warning_is_a_driver_problem(t, text);
     }},
    {"version/4.3.18_distribution_dev_vboxdrv_missing.txt",
     [](RealOutput& t, const std::string& text) {
         EXPECT_EQ(t.version_read(text), "4.3.18");
         warning_is_a_driver_problem(t, text);
     }},
    {"hostinfo/4.2_linux.txt",
     [](RealOutput& t, const std::string& text) { EXPECT_EQ(t.host_problem(text), ""); }},
    {"extpacks/6.0.4.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("list.extpacks", text);
         EXPECT_TRUE(t.vm.is_extpack_installed());
     }},
    {"extpacks/7.2.4_renamed.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("list.extpacks", text);
         EXPECT_TRUE(t.vm.is_extpack_installed());
     }},
    {"showvminfo/7.0_poweroff.txt",
     [](RealOutput& t, const std::string& text) {
         t.vm.vm_master_name = t.vm.vm_name = "manjaro-gnome-x64-full-clean";
         t.reply("showvminfo", text);
         EXPECT_EQ(t.vm.is_registered(), 0);
         t.vm.vm_state = VM_STATE::paused;
         EXPECT_EQ(t.vm.poll(true), 0);
         EXPECT_EQ(t.vm.vm_state, VM_STATE::off);
         EXPECT_TRUE(t.logged("VM is no longer is a running state. It is in 'poweroff'."));
     }},
    {"showhdinfo/6.x_windows_attached.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("showhdinfo", text);
         EXPECT_TRUE(t.vm.is_disk_image_registered());
         // A disk a machine uses is not closed by the question.
         EXPECT_TRUE(t.calls_of("closemedium").empty());
         // The machine to remove is known only from the disk's information: its UUID takes the
         // place of "nuvix_sample" in vm_name and is what unregistervm receives.
         EXPECT_EQ(t.vm.deregister_stale_vm(), 0);
         EXPECT_EQ(t.vm.vm_name, "38698320-5d88-468b-a217-c6c07f3a0f99");
         EXPECT_EQ(t.calls_of("unregistervm").at(0),
                   (std::vector<std::string>{"unregistervm",
                                             "38698320-5d88-468b-a217-c6c07f3a0f99",
                                             "--delete"}));
     }},
    {"snapshot/6.1_three_levels.txt",
     [](RealOutput& t, const std::string& text) {
         // The key covers the whole subcommand, so the delete requests get this same listing as
         // their answer, with exit status 0.
         t.reply("snapshot", text);
         EXPECT_EQ(t.vm.cleanup_snapshots(false), 0);
         // Every snapshot but the current one, children before their parents.
         std::vector<std::string> deleted;
         for (const auto& call : t.calls_of("snapshot")) {
             // The size is tested first, so that indexes 2 and 3 exist. Snapshot calls of another
             // form are left out, and the order of the deletions is kept for the comparison.
             if (call.size() == 4 && call[2] == "delete") deleted.push_back(call[3]);
         }
         EXPECT_EQ(deleted, (std::vector<std::string>{"d4c5a498-a1ad-4283-867a-3a09066b1174",
                                                      "a1310cac-adab-44e2-b7fe-af7d1a6d8bf6"}));
     }},
    {"errors/startvm_vtx_disabled.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("startvm", text, 1);
         EXPECT_EQ(t.vm.start(), VBOX_RESULT_FAILED);
         EXPECT_TRUE(t.vm.start_failed);
         // No VM log was put in place, so the marker can only come from startvm's own answer: a
         // failed start must leave that text where the probes look.
         EXPECT_EQ(t.probes(), std::vector<std::string>{"disabled"});
     }},
    {"errors/startvm_terminated_unexpectedly_5.1.22.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("startvm", text, 1);
         // The "(0x1)" of the exit code is not the result: the Details line's code is.
         EXPECT_EQ(t.vm.start(), VBOX_RESULT_FAILED);
         EXPECT_TRUE(t.vm.start_failed);
         // This answer names no cause that a probe knows, so none may claim it.
         EXPECT_EQ(t.probes(), std::vector<std::string>{});
     }},
    {"errors/startvm_locked_by_session_7.0.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("startvm", text, 1);
         // A locked session has its own result, distinct from the general failure of the two cases
         // above, although the exit status is 1 in all three.
         EXPECT_EQ(t.vm.start(), VBOX_RESULT_SESSION_LOCKED);
         EXPECT_TRUE(t.logged("Another VirtualBox management application has locked the session"));
     }},
    {"errors/controlvm_not_running_5.x.txt",
     [](RealOutput& t, const std::string& text) {
         t.reply("controlvm", text, 1);
         EXPECT_EQ(t.vm.pause(), VBOX_RESULT_FAILED);
         EXPECT_FALSE(t.vm.suspended());
         t.vm.vm_state = VM_STATE::paused;
         EXPECT_EQ(t.vm.resume(), VBOX_RESULT_FAILED);
         EXPECT_TRUE(t.vm.suspended());
     }},
    {"vboxlog/6.1_power_up_failed_no_vmx.log",
     [](RealOutput& t, const std::string& text) {
         t.vm_log(text);
         t.reply("showvminfo", "VMState=\"poweroff\"\n");
         EXPECT_EQ(t.vm.poll(false), 0);
         EXPECT_EQ(t.probes(), (std::vector<std::string>{"not supported", "power up"}));
         EXPECT_EQ(t.state_lines(text),
                   std::vector<std::string>{"Console: Machine state changed to 'PoweredOff'"});
     }},
    {"vboxlog/6.0_windows_poweroff_sequence.log",
     [](RealOutput& t, const std::string& text) {
         // The harmless VERR_VM_INVALID_VM_STATE after a power-off is no failure, and the
         // list of transitions it names is no state change.
         EXPECT_EQ(t.state_lines(text),
                   (std::vector<std::string>{"Console: Machine state changed to 'Stopping'",
                                             "Changing the VM state from 'POWERING_OFF' to 'OFF'"}));
         EXPECT_TRUE(t.noticed_when_appended(text));
         t.reply("showvminfo", "VMState=\"poweroff\"\n");
         EXPECT_EQ(t.vm.poll(false), 0);
         EXPECT_EQ(t.probes(), std::vector<std::string>{});
     }},
    {"vboxlog/4.3_guru_meditation_triple_fault.log",
     [](RealOutput& t, const std::string& text) {
         EXPECT_EQ(t.state_lines(text),
                   std::vector<std::string>{
                       "!!                 Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)"});
         EXPECT_TRUE(t.noticed_when_appended(text));
         EXPECT_EQ(t.probes(), std::vector<std::string>{});
     }},
    {"vboxlog/7.2.12_headless_header_and_boot.log",
     [](RealOutput& t, const std::string& text) {
         t.vm_log(text);
         EXPECT_EQ(t.vm.get_vm_process_id(), 0);
         EXPECT_EQ(t.vm.vm_pid, 7561);
         t.reply("showvminfo", "VMState=\"running\"\n");
         EXPECT_EQ(t.vm.poll(false), 0);
         EXPECT_EQ(t.probes(), std::vector<std::string>{});
         EXPECT_TRUE(t.logged("): Guest Log: BIOS: VirtualBox 7.2.12\n"));
         EXPECT_TRUE(t.logged("): Guest Log: BIOS: ata0-0: PCHS=4161/16/63 LCHS=520/128/63\n"));
         // Two lines run together in this log: the state change in the second still counts.
         EXPECT_EQ(t.state_lines(text).size(), 5u);
         EXPECT_TRUE(t.noticed_when_appended(text));
     }},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of SAMPLE_CASE.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const SAMPLE_CASE& c, std::ostream* os) { *os << c.file; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from RealOutput.
class SampleTest : public RealOutput, public ::testing::WithParamInterface<SAMPLE_CASE> {};

TEST_P(SampleTest, MeansWhatItMeantWhereItWasPrinted) {
    std::string text = sample(GetParam().file);
    // Stops before the check runs: on an empty text the size - 2 in warning_is_a_driver_problem
    // would wrap around.
    ASSERT_FALSE(text.empty()) << SAMPLES << GetParam().file;
    GetParam().check(*this, text);
}

std::string case_name(const std::string& file) {
    std::string name;
    // gtest allows only letters, digits and underscores in these names, so
    // "version/6.1.50_plain.txt" becomes "version_6_1_50_plain_txt". Names must also be unique:
    // two files may not differ in punctuation alone. The cast is needed because isalnum is
    // undefined for negative char values.
    for (char c : file) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(RealVirtualBox, SampleTest, ::testing::ValuesIn(SAMPLES_READ),
                         [](const auto& info) { return case_name(info.param.file); });

// Files below `dir` (relative to SAMPLES), the README aside.
void sample_files(const std::string& dir, std::set<std::string>& out) {
    DIR* d = opendir((SAMPLES + dir).c_str());
    // A directory that cannot be opened adds nothing; its samples then show up as cases without
    // files.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following "." or ".." would make the recursion run in circles.
        if (name == "." || name == ".." || name == "README.md") continue;
        // Builds the same form as the table's paths: "version" at the top level, then
        // "version/6.1.50_plain.txt" below it.
        std::string rel = dir.empty() ? name : dir + "/" + name;
        struct stat st{};
        if (stat((SAMPLES + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            sample_files(rel, out);
        } else {
            out.insert(rel);
        }
    }
    closedir(d);
}

TEST(RealVirtualBox, EverySampleHasACase) {
    std::set<std::string> files, cases;
    sample_files("", files);
    for (const auto& c : SAMPLES_READ) cases.insert(c.file);
    EXPECT_FALSE(files.empty());
    // Equality works both ways: a file without a row fails, and so does a row whose file is gone.
    EXPECT_EQ(files, cases);
}

}  // namespace
