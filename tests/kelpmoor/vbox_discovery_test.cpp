// Discovery against a fake VBoxManage: version texts, the host check and its messages, the
// extension pack, guest additions, the bridged interface, and what initialize does to PATH,
// VBOX_USER_HOME and the controller's fields.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_init_data.h"
#include "controller_seams.h"
#include "error_numbers.h"
#include "fake_vboxmanage.h"
#include "filesys.h"
#include "unexpected_ops.h"
#include "vbox_vboxmanage.h"

namespace {

using ::testing::HasSubstr;

// Adds nothing of its own; the tests call the discovery methods on it directly and script the
// tool's answers through the fake.
class TEST_VM : public UNEXPECTED_OPS<vboxmanage::VBOX_VM> {};

// Sets up one controller, one fake tool and one set of init data for each test. A test scripts the
// answers it needs with fake.reply and then reads the results, the captured log and the number of
// calls.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // Failed queries are tried again, so without this a test of a failure would sit through
        // the waits.
        vbox_clock.sleep = [](double) {};
        // Hands out the fixture's own init, so a test can fill in the project directory or the
        // sandbox flag at any time before the call it tests.
        vbox_runtime.init_data = [this] { return &init; };
        // No real installation place may leak into these tests.
        vboxmanage::install_locations = {fake.bin / "nowhere/", fake.bin / "nowhere_either/"};
        // A usable version is the default, because initialize fails without one; tests about other
        // things need not script it.
        fake.reply("--version", "6.1.50r161033\n");
    }
    const std::string& finish_log() { return log.text(); }

    // Members are built in this order and destroyed in reverse, so this one exists before SetUp
    // replaces any hook and goes last.
    SAVED_SEAMS seams;
    CAPTURED_LOG log;
    FAKE_VBOXMANAGE fake;
    TEST_VM vm;
    APP_INIT_DATA init;
};

// One answer of the tool with the two texts expected from it.
struct VersionCase {
    const char* output;
    const char* version;
    const char* display;
};

// A version counts only when it starts a line, has three numbers and is not followed by a space
// and more text. So 3.7.3 inside the kernel warning and "1.2.3 is not a version line" are passed
// over, while "6.1.50_Debianr161033" gives 6.1.50. An answer without a version is still a success,
// with the text "Unknown".
TEST_F(Discovery, VersionIsReadFromTheStartOfTheAnswer) {
    const VersionCase cases[] = {
        {"5.2.8r121009\n", "5.2.8", "VirtualBox VboxManage Interface (Version: 5.2.8)"},
        {"\r\n4.3.12\r\n", "4.3.12", "VirtualBox VboxManage Interface (Version: 4.3.12)"},
        {"6.1.50_Debianr161033\n", "6.1.50", "VirtualBox VboxManage Interface (Version: 6.1.50)"},
        // A host with a broken kernel driver warns first, in lines that hold numbers too.
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (3.7.3-101.fc17.x86_64) or it failed to\n"
         "         load.\n\n4.1.24r82872\n",
         "4.1.24", "VirtualBox VboxManage Interface (Version: 4.1.24)"},
        {"1.2.3 is not a version line\n7.0.26r168464\n", "7.0.26",
         "VirtualBox VboxManage Interface (Version: 7.0.26)"},
        {"garbage\n", "Unknown", "VirtualBox VboxManage Interface (Version: Unknown)"},
        {"5.2\n", "Unknown", "VirtualBox VboxManage Interface (Version: Unknown)"},
        {"", "Unknown", "VirtualBox VboxManage Interface (Version: Unknown)"},
    };
    for (const auto& c : cases) {
        fake.reply("--version", c.output);
        std::string version, display;
        EXPECT_EQ(vm.get_version_information(version, display), 0);
        EXPECT_EQ(version, c.version) << c.output;
        EXPECT_EQ(display, c.display);
    }
    // The quiet switch goes before the command.
    EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"-q", "--version"}));
}

