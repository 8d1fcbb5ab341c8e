// Discovery against the VirtualBox stand-in and its fault rules: each test has a VirtualBox
// home and a slot of its own, and finds the stand-in's VBoxManage through PATH.
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/scratch_dir.h"
#include "app_init_data.h"
#include "controller_seams.h"
#include "error_numbers.h"
#include "filesys.h"
#include "unexpected_ops.h"
#include "vbox_vboxmanage.h"

namespace {

// The directory is fixed at build time, and its last component is not a file: SetUp and the
// install-place test append "/VBoxManage" or a bare "/" to it themselves.
const std::string VBOXSIM_PATH = std::string(KELPMOOR_BINARY_DIR) + "/vboxsim-path";

class TEST_VM : public UNEXPECTED_OPS<vboxmanage::VBOX_VM> {};

class DiscoveryOnVboxsim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(is_file_follow_symlinks((VBOXSIM_PATH + "/VBoxManage").c_str()))
            << "the stand-in is built with the rest: " << VBOXSIM_PATH;
        // Waits are recorded instead of slept, so a retry test takes no real time and can compare
        // the exact delays.
        vbox_clock.sleep = [this](double s) { sleeps.push_back(s); };
        // The hook hands out the address of the fixture's own init, so a test can change init
        // after SetUp and the wrapper still sees it; the sandbox test depends on that.
        vbox_runtime.init_data = [this] { return &init; };
        // With no install places listed, PATH is the only way to find the tool unless a test fills
        // the list.
        vboxmanage::install_locations = {};

        setenv("PATH", (VBOXSIM_PATH + ":" + path.before()).c_str(), 1);
        setenv("VBOX_USER_HOME", (dir / "home").c_str(), 1);
        setenv("VBOXSIM_FAULTS", (dir / "faults").c_str(), 1);
        ASSERT_EQ(nuvix_make_dirs(dir.path().c_str(), "slot/x"), 0);
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(chdir((dir / "slot").c_str()), 0);
    }
    // The working directory lies inside dir, so the test leaves it here, while dir still exists:
    // members are destroyed only after TearDown has run.
    void TearDown() override {
        if (chdir(old_dir.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_dir;
    }
    void faults(const std::string& rules) { dir.write("faults", rules); }
    const std::string& log_text() { return log.text(); }

    SAVED_SEAMS seams;
    ENV_VALUE path{"PATH"}, home_env{"HOME"}, user_home{"VBOX_USER_HOME"},
        faults_env{"VBOXSIM_FAULTS"};
    CAPTURED_LOG log;
    ScratchDir dir;
    TEST_VM vm;
    APP_INIT_DATA init;
    std::vector<double> sleeps;
    std::string old_dir;
};

// The baseline without any fault rule. The empty log at the end matters as much as the fields: a
// successful discovery must not write warnings.
TEST_F(DiscoveryOnVboxsim, InitializeLearnsVersionAndGuestAdditions) {
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "6.1.50");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: 6.1.50)");
    EXPECT_EQ(vm.virtualbox_home_directory, dir / "home");
    EXPECT_FALSE(vm.virtualbox_guest_additions.empty());
    EXPECT_TRUE(nuvix_file_exists(vm.virtualbox_guest_additions.c_str()));
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 0));
    EXPECT_EQ(log_text(), "");
}

// Everything from the "r" on is dropped, so "5.2.8r121009" becomes "5.2.8", and the display text
// is built from the shortened form.
TEST_F(DiscoveryOnVboxsim, BuildSuffixIsCutFromTheVersion) {
    faults("--version answer=\"5.2.8r121009\"\n");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "5.2.8");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: 5.2.8)");
}

TEST_F(DiscoveryOnVboxsim, GarbageVersionIsUnknownAndNeverNewer) {
    faults("--version answer=\"VirtualBox, some build\"\n");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "Unknown");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: Unknown)");
    // Even the lowest possible version must not count as older than an unknown one, so code that
    // asks for a minimum version treats an unreadable answer as too old.
    EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0));
}

