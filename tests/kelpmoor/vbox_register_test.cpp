// Registration and teardown against the VirtualBox stand-in: what each question answers,
// what teardown leaves behind, and the removal of a stale machine before a new one is made.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "util.h"
#include "vboxsim_world.h"

namespace {

using Lines = std::vector<std::string>;

// The least a job needs here; cases append their enable_ elements to it. The os_name value comes
// back as --ostype "Linux26" in the createvm line that the stale-machine test expects.
const std::string BASE_JOB = "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>";

// Commands sent with vbm do not show up in replay(), which reads what vm itself ran: one test
// calls registered_medium before and after a question and still expects just the question's own
// two commands. The helpers can therefore be used anywhere in a test without disturbing its
// expected command list.
class RegisterOnVboxsim : public MachineOnVboxsim {
  protected:
    // Takes a path relative to the slot and is true for directories too, which lets the teardown
    // test ask for the machine's folder by the machine's name.
    bool exists(const std::string& file) const {
        return access((slot + "/" + file).c_str(), F_OK) == 0;
    }
    // Whether the stand-in has the slot's file in its media registry (any kind).
    bool registered_medium(const std::string& file) {
        // The closing newline makes the match end with the file name, so an entry for a longer
        // name that starts the same way does not count.
        const std::string location = "Location:       " + slot + "/" + file + "\n";
        return has(vbm({"list", "hdds"}), location) || has(vbm({"list", "dvds"}), location) ||
               has(vbm({"list", "floppies"}), location);
    }
    // Gives the 36 characters of the machine's UUID, or an empty string when the reply has no such
    // line, as for an unknown machine. The newline at the start of the pattern keeps out keys that
    // merely end in UUID; it also counts towards the 7 characters skipped.
    std::string machine_uuid(const std::string& name) {
        const std::string info = vbm({"showvminfo", name, "--machinereadable"});
        const size_t at = info.find("\nUUID=\"");
        return at == std::string::npos ? "" : info.substr(at + 7, 36);
    }
};

// One row of the teardown table. kept and deleted speak of files on disk alone: a kept file must
// still have lost its registration, which the test checks for all four media names whatever the
// row says.
struct TeardownCase {
    const char* name;
    std::string job;
    // Passed to deregister_vm. Between rows it decides whether closemedium gets --delete;
    // unregistervm has --delete either way.
    bool delete_media;
    Lines commands;                    // after "VBoxManage -q ", {slot} filled in
    std::vector<std::string> kept;     // media files still there afterwards
    std::vector<std::string> deleted;  // media files gone afterwards
    int snapshots = 0;                 // taken in a chain before teardown; {snapN} in commands
};

// The rows share one order: snapshots, bandwidth group, controllers, machine, media. Controllers
// must go before unregistervm --delete, because VirtualBox deletes disks still attached to a
// machine removed that way, and a medium in use by a machine cannot be closed.
std::vector<TeardownCase> teardown_cases() {
    const std::string vm = "\"" + TASK_VM + "\"";
    const std::string list = "snapshot " + vm + " list";
    // Sent in each row straight after the snapshot steps. The bandwidth group is named after the
    // machine with "_net" added, so it follows whatever name the machine is torn down under.
    const Lines head = {
        "bandwidthctl " + vm + " remove \"" + TASK_VM + "_net\"",
        "storagectl " + vm + " --name \"Hard Disk Controller\" --remove",
    };
    // Expected just in rows whose job has enable_floppyio, since the others have no such
    // controller.
    const std::string floppy_ctl = "storagectl " + vm + " --name \"Floppy Controller\" --remove";
    const std::string unregister = "unregistervm " + vm + " --delete";
    return {
        {"disk image, media deleted",
         BASE_JOB,
         true,
         {list, head[0], head[1], unregister, "closemedium disk \"{slot}/vm_image.vdi\" --delete"},
         {},
         {"vm_image.vdi"}},
        {"disk image, media kept",
         BASE_JOB,
         false,
         {list, head[0], head[1], unregister, "closemedium disk \"{slot}/vm_image.vdi\""},
         {"vm_image.vdi"},
         {}},
        {"ISO with cache disk and floppy, media deleted",
         BASE_JOB + "<enable_isocontextualization/><enable_cache_disk/><enable_floppyio/>",
         true,
         {list, head[0], head[1], floppy_ctl, unregister,
          "closemedium dvd \"{slot}/vm_isocontext.iso\" --delete",
          "closemedium disk \"{slot}/vm_cache.vdi\" --delete",
          "closemedium floppy \"{slot}/floppy.img\" --delete"},
         {"vm_image.vdi"},
         {"vm_isocontext.iso", "vm_cache.vdi", "floppy.img"}},
        // The disk image was never attached, so it is never closed.
        {"ISO without cache disk, with floppy, media kept",
         BASE_JOB + "<enable_isocontextualization/><enable_floppyio/>",
         false,
         {list, head[0], head[1], floppy_ctl, unregister,
          "closemedium dvd \"{slot}/vm_isocontext.iso\"",
          "closemedium floppy \"{slot}/floppy.img\""},
         {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi", "floppy.img"},
         {}},
        // The newest snapshot goes first: a snapshot with a child cannot be deleted.
        {"two snapshots",
         BASE_JOB,
         true,
         {list, "snapshot " + vm + " delete \"{snap1}\"", "snapshot " + vm + " delete \"{snap0}\"",
          head[0], head[1], unregister, "closemedium disk \"{slot}/vm_image.vdi\" --delete"},
         {},
         {"vm_image.vdi"},
         2},
    };
}

TEST_F(RegisterOnVboxsim, TeardownRemovesTheMachineAndTheRegistrationsOfItsMedia) {
    int n = 0;
    for (const auto& c : teardown_cases()) {
        SCOPED_TRACE(c.name);
        // A separate world per row keeps one row's machine and media out of the next row's
        // registry. slot must be read after this call, as the values below do.
        new_world("case" + std::to_string(n++));
        job(c.job);
        ASSERT_EQ(vm->create_vm(), 0);
        // The slot goes in first, so the list's size minus one is the number of the next snapshot.
        std::vector<std::pair<std::string, std::string>> values = {{"{slot}", slot}};
        for (int i = 0; i < c.snapshots; i++) {
            // Two snapshots are named nuvix_10 and nuvix_20. Each is taken on top of the one
            // before, which gives the chain that teardown has to undo from its end.
            vbm({"snapshot", TASK_VM, "take", "nuvix_" + std::to_string(10 * (i + 1))});
        }
        const std::string snapshot_list = vbm({"snapshot", TASK_VM, "list"});
        for (size_t at = snapshot_list.find("(UUID: "); at != std::string::npos;
             at = snapshot_list.find("(UUID: ", at + 1)) {
            // With the slot alone in the list, size 1 gives {snap0}; the next round, size 2 gives
            // {snap1}. The numbers follow the listing, oldest first.
            values.emplace_back("{snap" + std::to_string(values.size() - 1) + "}",
                                snapshot_list.substr(at + 7, 36));
        }
        // One entry for the slot plus one per snapshot: 3 for the row with two. A snapshot that
        // failed to be taken stops the test here, before placeholders stay unfilled in the
        // expected commands.
        ASSERT_EQ(values.size(), 1u + c.snapshots) << snapshot_list;
        // Drops the commands that create_vm recorded, so the replay holds teardown's alone.
        unlink("vbox_replay.txt");

        EXPECT_EQ(vm->deregister_vm(c.delete_media), 0);

        Lines expected;
        // Taken by value because the placeholders are replaced in place. The inner loop searches
        // again from the start until the key is gone, which ends because no value contains its own
        // key.
        for (std::string line : c.commands) {
            for (const auto& [key, value] : values) {
                for (size_t at; (at = line.find(key)) != std::string::npos;)
                    line.replace(at, key.size(), value);
            }
            expected.push_back("VBoxManage -q " + line);
        }
        // Comparing whole lists also catches a wrong order and any extra command, such as closing
        // a disk that was never attached.
        EXPECT_EQ(replay(), expected);
        EXPECT_EQ(vbm({"list", "vms"}), "");
        EXPECT_FALSE(exists(TASK_VM)) << "the machine's folder";
        for (const char* file :
             {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi", "floppy.img"}) {
            EXPECT_FALSE(registered_medium(file)) << file;
        }
        // Nothing else either, but the installation's guest additions image, which
        // VirtualBox keeps for every machine.
        EXPECT_EQ(vbm({"list", "hdds"}), "");
        EXPECT_EQ(vbm({"list", "floppies"}), "");
        const std::string dvds = vbm({"list", "dvds"});
        // First and last match being the same means at most one entry. With no entry both are npos
        // and equal as well, so the next check is the one that requires the guest additions image
        // to be present.
        EXPECT_EQ(dvds.find("Location:"), dvds.rfind("Location:")) << dvds;
        EXPECT_TRUE(has(dvds, "Location:       " + vm->virtualbox_guest_additions + "\n")) << dvds;
        for (const auto& file : c.kept)
            EXPECT_TRUE(exists(file)) << file;
        for (const auto& file : c.deleted)
            EXPECT_FALSE(exists(file)) << file;
        // Teardown's commands are not retried, and nothing failed.
        EXPECT_EQ(sleeps, std::vector<double>{});
    }
    // The log keeps growing across worlds, so one look after the loop covers every row.
    EXPECT_FALSE(has(log_text(), "Error in")) << log_text();
}

// A link file in the slot may lead to the project's own image, which every task of the
// project shares: the machine's teardown closes it but never deletes it.
TEST_F(RegisterOnVboxsim, ImageOutsideTheSlotIsClosedButNeverDeleted) {
    // The first name climbs out of the slot by a relative path; the second becomes absolute once
    // the project directory is known.
    for (const char* name : {"../project/vm_image.vdi", "{project}/vm_image.vdi"}) {
        SCOPED_TRACE(name);
        new_world(name[0] == '.' ? "relative" : "absolute");
        const std::string project = init.project_dir;
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        write(project + "/vm_image.vdi", "idle\n");
        std::string image = name;
        // "{project}" is 9 characters long. The directory belongs to the world, so the name can be
        // completed only after new_world.
        if (image[0] == '{') image.replace(0, 9, project);
        vm->image_filename = image;
        job(BASE_JOB);
        ASSERT_EQ(vm->create_vm(), 0);
        unlink("vbox_replay.txt");

        EXPECT_EQ(vm->deregister_vm(true), 0);

        // A relative name is expected joined to the slot as it stands, with the ".." left in:
        // teardown does not resolve the path before naming it to VirtualBox.
        const std::string path = image[0] == '/' ? image : slot + "/" + image;
        // Teardown was asked to delete media, yet its last command carries no --delete for this
        // image.
        EXPECT_EQ(replay().back(), "VBoxManage -q closemedium disk \"" + path + "\"");
        std::string content;
        read_file_string((project + "/vm_image.vdi").c_str(), content);
        // Comparing the content shows that the shared image was neither removed nor overwritten.
        EXPECT_EQ(content, "idle\n");
        EXPECT_EQ(vbm({"list", "hdds"}), "");
    }
}

TEST_F(RegisterOnVboxsim, TeardownGoesOnPastFailuresAndLogsItsSteps) {
    // The machine was never made: every command fails, each is tried once, all are tried.
    job(BASE_JOB + "<enable_floppyio/>");
    // create_vm normally precedes teardown; without it the name has to be set by hand for the
    // commands to have a machine to address.
    vm->vm_name = TASK_VM;
    EXPECT_EQ(vm->deregister_vm(true), 0);
    // Snapshot list, bandwidth group, two controllers, unregistervm, and closing the disk and the
    // floppy image make 7. The return value is 0 although none of them worked.
    EXPECT_EQ(replay().size(), 7u);
    EXPECT_EQ(sleeps, std::vector<double>{});
    const std::string& log = log_text();
    // Each search starts where the previous line was found, so the loop checks the order too. A
    // missing line leaves the position alone, and the later ones are still looked for.
    size_t at = 0;
    for (const std::string& line :
         {"Deregistering VM. (" + TASK_VM + ", slot#7)",
          std::string("Removing network bandwidth throttle group from VM."),
          std::string("Removing storage controller(s) from VM."),
          std::string("Removing VM from VirtualBox."),
          std::string("Removing virtual disk drive from VirtualBox."),
          std::string("Removing virtual floppy disk from VirtualBox.")}) {
        // The "): " ends the log's line prefix, which ties the match to the start of a message.
        size_t found = log.find("): " + line + "\n", at);
        EXPECT_NE(found, std::string::npos) << line << " in\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_FALSE(has(log, "Error in")) << log;
}

// The result has three outcomes: 0 for registered, ERR_NOT_FOUND for a machine VirtualBox does not
// know, and the tool's own code when the query itself failed. A caller must not take the last for
// "not registered".
TEST_F(RegisterOnVboxsim, RegistrationQuestionAnswersForEachKindOfReply) {
    struct Case {
        const char* name;
        const char* faults;
        bool create;
        int result;
        const char* logged;  // nullptr: nothing logged
    };
    // 0x80004005 does not fit a positive int and appears as -2147467259, both as the result and in
    // the log. In the last row the command succeeds, so the result is 0, but the reply lacks the
    // name line and an entry is logged all the same.
    const Case cases[] = {
        {"registered", "", true, 0, nullptr},
        // The stand-in's answer carries 0x80bb0001; it still means "not registered".
        {"unknown machine", "", false, ERR_NOT_FOUND, nullptr},
        {"query fails",
         "showvminfo answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n", true,
         static_cast<int>(0x80004005u), "Error in registration for VM: -2147467259\nArguments:\n"},
        {"answer without the name line", "showvminfo answer=\"VMState=\\\"poweroff\\\"\"\n", true,
         0, "Error in registration for VM: 0\nArguments:\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_world("case" + std::to_string(n++));
        if (c.create) {
            job(BASE_JOB);
            ASSERT_EQ(vm->create_vm(), 0);
        }
        // Set after create_vm, so that the creation runs undisturbed and just the question meets
        // the prepared answer.
        faults(c.faults);
        unlink("vbox_replay.txt");

        EXPECT_EQ(vm->is_registered(), c.result);
        // A single query even when it fails: this question is not retried.
        EXPECT_EQ(replay(),
                  Lines{"VBoxManage -q showvminfo \"" + TASK_VM + "\" --machinereadable"});
        EXPECT_EQ(sleeps, std::vector<double>{});
    }
    const std::string& log = log_text();
    EXPECT_TRUE(has(log,
                    "): Error in registration for VM: -2147467259\nArguments:\nVBoxManage -q "
                    "showvminfo \"" +
                        TASK_VM +
                        "\" --machinereadable\nOutput:\n"
                        "VBoxManage: error: Details: code E_FAIL (0x80004005)"))
        << log;
    EXPECT_TRUE(has(log,
                    "): Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo "
                    "\"" +
                        TASK_VM + "\" --machinereadable\nOutput:\nVMState=\"poweroff\""))
        << log;
    // Only those two are logged.
    size_t count = 0;
    // Counts over the log of all four worlds. An entry for the registered or the unknown machine
    // would raise the count above 2.
    for (size_t at = log.find("Error in registration"); at != std::string::npos;
         at = log.find("Error in registration", at + 1)) {
        count++;
    }
    EXPECT_EQ(count, 2u);
}

TEST_F(RegisterOnVboxsim, DiskCountsAsRegisteredOnlyWhenVirtualBoxKnowsItCleanly) {
    struct Case {
        const char* name;
        std::string job;
        bool create;
        std::string faults;
        bool registered;
    };
    const std::string iso_cache = BASE_JOB + "<enable_isocontextualization/><enable_cache_disk/>";
    // The rows also fix which disk is asked about: the image for a plain job, the cache disk for
    // an ISO job that has one. An ISO job without a cache disk answers false although its machine
    // exists.
    const Case cases[] = {
        {"attached disk image", BASE_JOB, true, "", true},
        {"file VirtualBox does not know", BASE_JOB, false, "", false},
        {"missing file", BASE_JOB, false, "", false},
        {"UUID mismatch", BASE_JOB, true,
         "showhdinfo answer=\"VBoxManage: error: UUID {6c2a} of the medium 'vm_image.vdi' does not "
         "match the value {9f1e} stored in the media registry\"\n",
         false},
        {"cache disk of an ISO job", iso_cache, true, "", true},
        {"ISO job without a cache disk", BASE_JOB + "<enable_isocontextualization/>", true, "",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_world("case" + std::to_string(n++));
        // The relative name works because the current directory is the slot. The std::string is
        // needed, as comparing two char pointers would compare addresses.
        if (std::string(c.name) == "missing file") unlink("vm_image.vdi");
        job(c.job);
        if (c.create) {
            ASSERT_EQ(vm->create_vm(), 0);
        }
        // Coming after create_vm, the UUID mismatch meets a disk that is really attached; the
        // answer is still false, since the failed query decides.
        faults(c.faults);
        EXPECT_EQ(vm->is_disk_image_registered(), c.registered);
    }
}

// VirtualBox opens a disk file it is asked about: on a clean VirtualBox the task's disk is
// no stale machine's, and the question leaves no registration behind.
TEST_F(RegisterOnVboxsim, FreshDiskIsNotHeldAndTheQueryLeavesItUnregistered) {
    job(BASE_JOB);
    ASSERT_FALSE(registered_medium("vm_image.vdi"));
    EXPECT_FALSE(vm->is_disk_image_registered());
    EXPECT_FALSE(registered_medium("vm_image.vdi"));
    // The question cleans up after itself: showhdinfo opens the file, and closemedium without
    // --delete takes the registration away again and leaves the file.
    EXPECT_EQ(replay(), (Lines{"VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\"",
                               "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\""}));

    // A whole first run: no stale-machine removal before the creation.
    unlink("vbox_replay.txt");
    vm->register_only = true;
    EXPECT_EQ(vm->run(false), ERR_FOPEN);
    // Every teardown begins with a snapshot list and goes on to unregistervm, so finding neither
    // word shows that no removal was started.
    for (const std::string& line : replay()) {
        EXPECT_EQ(line.find("unregistervm"), std::string::npos) << line;
        EXPECT_EQ(line.find("snapshot"), std::string::npos) << line;
    }
}

TEST_F(RegisterOnVboxsim, DefinitionLeftInTheSlotIsRegisteredAgain) {
    job(BASE_JOB);
    ASSERT_EQ(vm->create_vm(), 0);
    ASSERT_EQ(vbm({"unregistervm", TASK_VM}), "");  // the definition file stays
    ASSERT_EQ(vm->is_registered(), ERR_NOT_FOUND);
    ASSERT_TRUE(vm->is_vm_machine_configuration_available());
    unlink("vbox_replay.txt");
    // A wrong name shows that register_vm sets vm_name itself rather than relying on what an
    // earlier step left there.
    vm->vm_name = "something else";

    EXPECT_EQ(vm->register_vm(), 0);
    EXPECT_EQ(vm->vm_name, TASK_VM);
    // The machine's folder lies in the slot and bears its name, as does the definition file inside
    // it.
    EXPECT_EQ(replay(), Lines{"VBoxManage -q registervm \"" + slot + "/" + TASK_VM + "/" + TASK_VM +
                              ".vbox\""});
    EXPECT_EQ(vm->is_registered(), 0);
    // The disk's attachment comes back from the definition alone; no storageattach command was
    // sent.
    EXPECT_TRUE(has(vbm({"showhdinfo", slot + "/vm_image.vdi"}), "In use by VMs:  " + TASK_VM));
    EXPECT_TRUE(has(log_text(), "): Register VM. (" + TASK_VM + ", slot#7)\n"));
}

TEST_F(RegisterOnVboxsim, MissingDefinitionFailsRegistrationAfterRetries) {
    // 0x80bb0004 read as an int is -2135228412, the number in the log line below. Unlike teardown
    // and the registration question, registering is retried: one attempt and five more, each after
    // a one-second wait.
    EXPECT_EQ(vm->register_vm(), static_cast<int>(0x80bb0004u));
    EXPECT_EQ(replay().size(), 6u);
    EXPECT_EQ(sleeps, (std::vector<double>{1, 1, 1, 1, 1}));
    EXPECT_TRUE(has(log_text(), "): Error in register for VM: -2135228412\n")) << log_text();
}

TEST_F(RegisterOnVboxsim, StaleMachineHoldingTheDiskIsRemovedUnderItsUuidBeforeCreation) {
    // A broken earlier run left a machine of another name with this task's disk attached.
    ASSERT_EQ(vbm({"createvm", "--name", "nuvix_stale", "--basefolder", slot, "--register"})
                  .find("error"),
              std::string::npos);
    vbm({"storagectl", "nuvix_stale", "--name", "Hard Disk Controller", "--add", "ide"});
    ASSERT_EQ(vbm({"storageattach", "nuvix_stale", "--storagectl", "Hard Disk Controller", "--port",
                   "0", "--device", "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"}),
              "");
    // Has to be read now, because the machine is gone once run returns.
    const std::string stale_uuid = machine_uuid("nuvix_stale");
    // An empty UUID would spoil the expected commands below, so the test stops here without one.
    ASSERT_EQ(stale_uuid.size(), 36u);
    job(BASE_JOB);
    vm->register_only = true;

    // A register-only run stops with ERR_FOPEN once the machine is in place.
    EXPECT_EQ(vm->run(false), ERR_FOPEN);

    // The whole list must be this one line: the new machine is there and the stale one is not.
    EXPECT_EQ(vbm({"list", "vms"}), "\"" + TASK_VM + "\" {" + machine_uuid(TASK_VM) + "}\n");
    EXPECT_FALSE(exists("nuvix_stale"));
    EXPECT_TRUE(exists("vm_image.vdi"));
    EXPECT_TRUE(has(vbm({"showhdinfo", slot + "/vm_image.vdi"}),
                    "In use by VMs:  " + TASK_VM + " (UUID: "));
    const Lines commands = replay();
    // The first showhdinfo asks whether the disk is held, the second gets the holder's UUID for
    // deregister_stale_vm. Teardown then uses that UUID as the machine's name, even for the "_net"
    // group. The disk is closed without --delete, since the new machine created next needs it.
    const Lines expected_start = {
        "VBoxManage -q showvminfo \"" + TASK_VM + "\" --machinereadable",
        "VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\"",
        "VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\"",
        "VBoxManage -q snapshot \"" + stale_uuid + "\" list",
        "VBoxManage -q bandwidthctl \"" + stale_uuid + "\" remove \"" + stale_uuid + "_net\"",
        "VBoxManage -q storagectl \"" + stale_uuid + "\" --name \"Hard Disk Controller\" --remove",
        "VBoxManage -q unregistervm \"" + stale_uuid + "\" --delete",
        "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\"",
        "VBoxManage -q createvm --name \"" + TASK_VM + "\" --basefolder \"" + slot +
            "\" --ostype \"Linux26\" --register",
    };
    // Without enough commands, the range built on the next line would run past the end of the
    // list.
    ASSERT_GE(commands.size(), expected_start.size());
    EXPECT_EQ(Lines(commands.begin(), commands.begin() + expected_start.size()), expected_start);
    // Removing the stale machine sets vm_name to its UUID, so run has to put the task's name back
    // before creating.
    EXPECT_EQ(vm->vm_name, TASK_VM);
    EXPECT_TRUE(has(log_text(), "): Deregistering VM. (" + stale_uuid + ", slot#7)\n"));
}

TEST_F(RegisterOnVboxsim, DiskRegisteredWithoutAMachineIsClosedAndCountsAsFree) {
    job(BASE_JOB + "<enable_floppyio/>");
    ASSERT_EQ(vm->create_vm(), 0);
    // What is left when a run died between unregistering the machine and closing its media.
    ASSERT_EQ(vbm({"storagectl", TASK_VM, "--name", "Hard Disk Controller", "--remove"}), "");
    ASSERT_EQ(vbm({"storagectl", TASK_VM, "--name", "Floppy Controller", "--remove"}), "");
    // With the controllers already removed, --delete finds no attached disk and leaves the file
    // and its registration, which is the state wanted here.
    ASSERT_EQ(vbm({"unregistervm", TASK_VM, "--delete"}), "");
    ASSERT_TRUE(registered_medium("vm_image.vdi"));
    unlink("vbox_replay.txt");

    // No machine holds the disk: there is nothing stale to remove, only the registration.
    EXPECT_FALSE(vm->is_disk_image_registered());
    EXPECT_EQ(replay(), (Lines{"VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\"",
                               "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\""}));
    EXPECT_FALSE(registered_medium("vm_image.vdi"));
    EXPECT_TRUE(exists("vm_image.vdi"));
    // Shows that the disk can really be used again: a creation over the same files succeeds.
    EXPECT_EQ(vm->create_vm(), 0);
}

TEST_F(RegisterOnVboxsim, StaleCacheDiskQueryThatFailsIsReturned) {
    // With ISO contextualisation the cache disk is the one asked about; missing, it fails.
    job(BASE_JOB + "<enable_isocontextualization/><enable_cache_disk/>");
    unlink("vm_cache.vdi");
    EXPECT_EQ(vm->deregister_stale_vm(), static_cast<int>(0x80bb0004u));
    // Six identical queries, one attempt and five retries, and nothing after them: without a UUID
    // no teardown is started.
    EXPECT_EQ(replay(), Lines(6, "VBoxManage -q showhdinfo \"" + slot + "/vm_cache.vdi\""));
    EXPECT_TRUE(has(log_text(), "): Error in get HDD info for VM: -2135228412\n")) << log_text();
}

TEST_F(RegisterOnVboxsim, StaleMachineOfAnIsoJobIsFoundThroughTheCacheDisk) {
    job(BASE_JOB + "<enable_isocontextualization/><enable_cache_disk/>");
    ASSERT_EQ(vm->create_vm(), 0);
    const std::string uuid = machine_uuid(TASK_VM);
    unlink("vbox_replay.txt");

    EXPECT_EQ(vm->deregister_stale_vm(), 0);
    // The UUID stays in vm_name after the call, so a caller that goes on to create a machine must
    // set the name anew.
    EXPECT_EQ(vm->vm_name, uuid);
    const Lines commands = replay();
    // front() on an empty list would be undefined, so the test must stop here if nothing was run.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "VBoxManage -q showhdinfo \"" + slot + "/vm_cache.vdi\"");
    EXPECT_EQ(vbm({"list", "vms"}), "");
    // Removed without deleting anything of the task's.
    EXPECT_TRUE(exists("vm_isocontext.iso"));
    EXPECT_TRUE(exists("vm_cache.vdi"));
}

}  // namespace