// The result is the code given in parentheses in the answer. Neither string may change on failure,
// so a caller keeps what it had before.
TEST_F(Discovery, FailedVersionQueryIsReturnedAndLeavesBothTextsAlone) {
    fake.reply("--version", "error (0x80004005)\n");
    std::string version = "v", display = "d";
    EXPECT_EQ(vm.get_version_information(version, display), static_cast<int>(0x80004005u));
    EXPECT_EQ(version, "v");
    EXPECT_EQ(display, "d");
    EXPECT_EQ(fake.calls(), 6);  // retried like every failed discovery query
}

// The newer field is the expected answer to whether the installed version is above the three
// numbers.
struct NewerCase {
    const char* installed;
    int major, minor, release;
    bool newer;
};

// The parts are compared as numbers: 4.10.0 is newer than 4.9.9, although it would sort first as
// text. Equal versions are not newer, and an earlier part outweighs the later ones, so 3.99.99 is
// below 4.0.0. An empty version is not newer even than -1.-1.-1.
TEST_F(Discovery, VersionComparisonIsStrictAndFalseForAnUnknownVersion) {
    const NewerCase cases[] = {
        {"4.2.0", 4, 2, 0, false},   {"4.2.0", 4, 1, 99, true},   {"4.2.0", 4, 3, 0, false},
        {"5.0.0", 4, 3, 0, true},    {"4.3.1", 4, 3, 0, true},    {"4.10.0", 4, 9, 9, true},
        {"3.99.99", 4, 0, 0, false}, {"Unknown", 0, 0, 0, false}, {"", -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        vm.virtualbox_version = c.installed;
        EXPECT_EQ(vm.is_virtualbox_version_newer(c.major, c.minor, c.release), c.newer)
            << c.installed << " vs " << c.major << "." << c.minor << "." << c.release;
    }
}

// Takes the text that the version query really stores and not one written by hand, so the two
// methods have to agree on it. The negative numbers would show an unknown version being read as
// 0.0.0.
TEST_F(Discovery, UnknownVersionIsNeverNewer) {
    fake.reply("--version", "no version here\n");
    ASSERT_EQ(vm.get_version_information(vm.virtualbox_version, vm.virtualbox_version_display), 0);
    for (int v : {-1000, -1, 0, 1})
        EXPECT_FALSE(vm.is_virtualbox_version_newer(v, v, v));
}

// One host report with the expected verdict, message and log lines. An empty list of log lines
// means that nothing at all may be logged.
struct ReadyCase {
    const char* name;
    const char* output;
    bool ready;
    const char* message;                 // nullptr: left untouched
    std::vector<const char*> log_lines;  // in this order
};

// All checks run on the same report, and each problem found replaces the message while the log
// keeps every one. With both the processor count and the kernel module missing, the log has three
// lines and the message is the one about the drivers. For old libraries the log line and the
// message differ in wording.
TEST_F(Discovery, SystemReadinessNamesTheLastProblemFound) {
    const char* ok = "Host Information:\n\nProcessor count: 4\n";
    const ReadyCase cases[] = {
        {"ready", ok, true, nullptr, {}},
        {"empty output",
         "",
         false,
         "Communication with VM Hypervisor failed. (Possibly Out of Memory).",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory)."}},
        {"no processor count",
         "Host Information:\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed."}},
        {"no processor count and no kernel module",
         "WARNING: The vboxdrv kernel module is not loaded.\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: Communication with VM Hypervisor failed.",
          "WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"kernel modules",
         "WARNING: The VirtualBox kernel modules are not loaded.\nProcessor count: 2\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"no device file (a distribution's package)",
         "WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install the "
         "virtualbox-dkms package\nProcessor count: 2\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The VirtualBox kernel modules are not loaded.",
          "WARNING: Please update/recompile VirtualBox kernel drivers."}},
        {"old libraries",
         "Warning: program compiled against libxml2 20904 using older 20901\nProcessor count: 2\n",
         false,
         "Please update/reinstall VirtualBox",
         {"WARNING: VirtualBox incompatible dependencies detected."}},
        {"only half the library warning",
         "Warning: program compiled against libxml2 20904\nProcessor count: 2\n",
         true,
         nullptr,
         {}},
    };
    for (const auto& c : cases) {
        fake.reply("list.hostinfo", c.output);
        // A marker, so that a case can show the message was left alone.
        std::string message = "untouched";
        // Each case is compared with its own log only; lines from the case before would break the
        // check for an empty log.
        log.restart();
        EXPECT_EQ(vm.is_system_ready(message), c.ready) << c.name;
        EXPECT_EQ(message, c.message ? c.message : "untouched") << c.name;
        const std::string& out = finish_log();
        size_t at = 0;
        for (const char* line : c.log_lines) {
            // The text before the message in a log line ends with "): ", and the line break closes
            // it, so a longer message with the same beginning does not match.
            size_t found = out.find(std::string("): ") + line + "\n", at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << out;
            // The next search starts behind this hit, which enforces the order. After a miss the
            // position stays, so the remaining lines are still checked.
            if (found != std::string::npos) at = found + 1;
        }
        if (c.log_lines.empty()) {
            EXPECT_EQ(out, "") << c.name;
        }
    }
}

// Here the message starts out empty, so the text can only come from the call.
TEST_F(Discovery, EmptyHostInfoIsNotReadyEvenWhenTheCommandSucceeded) {
    fake.reply("list.hostinfo", "");
    std::string message;
    EXPECT_FALSE(vm.is_system_ready(message));
    EXPECT_EQ(message, "Communication with VM Hypervisor failed. (Possibly Out of Memory).");
}

// A processor count in the answer does not help when the query itself failed. This kind of failure
// is only logged, and the message stays as the caller had it.
TEST_F(Discovery, FailedHostInfoQueryIsNotReady) {
    fake.reply("list.hostinfo", "Processor count: 4\nerror (0x80004005)\n");
    std::string message = "untouched";
    EXPECT_FALSE(vm.is_system_ready(message));
    EXPECT_EQ(message, "untouched");
    EXPECT_NE(finish_log().find("Error in host info for VM: "), std::string::npos);
}

// One extension pack listing and whether it counts as installed.
struct ExtpackCase {
    const char* output;
    bool installed;
};

// Only a "VRDE Module:" line with the value VBoxVRDP counts, in whichever pack it stands. An empty
// module, or the same word in a description, is not enough, and an error code makes the answer
// false even after a matching line.
TEST_F(Discovery, ExtensionPackIsTheOneWithTheRemoteDesktopModule) {
    const ExtpackCase cases[] = {
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n", true},
        // The name it has from 7.1 on, or any other: the module decides.
        {"Pack no. 0:   Oracle VirtualBox Extension Pack\nVRDE Module:    VBoxVRDP\n", true},
        {"Pack no. 0:   Other Pack\nVRDE Module:\nPack no. 1:   Remote\nVRDE Module: VBoxVRDP\n",
         true},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nDescription:  VirtualBox RDP, "
         "VBoxVRDP\n",
         false},
        {"Extension Packs: 0\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n"
         "(0x80004005)\n",
         false},
    };
    for (const auto& c : cases) {
        fake.reply("list.extpacks", c.output);
        EXPECT_EQ(vm.is_extpack_installed(), c.installed) << c.output;
    }
    // Neither retried nor logged: a missing pack is an answer, not a failure.
    EXPECT_EQ(fake.calls(), 7);
    EXPECT_EQ(finish_log(), "");
}