// With times=2 the first two queries get the error and the third gets the normal answer. That
// makes two waits, of 1 and then 2 seconds, and initialize() still returns 0.
TEST_F(DiscoveryOnVboxsim, UnreachableServiceIsRetriedUntilItAnswers) {
    faults(
        "--version times=2 answer=\"VBoxManage: error: Details: code CO_E_SERVER_EXEC_FAILURE "
        "(0x80080005)\"\n");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "6.1.50");
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2}));
}

TEST_F(DiscoveryOnVboxsim, FailingVersionQueryFailsInitialize) {
    faults("--version answer=\"VBoxManage: error: code E_FAIL (0x80004005)\"\n");
    // The hexadecimal code in the tool's text becomes the return value. As a signed 32-bit number
    // 0x80004005 is -2147467259, the form in which the log shows it.
    EXPECT_EQ(vm.initialize(), static_cast<int>(0x80004005u));
    EXPECT_NE(log_text().find("Error in version check for VM: -2147467259\nCommand:\n"
                              "VBoxManage -q --version\n"),
              std::string::npos)
        << log_text();
}

TEST_F(DiscoveryOnVboxsim, ToolOutsideTheSearchPathIsFoundInItsInstallPlace) {
    const std::string before = path.before();
    setenv("PATH", before.c_str(), 1);
    // The first place does not exist and has to be passed over. Entries end in a slash, which is
    // kept when the place is put in front of PATH; hence the "/:" in the expected value.
    vboxmanage::install_locations = {dir / "not_here/", VBOXSIM_PATH + "/"};
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(getenv("PATH"), VBOXSIM_PATH + "/:" + before);
    EXPECT_EQ(vm.virtualbox_version, "6.1.50");
}

TEST_F(DiscoveryOnVboxsim, SandboxPutsVirtualBoxHomeBesideTheProjects) {
    ASSERT_EQ(nuvix_make_dirs(dir.path().c_str(), "projects/example/x"), 0);
    init.using_sandbox = true;
    snprintf(init.project_dir, sizeof init.project_dir, "%s", (dir / "projects/example").c_str());
    ASSERT_EQ(vm.initialize(), 0);
    // The wrapper leaves the ".." in the path, so this string is compared as text, while the file
    // check below uses the resolved projects/virtualbox.
    const std::string home = std::string(init.project_dir) + "/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, home);
    EXPECT_EQ(getenv("VBOX_USER_HOME"), home);
    // The stand-in kept its state in the home it was given.
    EXPECT_TRUE(nuvix_file_exists((dir / "projects/virtualbox/VBoxSVC.log").c_str()));
    // SetUp had already set VBOX_USER_HOME to this directory, so a log here would mean that the
    // sandbox setting came too late or was ignored.
    EXPECT_FALSE(nuvix_file_exists((dir / "home/VBoxSVC.log").c_str()));
}

// One row of the host check table: a fault rule without its line end, and what is_system_ready()
// must return, report and log under it. The name only labels failures.
struct ReadyCase {
    const char* name;
    const char* rule;
    const char* message;                 // nullptr: ready, message untouched
    std::vector<const char*> log_lines;  // in this order
};

