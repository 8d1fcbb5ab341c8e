// The controller's own logic with a scripted test controller: the paths of run, cleanup,
// the definition-file test, and the front-end and service launchers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_init_data.h"
#include "error_numbers.h"
#include "fake_vboxmanage.h"
#include "filesys.h"
#include "unexpected_ops.h"
#include "vbox_common.h"

namespace {

using Calls = std::vector<std::string>;

// Answers the operations run and cleanup use from a script and records the calls in order.
class SCRIPTED_VM : public UNEXPECTED_OPS<VBOX_VM> {
  public:
    std::map<std::string, int> results;  // operation name -> result; 0 when not given
    // Answered by is_disk_image_registered; true sends run through deregister_stale_vm before it
    // creates the machine.
    bool disk_registered = false;
    // Decides the vm_state that poll sets: running when true, off when false.
    bool online_at_poll = false;
    Calls calls;

    // The operations from here to dump_hypervisor_status_reports have no place in run or cleanup,
    // so a call to one goes to unexpected(). In the bool ones the comma expression makes that call
    // first and then yields false.
    int initialize() override { return unexpected("initialize"); }
    bool is_system_ready(std::string&) override { return unexpected("is_system_ready"), false; }
    bool is_extpack_installed() override { return unexpected("is_extpack_installed"), false; }
    int get_guest_additions(std::string&) override { return unexpected("get_guest_additions"); }
    int get_default_network_interface(std::string&) override {
        return unexpected("get_default_network_interface");
    }
    void dump_hypervisor_status_reports() override { unexpected("dump_hypervisor_status_reports"); }

    int is_registered() override { return step("is_registered"); }
    // Sets vm_name before the result is looked up, so the name changes even when the script makes
    // the registration fail.
    int register_vm() override {
        vm_name = vm_master_name;
        return step("register_vm");
    }
    int create_vm() override {
        vm_name = vm_master_name;
        return step("create_vm");
    }
    // Records itself instead of going through step(), because its answer is a flag and not a
    // result code.
    bool is_disk_image_registered() override {
        calls.push_back("is_disk_image_registered");
        return disk_registered;
    }
    // Leaves another machine's name in vm_name on purpose. A test that ends with the master name
    // there shows that the name was set again after the removal.
    int deregister_stale_vm() override {
        vm_name = "1b2c3d4e-stale-uuid";
        return step("deregister_stale_vm");
    }
    // The argument becomes part of the recorded name, so a test sees whether the media go too. A
    // scripted result must use the same text as its key, for example "deregister_vm(delete)".
    int deregister_vm(bool delete_media) override {
        return step(delete_media ? "deregister_vm(delete)" : "deregister_vm(keep)");
    }
    // The state is set whatever result is scripted, so run can act on vm_state after any poll.
    int poll(bool log_state) override {
        vm_state = online_at_poll ? VM_STATE::running : VM_STATE::off;
        return step(log_state ? "poll(log)" : "poll");
    }
    // The machine goes off only when the scripted result is 0. With ERR_KILL vm_state stays as
    // poll left it, which is how a machine that will not stop is played.
    int poweroff() override {
        int retval = step("poweroff");
        if (retval == 0) vm_state = VM_STATE::off;
        return retval;
    }
    int restore_snapshot() override { return step("restore_snapshot"); }
    int start() override { return step("start"); }