TEST_F(Discovery, GuestAdditionsPathIsTheTrimmedRestOfItsLine) {
    // The file has to exist, because a path that leads nowhere is reported as not found.
    std::string iso = fake.bin.write("VBoxGuestAdditions.iso", "iso");
    fake.reply("list.systemproperties", "API version:  6_1\nDefault Guest Additions ISO:     " +
                                            iso + "  \nLog history: 3\n");
    std::string path;
    EXPECT_EQ(vm.get_guest_additions(path), 0);
    EXPECT_EQ(path, iso);
}

// The label and a path are there but the file is not; the path is emptied so that a caller cannot
// go on with it.
TEST_F(Discovery, GuestAdditionsThatDoNotExistAreNotFoundAndThePathEmptied) {
    fake.reply("list.systemproperties",
               "Default Guest Additions ISO:     " + fake.bin / "missing.iso" + "\n");
    std::string path = "before";
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
}

// The two failures treat the argument differently. Without the label the path is never touched and
// keeps "before"; with the label but nothing after it, the path becomes empty.
TEST_F(Discovery, GuestAdditionsWithoutTheLabelOrAPathAreNotFound) {
    std::string path = "before";
    fake.reply("list.systemproperties", "API version: 6_1\n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "before");
    fake.reply("list.systemproperties", "Default Guest Additions ISO:   \n");
    EXPECT_EQ(vm.get_guest_additions(path), ERR_NOT_FOUND);
    EXPECT_EQ(path, "");
}

// The path is filled in even though the result is a failure, so a caller has to look at the result
// and not just at whether the path is empty.
TEST_F(Discovery, FailedSystemPropertiesQueryStillYieldsThePathWithTheFailure) {
    std::string iso = fake.bin.write("ga.iso", "iso");
    fake.reply("list.systemproperties", "Default Guest Additions ISO: " + iso + "\n(0x80004005)\n");
    std::string path;
    EXPECT_EQ(vm.get_guest_additions(path), static_cast<int>(0x80004005u));
    EXPECT_EQ(path, iso);
}

// The name is the whole rest of the line, which may itself hold colons, as in "en0: Wi-Fi
// (AirPort)". The second interface is ignored.
TEST_F(Discovery, DefaultInterfaceIsTheFirstNameLine) {
    fake.reply(
        "list.bridgedifs",
        "Name:            en0: Wi-Fi (AirPort)\nGUID: 30687465\n\nName:  en1: Thunderbolt\n");
    std::string name;
    EXPECT_EQ(vm.get_default_network_interface(name), 0);
    EXPECT_EQ(name, "en0: Wi-Fi (AirPort)");
}

// An empty listing and a name made only of spaces give the same result. With the empty listing the
// argument keeps its old value.
TEST_F(Discovery, NoUsableInterfaceIsNotFound) {
    std::string name = "before";
    fake.reply("list.bridgedifs", "");
    EXPECT_EQ(vm.get_default_network_interface(name), ERR_NOT_FOUND);
    EXPECT_EQ(name, "before");
    fake.reply("list.bridgedifs", "Name:   \nGUID: 1\n");
    EXPECT_EQ(vm.get_default_network_interface(name), ERR_NOT_FOUND);
}

// The argument is cleared and not merely left alone, and the call still succeeds.
TEST_F(Discovery, InstallDirectoryIsAlwaysEmpty) {
    std::string dir = "something";
    EXPECT_EQ(vm.get_install_directory(dir), 0);
    EXPECT_EQ(dir, "");
}

TEST_F(Discovery, InitializeFillsTheFieldsFromTheAnswers) {
    std::string iso = fake.bin.write("ga.iso", "iso");
    fake.reply("--version", "5.2.8r121009\n");
    fake.reply("list.systemproperties", "Default Guest Additions ISO: " + iso + "\n");
    snprintf(init.project_dir, sizeof init.project_dir, "%s",
             (fake.slot / "projects/example").c_str());
    ENV_VALUE home("HOME", "/home/volunteer");
    // No value means the variable is unset, which is different from being set to an empty text.
    ENV_VALUE user_home("VBOX_USER_HOME", std::nullopt);
    // Filled beforehand to show that initialize overwrites what was there.
    vm.virtualbox_install_directory = "stale";

    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version, "5.2.8");
    EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: 5.2.8)");
    EXPECT_EQ(vm.virtualbox_guest_additions, iso);
    EXPECT_EQ(vm.virtualbox_install_directory, "");
    EXPECT_EQ(vm.virtualbox_scratch_directory, std::string(init.project_dir) + "/scratch");
    EXPECT_EQ(vm.virtualbox_home_directory, "/home/volunteer/.VirtualBox");
    // The directory under HOME is only remembered in the field; the variable is not put into the
    // environment in this case.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
}