// Several problems can be logged in one call, but message keeps just the last. With the kernel
// module missing and no processor count, the communication warning is logged first and then
// replaced in message by the driver advice. The text in message need not equal the last log line,
// as the old libraries row shows.
TEST_F(DiscoveryOnVboxsim, HostCheckReportsEachProblemAndNamesTheLast) {
    const ReadyCase cases[] = {
        {"ready", "", nullptr, {}},
        {"nothing printed",
         "list:hostinfo answer=\"\"",
         "Communication with VM Hypervisor failed. (Possibly Out of Memory).",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."}},
        {"no processor count",
         "list:hostinfo omit=\"Processor count:\"",
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed."}},
        {"kernel module and no processor count",
         "list:hostinfo omit=\"Processor count:\" prepend=\"WARNING: The vboxdrv kernel module is "
         "not loaded.\"",
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: Communication with VM Hypervisor failed.",
          "WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"old libraries after the kernel modules",
         "list:hostinfo prepend=\"WARNING: The VirtualBox kernel modules are not loaded.\\n"
         "Warning: program compiled against libxml2 20904 using older 20901\"",
         "Please update/reinstall VirtualBox",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers.",
          "WARNING: VirtualBox incompatible dependencies detected."}},
        {"host info fails",
         "list:hostinfo answer=\"VBoxManage: error: (0x80004005)\"",
         "Communication with VM Hypervisor failed.",
         {"Error in host info for VM: -2147467259",
          "WARNING: Communication with VM Hypervisor failed."}},
    };
    for (const auto& c : cases) {
        faults(std::string(c.rule) + "\n");
        // All rows share one vm and one log, so the log is emptied here to keep an earlier row's
        // warnings from satisfying this one.
        log.restart();
        // A marker value, which tells a message left alone from one that was set to an empty
        // string.
        std::string message = "untouched";
        EXPECT_EQ(vm.is_system_ready(message), c.message == nullptr) << c.name;
        EXPECT_EQ(message, c.message ? c.message : "untouched") << c.name;
        const std::string& out = log_text();
        // The search resumes after the previous match, which enforces the order and lets a
        // repeated line count only once. The "): " before and the line end after make each match a
        // whole message. A line that is not found leaves the position alone, so the lines after it
        // are still checked.
        size_t at = 0;
        for (const char* line : c.log_lines) {
            size_t found = out.find(std::string("): ") + line + "\n", at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << out;
            if (found != std::string::npos) at = found + 1;
        }
        // Only the ready row demands silence; in the other rows additional log lines are
        // tolerated.
        if (c.log_lines.empty()) {
            EXPECT_EQ(out, "") << c.name;
        }
    }
}

TEST_F(DiscoveryOnVboxsim, ExtensionPackOnlyWhenInstalled) {
    EXPECT_FALSE(vm.is_extpack_installed());
    faults("list:extpacks extpack=present\n");
    EXPECT_TRUE(vm.is_extpack_installed());
    // Under its name from 7.1 on.
    faults("* version=7.2.4r170995\nlist:extpacks extpack=present\n");
    EXPECT_TRUE(vm.is_extpack_installed());
}

// A host whose kernel driver is broken warns before every answer, the version's included:
// the version is still read, and the host is not ready, in either package's wording.
TEST_F(DiscoveryOnVboxsim, BrokenDriverHostStillGivesItsVersionButIsNotReady) {
    for (const char* kind : {"module", "device"}) {
        SCOPED_TRACE(kind);
        faults(std::string("* warning=") + kind + "\n");
        // Cleared in each round, so the second one cannot pass on the version read in the first.
        vm.virtualbox_version.clear();
        ASSERT_EQ(vm.initialize(), 0);
        EXPECT_EQ(vm.virtualbox_version, "6.1.50");
        std::string message;
        EXPECT_FALSE(vm.is_system_ready(message));
        EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
    }
}

// The hypervisor names an image in a directory that was never made. The path must be checked on
// disk, and the caller's old text is cleared rather than left to look like a result.
TEST_F(DiscoveryOnVboxsim, GuestAdditionsThatDoNotExistAreNotFound) {
    faults("list:systemproperties guest-additions=" + (dir / "gone/VBoxGuestAdditions.iso") + "\n");
    std::string path = "before";
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
    // initialize does without them.
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_guest_additions, "");
}

TEST_F(DiscoveryOnVboxsim, BridgedInterfaceIsTheHostsFirstNonLoopbackOne) {
    std::string expected;
    // The expected name is worked out from the host itself, since interface names differ between
    // machines. The array ends with an entry whose index is 0 and whose name is null, and it has
    // to be released with if_freenameindex; the name is copied into a string before that.
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; i++) {
            if (std::string(i->if_name) != "lo") {
                expected = i->if_name;
                break;
            }
        }
        if_freenameindex(list);
    }
    std::string name;
    int retval = vm.get_default_network_interface(name);
    // A host or container with nothing but loopback is a valid place to run this, and then the
    // lookup must report that it found nothing.
    if (expected.empty()) {
        EXPECT_EQ(retval, ERR_NOT_FOUND);
    } else {
        EXPECT_EQ(retval, 0);
        EXPECT_EQ(name, expected);
    }
}

}  // namespace