  private:
    // Records the call before looking up its result, so failed operations show in the order as
    // well. It uses find and not the index operator, so a lookup adds no entry to results.
    int step(const std::string& op) {
        calls.push_back(op);
        auto it = results.find(op);
        return it == results.end() ? 0 : it->second;
    }
};

// Runs each test with its working directory in a scratch slot and with the global clock and
// runtime hooks replaced, so that sleeping and quit requests are under the test's control.
class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        // The copies must be taken before the hooks are replaced below, or TearDown would put the
        // test's own lambdas back.
        saved_clock = vbox_clock;
        saved_runtime = vbox_runtime;
        // Notes the requested seconds and returns at once, so no test really waits.
        vbox_clock.sleep = [this](double s) { sleeps.push_back(s); };
        // Reads quit at the time of the call, so a test can set it after SetUp has run.
        vbox_runtime.quit_requested = [this] { return quit; };
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf) ? buf : "/";
        // The slot is the process's working directory, and the definition file is looked for
        // there, so this has to come before any call of run.
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
        vm.vm_master_name = "nuvix_0123456789abcdef";
        // Differs from the master name, so a test can tell whether run set the name.
        vm.vm_name = "whatever was there";
    }
    // The lambdas hold a pointer to this fixture, so they must leave the globals before it is
    // destroyed.
    void TearDown() override {
        vbox_clock = saved_clock;
        vbox_runtime = saved_runtime;
        ASSERT_EQ(chdir(old_dir.c_str()), 0);
    }
    // Writes <master name>/<master name>.vbox in the slot. The mkdir must succeed, so this can be
    // called only once in a test.
    void leave_definition_file() {
        ASSERT_EQ(mkdir((slot / vm.vm_master_name).c_str(), 0755), 0);
        slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
    }
    // ERR_NOT_FOUND is the one answer after which run registers or creates a machine; the tests of
    // other failures below show different paths.
    void not_registered() { vm.results["is_registered"] = ERR_NOT_FOUND; }

    ScratchDir slot;
    SCRIPTED_VM vm;
    bool quit = false;
    std::vector<double> sleeps;
    std::string old_dir;
    VBOX_CLOCK saved_clock;
    VBOX_RUNTIME saved_runtime;
};

// No scripted operation called here touches vm_name, so the match at the end shows that run itself
// set it.
TEST_F(Run, RegisteredMachineIsStartedUnderItsMasterName) {
    vm.results["start"] = 0;
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "start"}));
    EXPECT_EQ(vm.vm_name, vm.vm_master_name);
}

TEST_F(Run, StartFailureIsReturned) {
    vm.results["start"] = ERR_TIMEOUT;
    EXPECT_EQ(vm.run(false), ERR_TIMEOUT);
}

// The definition file settles the matter: neither the disk query nor create_vm appears in the
// calls.
TEST_F(Run, DefinitionFileLeftInTheSlotIsRegisteredNotCreated) {
    not_registered();
    leave_definition_file();
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "register_vm", "poll", "start"}));
}

TEST_F(Run, FailedRegistrationIsReturnedAndNothingStarts) {
    not_registered();
    leave_definition_file();
    // The value is above the largest 32-bit int, so the cast makes it negative. It must come back
    // unchanged, sign and all.
    vm.results["register_vm"] = static_cast<int>(0x80BB0007u);
    EXPECT_EQ(vm.run(false), static_cast<int>(0x80BB0007u));
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "register_vm"}));
}

// The removal has to come before the creation. It also leaves the stale name in vm_name, so the
// last check shows that the start happened under the master name again.
TEST_F(Run, StaleMachineHoldingTheDiskIsRemovedBeforeCreating) {
    not_registered();
    vm.disk_registered = true;
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "is_disk_image_registered", "deregister_stale_vm",
                               "create_vm", "poll", "start"}));
    EXPECT_EQ(vm.vm_name, vm.vm_master_name);
}

TEST_F(Run, FailedStaleRemovalIsReturnedWithoutCreating) {
    not_registered();
    vm.disk_registered = true;
    vm.results["deregister_stale_vm"] = static_cast<int>(0x80004005u);
    EXPECT_EQ(vm.run(false), static_cast<int>(0x80004005u));
    EXPECT_EQ(vm.calls,
              (Calls{"is_registered", "is_disk_image_registered", "deregister_stale_vm"}));
}

TEST_F(Run, UnknownMachineIsCreated) {
    not_registered();
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.calls,
              (Calls{"is_registered", "is_disk_image_registered", "create_vm", "poll", "start"}));
}

// The argument true asks for a restore, but run leaves it out for a machine it has just created.
TEST_F(Run, MachineMadeAnewStartsWithoutARestore) {
    not_registered();
    EXPECT_EQ(vm.run(true), 0);
    EXPECT_EQ(vm.calls,
              (Calls{"is_registered", "is_disk_image_registered", "create_vm", "poll", "start"}));
}

// Counterpart of the test above: a machine registered from its file is not a new one, so the
// requested restore takes place between poll and start.
TEST_F(Run, MachineRegisteredFromItsDefinitionIsStillRestored) {
    not_registered();
    leave_definition_file();
    EXPECT_EQ(vm.run(true), 0);
    EXPECT_EQ(vm.calls,
              (Calls{"is_registered", "register_vm", "poll", "restore_snapshot", "start"}));
}