TEST_F(Discovery, InitializeFailsOnlyWhenTheVersionQueryFails) {
    fake.reply("--version", "error (0x80004005)\n");
    EXPECT_EQ(vm.initialize(), static_cast<int>(0x80004005u));
    // A failed version query leaves the field empty, not "Unknown", which is kept for an answer
    // without a version in it.
    EXPECT_EQ(vm.virtualbox_version, "");

    // Missing guest additions are no failure.
    fake.reply("--version", "6.1.50r161033\n");
    fake.reply("list.systemproperties", "nothing\n");
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_guest_additions, "");
}

TEST_F(Discovery, SetUserHomeIsUsedAndLeftAsItIs) {
    ENV_VALUE home("HOME", "/home/volunteer");
    ENV_VALUE user_home("VBOX_USER_HOME", "/data/vbox");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, "/data/vbox");
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/data/vbox");
}

// In a sandbox the variable's old value is overruled, and the directory next to the project's is
// both created and put into the environment.
TEST_F(Discovery, SandboxReplacesEvenASetUserHomeAndCreatesTheDirectory) {
    ENV_VALUE home("HOME", "/home/volunteer");
    ENV_VALUE user_home("VBOX_USER_HOME", "/data/vbox");
    // The expected path goes through the project directory and back up with "..", and the system
    // can resolve that only if the project directory exists.
    ASSERT_EQ(nuvix_make_dirs(fake.slot.path().c_str(), "projects/example/x"), 0);
    snprintf(init.project_dir, sizeof init.project_dir, "%s",
             (fake.slot / "projects/example").c_str());
    init.using_sandbox = true;
    ASSERT_EQ(vm.initialize(), 0);
    // The path is kept with its ".." as joined, so the comparison is with that text. The directory
    // it names is projects/virtualbox in the slot, which the last check looks for.
    const std::string expected = std::string(init.project_dir) + "/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, expected);
    EXPECT_EQ(getenv("VBOX_USER_HOME"), expected);
    EXPECT_TRUE(is_dir((fake.slot / "projects/virtualbox").c_str()));
}

// Without HOME and VBOX_USER_HOME the sandbox's place is used even though the sandbox flag is not
// set, and here too the variable is exported.
TEST_F(Discovery, MissingHomeMeansTheProjectsHomeToo) {
    ENV_VALUE home("HOME", std::nullopt);
    ENV_VALUE user_home("VBOX_USER_HOME", std::nullopt);
    ASSERT_EQ(nuvix_make_dirs(fake.slot.path().c_str(), "projects/example/x"), 0);
    snprintf(init.project_dir, sizeof init.project_dir, "%s",
             (fake.slot / "projects/example").c_str());
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, std::string(init.project_dir) + "/../virtualbox");
    EXPECT_EQ(getenv("VBOX_USER_HOME"), std::string(init.project_dir) + "/../virtualbox");
    EXPECT_TRUE(is_dir((fake.slot / "projects/virtualbox").c_str()));
}

// Without a home directory and a project directory there is no place for VirtualBox's data
// but the file-system root: the controller refuses before asking VirtualBox anything.
struct NoHomeCase {
    // The case's name, which PrintTo uses as the description of the parameter.
    const char* what;
    std::optional<std::string> home, user_home;
    bool sandbox;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// NoHomeCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const NoHomeCase& c, std::ostream* os) { *os << c.what; }

class NoHomeTest : public Discovery, public ::testing::WithParamInterface<NoHomeCase> {};

// The project directory is left unset in every case, so the place next to it is not available as a
// last resort.
TEST_P(NoHomeTest, InitializeFailsBeforeAnyCommand) {
    const NoHomeCase& c = GetParam();
    ENV_VALUE home("HOME", c.home);
    ENV_VALUE user_home("VBOX_USER_HOME", c.user_home);
    init.using_sandbox = c.sandbox;
    EXPECT_EQ(vm.initialize(), ERR_NOT_FOUND);
    EXPECT_THAT(finish_log(), HasSubstr("ERROR: No home directory for VirtualBox: HOME and "
                               "VBOX_USER_HOME are not set to absolute paths and there is no "
                               "project directory."));
    EXPECT_EQ(vm.virtualbox_home_directory, "");
    // No call at all means the refusal came before the version query, which is otherwise sure to
    // run.
    EXPECT_EQ(fake.calls(), 0);
    // This is the path that joining an empty project directory with "/../virtualbox" would give,
    // directly under the root.
    EXPECT_FALSE(nuvix_file_exists("/../virtualbox"));
}

// An empty HOME and a relative VBOX_USER_HOME count as not set. In the third case both are
// absolute, but the sandbox does not use them and has no project directory to turn to.
INSTANTIATE_TEST_SUITE_P(
    Discovery, NoHomeTest,
    ::testing::Values(NoHomeCase{"nothing set", std::nullopt, std::nullopt, false},
                      NoHomeCase{"empty and relative", "", "vbox", false},
                      NoHomeCase{"sandbox without project", "/home/volunteer", "/data/vbox",
                                 true}));

// An absolute VBOX_USER_HOME is enough by itself: neither HOME nor a project directory is needed
// outside the sandbox.
TEST_F(Discovery, StandaloneWithoutHomeKeepsASetUserHome) {
    ENV_VALUE home("HOME", std::nullopt);
    ENV_VALUE user_home("VBOX_USER_HOME", "/data/vbox");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_home_directory, "/data/vbox");
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), "/data/vbox");
}