TEST_F(Run, FailedCreationIsReturnedAndNothingStarts) {
    not_registered();
    vm.results["create_vm"] = ERR_INVALID_PARAM;
    EXPECT_EQ(vm.run(false), ERR_INVALID_PARAM);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "is_disk_image_registered", "create_vm"}));
}

// Takes the three ways to a registered machine in turn: created, registered from its file, and
// already known. Each ends with ERR_FOPEN before the poll. The file is left only after the first
// part, because with it there run would register and not create.
TEST_F(Run, RegisterOnlyEndsWithFopenAfterCreationOrRegistrationAndNeverStarts) {
    vm.register_only = true;
    not_registered();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "is_disk_image_registered", "create_vm"}));

    vm.calls.clear();
    leave_definition_file();
    EXPECT_EQ(vm.run(true), ERR_FOPEN);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "register_vm"}));

    vm.calls.clear();
    vm.results["is_registered"] = 0;
    EXPECT_EQ(vm.run(true), ERR_FOPEN);
    EXPECT_EQ(vm.calls, (Calls{"is_registered"}));
}

// poll reports running and poweroff sets the state to off, after which the start goes ahead.
TEST_F(Run, MachineAlreadyOnlineIsPoweredOffFirst) {
    vm.online_at_poll = true;
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "poweroff", "start"}));
}

// The ERR_KILL from poweroff is not passed on; the caller gets ERR_NOT_EXITED. The requested
// restore is not tried either, since the machine is still running.
TEST_F(Run, MachineThatWillNotPowerOffGivesNotExited) {
    vm.online_at_poll = true;
    vm.results["poweroff"] = ERR_KILL;
    EXPECT_EQ(vm.run(true), ERR_NOT_EXITED);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "poweroff"}));
}

TEST_F(Run, RestoreComesBeforeTheStartAndItsFailureIsReturned) {
    EXPECT_EQ(vm.run(true), 0);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "restore_snapshot", "start"}));

    vm.calls.clear();
    vm.results["restore_snapshot"] = VBOX_RESULT_SERVER_UNAVAILABLE;
    EXPECT_EQ(vm.run(true), VBOX_RESULT_SERVER_UNAVAILABLE);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "restore_snapshot"}));
}

// The quit request is looked at after the restore and just before the start, so the restore still
// shows in the calls.
TEST_F(Run, QuitRequestedRetriesLaterWithoutStarting) {
    quit = true;
    EXPECT_EQ(vm.run(true), VBOX_RUN_RETRY_LATER);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "restore_snapshot"}));
}

// A timeout says nothing about whether the machine exists, so run neither creates nor starts one
// and asks for a later try.
TEST_F(Run, RegistrationQueryTimingOutRetriesLater) {
    vm.results["is_registered"] = ERR_TIMEOUT;
    EXPECT_EQ(vm.run(false), VBOX_RUN_RETRY_LATER);
    EXPECT_EQ(vm.calls, (Calls{"is_registered"}));
}

// Only ERR_NOT_FOUND counts as an unknown machine. Any other failure but a timeout must not lead
// to a creation, and the start then gives the final result.
TEST_F(Run, OtherRegistrationQueryFailureGoesOnToStart) {
    vm.results["is_registered"] = VBOX_RESULT_SERVER_UNAVAILABLE;
    vm.results["start"] = VBOX_RESULT_SERVER_UNAVAILABLE;
    EXPECT_EQ(vm.run(false), VBOX_RESULT_SERVER_UNAVAILABLE);
    EXPECT_EQ(vm.calls, (Calls{"is_registered", "poll", "start"}));
}

// Both operations fail here, yet the removal still follows the failed poweroff and the one wait of
// 5 seconds still follows the removal.
TEST_F(Run, CleanupPowersOffRemovesWithMediaAndWaitsWhateverFails) {
    vm.results["poweroff"] = ERR_KILL;
    vm.results["deregister_vm(delete)"] = ERR_TIMEOUT;
    vm.cleanup();
    EXPECT_EQ(vm.calls, (Calls{"poweroff", "deregister_vm(delete)"}));
    EXPECT_EQ(sleeps, (std::vector<double>{5}));
}

TEST_F(Run, DefinitionFileIsLookedForUnderTheMasterName) {
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    ASSERT_EQ(mkdir((slot / vm.vm_master_name).c_str(), 0755), 0);
    // A directory of that name is not the file.
    ASSERT_EQ(
        mkdir((slot / vm.vm_master_name + "/" + vm.vm_master_name + ".vbox-prev").c_str(), 0755),
        0);
    EXPECT_FALSE(vm.is_vm_machine_configuration_available());
    // An empty file is enough: the test is for the file's presence, not its content.
    slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "");
    EXPECT_TRUE(vm.is_vm_machine_configuration_available());
}

TEST_F(Run, SlotDirectoryIsTheWorkingDirectoryHoweverLong) {
    std::string dir;
    // This function reports success with 1, not with 0 as the operations above do.
    EXPECT_EQ(vm.get_slot_directory(dir), 1);
    EXPECT_EQ(dir, slot.path());

    // Past 255 and past 1023 characters, as far as the system lets a path go.
    for (int depth : {2, 5}) {
        std::string deep;
        // Each name has 200 characters, within the usual limit of 255 for one path component.
        // Depth 2 adds 402 characters to the slot's path and depth 5 adds 1005, slashes included.
        for (int i = 0; i < depth; i++) deep += std::string(200, 'a' + i) + "/";
        std::filesystem::create_directories(slot / deep);
        ASSERT_EQ(chdir((slot / deep).c_str()), 0);
        EXPECT_EQ(vm.get_slot_directory(dir), 1);
        // The trailing slash is cut off, because the working directory is reported without one.
        EXPECT_EQ(dir, slot / deep.substr(0, deep.size() - 1));
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
    }
}

TEST_F(Run, ScratchDirectoryIsInTheProjectDirectory) {
    APP_INIT_DATA init;
    snprintf(init.project_dir, sizeof init.project_dir, "%s", "/var/lib/client/projects/example");
    // The hook refers to the local init, so it must not be called after this test's body ends;
    // TearDown puts the saved runtime back.
    vbox_runtime.init_data = [&init] { return &init; };
    std::string dir;
    EXPECT_EQ(VBOX_BASE::get_scratch_directory(dir), 1);
    EXPECT_EQ(dir, "/var/lib/client/projects/example/scratch");
}

// An empty project directory joined with "/scratch" would name a directory at the file-system
// root, so the slot's path is used in its place.
TEST_F(Run, ScratchDirectoryWithoutAProjectIsInTheSlotNotAtTheRoot) {
    APP_INIT_DATA init;
    vbox_runtime.init_data = [&init] { return &init; };
    std::string dir;
    EXPECT_EQ(VBOX_BASE::get_scratch_directory(dir), 1);
    EXPECT_EQ(dir, slot / "scratch");
}

TEST_F(Run, ServiceLaunchIsNotAvailableHere) {
    EXPECT_EQ(vm.launch_vboxsvc(), ERR_EXEC);
}

TEST_F(Run, FrontEndIsStartedWithTheMachineNameAndItsIdKept) {
    ScratchDir bin;
    const std::string record = bin / "args";
    for (const char* program : {"VBoxHeadless", "VirtualBoxVM"}) {
        chmod(bin.write(program, "#!/bin/sh\necho \"$0 $*\" > '" + record + "'\n").c_str(), 0755);
    }
    // Copied into a string, because the setenv below may make the pointer from getenv invalid.
    std::string old_path = getenv("PATH");
    setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);

    vm.vm_name = "nuvix_0123456789abcdef";
    for (bool headless : {true, false}) {
        vm.headless = headless;
        // Reset for each round, so a process id left from the round before cannot pass for a new
        // one.
        vm.vm_pid = 0;
        ASSERT_EQ(vm.launch_vboxvm(), 0);
        ASSERT_GT(vm.vm_pid, 0);
        int status;
        // Waiting makes sure the script has written its record before it is read. It also shows
        // that vm_pid is a direct child of this process, since waitpid accepts no other.
        ASSERT_EQ(waitpid(vm.vm_pid, &status, 0), vm.vm_pid);
        std::string program = bin / (headless ? "VBoxHeadless" : "VirtualBoxVM");
        EXPECT_EQ(file_text(record), program + " --startvm nuvix_0123456789abcdef\n");
    }

    setenv("PATH", bin.path().c_str(), 1);
    unlink((bin / "VBoxHeadless").c_str());
    vm.headless = true;
    vm.vm_pid = 0;
    EXPECT_EQ(vm.launch_vboxvm(), ERR_FORK);
    EXPECT_EQ(vm.vm_pid, 0);
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