TEST_F(Discovery, SearchPathGetsTheFirstInstallLocationHoldingTheTool) {
    // The trailing slash belongs to the location and shows up in PATH as it is, so the comparisons
    // below include it.
    const std::string first = fake.bin / "usr_bin/", second = fake.bin / "usr_local_bin/";
    ASSERT_EQ(nuvix_mkdir(first.c_str()), 0);
    ASSERT_EQ(nuvix_mkdir(second.c_str()), 0);
    vboxmanage::install_locations = {first, second};
    const std::string before = getenv("PATH");

    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(getenv("PATH"), before);  // neither place holds VBoxManage

    // An empty file with the tool's name is enough for its directory to be put in front of PATH.
    // The first location still has none, so the second one is taken.
    fake.bin.write("usr_local_bin/VBoxManage", "");
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(getenv("PATH"), second + ":" + before);

    // Puts the old search path back, so the next result holds one new entry and not two.
    setenv("PATH", before.c_str(), 1);
    fake.bin.write("usr_bin/VBoxManage", "");
    ASSERT_EQ(vm.initialize(), 0);
    // Both locations hold the tool now, and the order of install_locations decides.
    EXPECT_EQ(getenv("PATH"), first + ":" + before);
}

// Discovery finds the program once, as an absolute path; every command then runs it,
// whatever PATH says later.
TEST_F(Discovery, CommandsRunTheProgramDiscoveryFound) {
    const std::string place = fake.bin / "usr_bin/";
    ASSERT_EQ(nuvix_mkdir(place.c_str()), 0);
    // The script prints the same version whatever its arguments are. The other queries of
    // initialize get that text as well, which does no harm, since missing guest additions are no
    // failure.
    const std::string program =
        fake.bin.write("usr_bin/VBoxManage", "#!/bin/sh\necho 7.0.26r168464\n");
    chmod(program.c_str(), 0755);
    vboxmanage::install_locations = {place};
    ENV_VALUE path("PATH");

    ASSERT_EQ(vm.initialize(), 0);
    // The location and the file name joined, which is an absolute path and so does not depend on
    // PATH.
    EXPECT_EQ(vm.vboxmanage_path, program);
    EXPECT_EQ(vm.virtualbox_version, "7.0.26");

    // From here on a search through PATH would find no VBoxManage, so the next query can succeed
    // only by the stored path.
    setenv("PATH", (fake.bin / "nowhere").c_str(), 1);
    std::string version, display;
    ASSERT_EQ(vm.get_version_information(version, display), 0);
    EXPECT_EQ(version, "7.0.26");
    // The fake was not run even once, not during initialize either; each answer came from the
    // script in the install location.
    EXPECT_EQ(fake.calls(), 0);
}

}  // namespace
