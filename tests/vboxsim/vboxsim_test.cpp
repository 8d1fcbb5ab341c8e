// The commands and the texts the wrapper reads from them, the machine's state machine, and
// the registry under concurrent use.
#include <sys/stat.h>

#include <filesystem>

#include "vboxsim_fixture.h"

// The version pattern demands three dotted numbers, an r and a revision, closed by a newline, so
// output such as 1.2.3r45 plus a line end passes, while a warning text after the revision on the
// same line would not.
TEST_F(VboxsimTest, InformationalCommandsCarryTheTextsTheWrapperReads) {
    Result version = vbm({"--version"});
    EXPECT_TRUE(std::regex_search(version.out, std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+r[0-9]+\n$"))) << version.out;
    EXPECT_TRUE(vbm({"list", "hostinfo"}).has("Processor count: "));
    Result props = vbm({"list", "systemproperties"});
    std::smatch m;
    // The path is captured up to the first white space, so a path holding a blank would be cut and
    // the existence check below would fail. ASSERT guards m[1], which means nothing without a
    // match.
    ASSERT_TRUE(std::regex_search(props.out, m, std::regex("Default Guest Additions ISO: +(\\S+)\n")));
    EXPECT_TRUE(exists(m[1].str()));
    Result packs = vbm({"list", "extpacks"});
    // The missing extension pack shows only in the text: the listing itself still succeeds with
    // status 0.
    EXPECT_FALSE(packs.has("VBoxVRDP"));
    EXPECT_EQ(packs.status, 0);
    EXPECT_EQ(vbm({"list", "bridgedifs"}).status, 0);
}

// One machine name that was never created goes through ten commands. Each must fail with a
// non-zero status and print both the readable message and the details line with the code name and
// number.
TEST_F(VboxsimTest, UnknownMachineIsObjectNotFoundForEveryCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"showvminfo", "ghost", "--machinereadable"}, {"modifyvm", "ghost", "--memory", "64"},
        {"startvm", "ghost", "--type", "headless"},    {"controlvm", "ghost", "poweroff"},
        {"snapshot", "ghost", "list"},                 {"unregistervm", "ghost", "--delete"},
        {"storagectl", "ghost", "--name", "c", "--remove"}, {"bandwidthctl", "ghost", "remove", "g"},
        {"debugvm", "ghost", "statistics", "--pattern", "*"}, {"sharedfolder", "add", "ghost", "--name", "s", "--hostpath", "/tmp"},
    };
    for (const auto& c : commands) {
        // Most entries carry the machine name second, but sharedfolder has its subcommand there
        // and the name third, so both argument orders are covered.
        Result r = vbm(c);
        EXPECT_NE(r.status, 0) << c[0];
        EXPECT_TRUE(r.has("VBoxManage: error: Could not find a registered machine named 'ghost'")) << r.out;
        EXPECT_TRUE(r.has("Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << r.out;
    }
}

TEST_F(VboxsimTest, CreatedMachineShowsNameUuidAndStateMachineReadably) {
    Result r = vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--ostype", "Linux26_64", "--register"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("Virtual machine 'vm1' is created and registered."));
    std::smatch m;
    // The 36 characters are the hex digits and hyphens of a UUID in its usual form. The later
    // lookups depend on this value, so the test stops here if it is absent.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("UUID: ([0-9a-f-]{36})")));
    std::string uuid = m[1];
    EXPECT_TRUE(exists(dir + "/vm1/vm1.vbox"));
    Result info = vbm({"showvminfo", "vm1", "--machinereadable"});
    // The newline at the end of the expected text pins the end of the value: a line with anything
    // after the closing quote would not match.
    EXPECT_TRUE(info.has("name=\"vm1\"\n"));
    EXPECT_TRUE(info.has("UUID=\"" + uuid + "\"\n"));
    EXPECT_TRUE(info.has("VMState=\"poweroff\"\n"));
    // The character class after the T also takes dots, so a time with or without a fraction of a
    // second matches, as long as it ends in Z.
    EXPECT_TRUE(std::regex_search(info.out, std::regex("VMStateChangeTime=\"\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z\"")));
    // By UUID, with or without braces.
    EXPECT_EQ(field(uuid, "name"), "vm1");
    // The braced form is the one that "list vms" prints, so a UUID copied from that list can be
    // handed back unchanged.
    EXPECT_EQ(field("{" + uuid + "}", "name"), "vm1");
    EXPECT_TRUE(vbm({"list", "vms"}).has("\"vm1\" {" + uuid + "}"));
    // The machine is registered but was never started, so it belongs to the full list and not to
    // the running one.
    EXPECT_FALSE(vbm({"list", "runningvms"}).has("vm1"));
    // A second machine of that name in the same folder is refused.
    Result again = vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"});
    EXPECT_TRUE(again.has("(0x80bb0004)")) << again.out;
}

// Unregistering without --delete leaves the .vbox file behind, and registervm must rebuild the
// machine from that file alone: its UUID, settings and attached disk are compared with what was
// there before.
TEST_F(VboxsimTest, RegistervmReadsBackTheDefinitionOfAnUnregisteredMachine) {
    make_vm("vm1", "idle\n");
    // The quotes inside the description test the round trip through the definition file. The
    // machine-readable output later prints them as they are, without escapes.
    ASSERT_EQ(vbm({"modifyvm", "vm1", "--memory", "768", "--cpus", "2", "--description", "a \"quoted\" text"}).status, 0);
    // Read before unregistering, because afterwards the name no longer leads to a machine.
    std::string uuid = field("vm1", "UUID");
    ASSERT_EQ(vbm({"unregistervm", "vm1"}).status, 0);
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("VBOX_E_OBJECT_NOT_FOUND"));
    ASSERT_TRUE(exists(dir + "/vm1/vm1.vbox"));
    Result r = vbm({"registervm", dir + "/vm1/vm1.vbox"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The same UUID shows that the identity came out of the file; a freshly made one would break
    // callers that kept the old.
    EXPECT_EQ(field("vm1", "UUID"), uuid);
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("description=\"a \"quoted\" text\"\n"));
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("memory=768\n"));
    // The disk counts as in use again under the old UUID, so the attachment was restored together
    // with the settings.
    EXPECT_TRUE(vbm({"showhdinfo", dir + "/vm1.vdi"}).has("In use by VMs:  vm1 (UUID: " + uuid + ")"));
    // Registering it twice is refused.
    EXPECT_TRUE(vbm({"registervm", dir + "/vm1/vm1.vbox"}).has("VBOX_E_OBJECT_IN_USE"));
    // A definition file that does not exist gives a file error, distinct from the in-use error for
    // a machine already registered.
    EXPECT_TRUE(vbm({"registervm", dir + "/none/none.vbox"}).has("VBOX_E_FILE_ERROR"));
}

// The option sets are applied one after another to the same machine, so each must be accepted on
// top of the settings left by those before it. The bad values come last, when the forwarding rules
// they clash with exist.
TEST_F(VboxsimTest, ModifyvmAcceptsEveryOptionTheWrapperIssuesAndRejectsBadValues) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    const std::vector<std::vector<std::string>> good = {
        {"--description", "d"}, {"--memory", "512"}, {"--cpus", "2"}, {"--acpi", "on", "--ioapic", "on"},
        {"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
        {"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"--nic1", "bridged", "--cableconnected1", "off"}, {"--bridgeadapter1", "eth0"},
        {"--cableconnected1", "on"}, {"--usb", "off"}, {"--uart1", "off", "--uart2", "off"},
        {"--lpt1", "off", "--lpt2", "off"}, {"--audio", "none"}, {"--clipboard", "disabled"},
        {"--draganddrop", "disabled"}, {"--hwvirtex", "off"}, {"--natpf1", ",tcp,127.0.0.1,8080,,80"},
        {"--natpf1", ",tcp,,8081,,81"}, {"--nicspeed1", "500"},
        {"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default", "--vrdeauthtype", "null",
         "--vrdeport", "5000", "--vrdeaddress", "127.0.0.1"},
    };
    for (const auto& opts : good) {
        // Each set becomes one modifyvm call with the options after the machine name. Success
        // means status 0 and no output at all.
        std::vector<std::string> args = {"modifyvm", "vm1"};
        args.insert(args.end(), opts.begin(), opts.end());
        Result r = vbm(args);
        EXPECT_EQ(r.status, 0) << opts[0] << ": " << r.out;
        EXPECT_EQ(r.out, "") << opts[0];
    }
    Result info = vbm({"showvminfo", "vm1", "--machinereadable"});
    // Rules are numbered from 0 in the order given: the rule for host port 8080 came first and
    // keeps its place after the one for 8081 is added.
    EXPECT_TRUE(info.has("Forwarding(0)=\",tcp,127.0.0.1,8080,,80\""));
    EXPECT_TRUE(info.has("vrdeaddress=\"127.0.0.1\""));
    EXPECT_TRUE(vbm({"modifyvm", "vm1", "--memory", "lots"}).has("(0x80070057)"));
    // This rule differs from the first one only in its guest port, 90 instead of 80. The same host
    // address and port cannot forward to two places, so it is refused.
    EXPECT_TRUE(vbm({"modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1,8080,,90"}).has("(0x80070057)"));
    // An unknown option is a usage error with exit status 2, while the bad values above are told
    // apart by an error code in the text.
    EXPECT_EQ(vbm({"modifyvm", "vm1", "--frobnicate", "on"}).status, 2);
}

// showvminfo --machinereadable prints a bandwidth group as VBoxManage does: unquoted, the
// type capitalised, the limit in bytes per second read with VBoxManage's units.
TEST_F(VboxsimTest, BandwidthLimitIsShownInBytesPerSecond) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    ASSERT_EQ(vbm({"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1024G"}).status, 0);
    // 1024G is 1024 times 1024 to the third power, or 1099511627776 bytes. The newline in front of
    // the expected text makes sure the group starts its own line.
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("\nBandwidthGroup0=vm1_net,Network,1099511627776\n"));
    // Capital units count bytes in steps of 1024, and no unit means M: 100 gives 100 * 1048576 =
    // 104857600, and 500K gives 500 * 1024 = 512000. Small units count bits in steps of 1000, so
    // 20m is 20000000 / 8 = 2500000 bytes.
    const struct {
        const char* limit;
        const char* bytes;
    } cases[] = {{"100", "104857600"}, {"500K", "512000"}, {"3M", "3145728"},
                 {"20m", "2500000"},   {"1k", "125"},      {"2g", "250000000"}};
    for (const auto& c : cases) {
        ASSERT_EQ(vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", c.limit}).status, 0) << c.limit;
        EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has(std::string("\nBandwidthGroup0=vm1_net,Network,") + c.bytes + "\n"))
            << c.limit;
    }
    // An unknown unit, a unit without a number, a negative number and a limit too large for 64
    // bits are all refused as usage errors. The last is about 10 to the 14th times 2 to the 30th,
    // near 10 to the 23rd.
    for (const char* bad : {"5x", "K", "-3", "99999999999999G"}) {
        EXPECT_EQ(vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", bad}).status, 2) << bad;
    }
}

// Controllers, media, bandwidth groups and shared folders are each added, and then asked for in
// ways that must fail: a name used twice, a name unknown, a file missing, a path not absolute.
TEST_F(VboxsimTest, StorageAndBandwidthCommandsChangeTheMachine) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    std::string floppy = dir + "/floppy.img";
    spit(floppy, std::string(28672, '\0'));
    EXPECT_EQ(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
    // No --type is given here, unlike for the hard disk below: a floppy attachment must be
    // accepted without it.
    Result r = vbm({"storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                    "--medium", floppy});
    EXPECT_EQ(r.status, 0) << r.out;
    // A controller name can be used once per machine; the second one is refused and the attached
    // floppy stays, as the showvminfo check further down confirms.
    EXPECT_TRUE(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}).has("VBOX_E_OBJECT_IN_USE"));
    EXPECT_TRUE(vbm({"storageattach", "vm1", "--storagectl", "Nope", "--port", "0", "--device", "0", "--type", "hdd",
                     "--medium", floppy}).has("VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "scsi", "--controller", "LSILogic",
                     "--hostiocache", "off"}).status == 0);
    EXPECT_TRUE(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                     "--type", "hdd", "--medium", dir + "/missing.vdi"}).has("VBOX_E_FILE_ERROR"));
    // The key is built from the controller's name, the port and the device, and the value is the
    // medium's path.
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("\"Floppy Controller-0-0\"=\"" + floppy + "\""));
    EXPECT_EQ(vbm({"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1024G"}).status, 0);
    EXPECT_EQ(vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "500K"}).status, 0);
    // This list gives the limit back as it was written, 500K, whereas showvminfo would show the
    // same limit converted to bytes, 512000.
    EXPECT_TRUE(vbm({"bandwidthctl", "vm1", "list"}).has("Name: 'vm1_net', Type: network, Limit: 500K"));
    EXPECT_EQ(vbm({"bandwidthctl", "vm1", "remove", "vm1_net"}).status, 0);
    EXPECT_TRUE(vbm({"bandwidthctl", "vm1", "remove", "vm1_net"}).has("VBOX_E_OBJECT_NOT_FOUND"));
    // Removing the controller detaches its medium, which stays registered and can be closed.
    EXPECT_TRUE(vbm({"closemedium", "floppy", floppy}).has("VBOX_E_OBJECT_IN_USE"));
    EXPECT_EQ(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--remove"}).status, 0);
    // With --delete the file goes together with the registration. This works only now, because the
    // controller that held the floppy has been removed.
    EXPECT_EQ(vbm({"closemedium", "floppy", floppy, "--delete"}).status, 0);
    EXPECT_FALSE(exists(floppy));
    EXPECT_TRUE(vbm({"sharedfolder", "add", "vm1", "--name", "s", "--hostpath", "relative"}).has("(0x80070057)"));
}

// What holds no disk format is refused as VirtualBox refuses it, for disks and DVDs alike:
// nothing is registered or attached.
TEST_F(VboxsimTest, StorageattachRefusesWhatIsNoDiskImage) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
                   "IntelAHCI", "--portcount", "3"}).status, 0);
    const std::string empty = dir + "/empty.vdi", link = dir + "/link.vdi", folder = dir + "/folder.vdi";
    spit(empty, "");
    spit(link, "<soft_link>../../projects/example/vm_image.vdi</soft_link>\n");
    // A directory with a disk's file name: the ending alone must not be enough to pass for an
    // image.
    mkdir(folder.c_str(), 0755);
    for (const std::string& medium : {empty, link, folder}) {
        for (const char* type : {"hdd", "dvddrive"}) {
            SCOPED_TRACE(medium + " as " + type);
            // All six attempts aim at port 0, device 0, which the valid disk at the end takes as
            // well, so a refused medium that still occupied the place would be noticed.
            Result r = vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0",
                            "--device", "0", "--type", type, "--medium", medium});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.has("VBoxManage: error: Could not get the storage format of the medium '" + medium +
                              "' (VERR_NOT_SUPPORTED)\n"))
                << r.out;
            EXPECT_TRUE(r.has("(0x80bb0005)")) << r.out;
        }
    }
    EXPECT_EQ(vbm({"list", "hdds"}).out, "");
    // An attached medium would appear as a quoted path, so the ending .vdi followed by a quote
    // finds any of the three without naming them.
    EXPECT_FALSE(vbm({"showvminfo", "vm1", "--machinereadable"}).has(".vdi\""));
    // A guest script is a disk here.
    spit(dir + "/disk.vdi", "idle\n");
    EXPECT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                   "--type", "hdd", "--medium", dir + "/disk.vdi"}).status, 0);
}

TEST_F(VboxsimTest, ShowhdinfoNamesTheUsersOpensUnknownFilesAndRefusesMissingOnes) {
    std::string disk = make_vm("vm1", "idle\n");
    std::string uuid = field("vm1", "UUID");
    Result r = vbm({"showhdinfo", disk});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("In use by VMs:  vm1 (UUID: " + uuid + ")\n")) << r.out;
    // The first "(UUID: " of the answer is the machine's: the disk's own line has none.
    EXPECT_EQ(r.out.substr(r.out.find("(UUID: ") + 7, 36), uuid);
    // A disk file VirtualBox does not know is opened by the question, and so registered; no
    // machine uses it.
    std::string other = dir + "/other.vdi";
    spit(other, "x");
    // Checked before the question, so that the entry found afterwards can only come from
    // showhdinfo itself.
    EXPECT_FALSE(vbm({"list", "hdds"}).has(other));
    Result opened = vbm({"showhdinfo", other});
    EXPECT_EQ(opened.status, 0) << opened.out;
    EXPECT_TRUE(opened.has("Location:       " + other + "\n"));
    EXPECT_FALSE(opened.has("In use by VMs:"));
    // Callers that look for the machine's UUID by this text must find nothing when no machine uses
    // the disk.
    EXPECT_FALSE(opened.has("(UUID: "));
    EXPECT_TRUE(vbm({"list", "hdds"}).has(other));
    EXPECT_EQ(vbm({"closemedium", "disk", other}).status, 0);
    EXPECT_FALSE(vbm({"list", "hdds"}).has(other));
    EXPECT_TRUE(vbm({"showhdinfo", dir + "/missing.vdi"}).has("VBOX_E_FILE_ERROR"));
    // The file is removed while its medium is still registered and attached. The question must
    // then fail, so the answer depends on the file and not on the registry alone.
    unlink(disk.c_str());
    EXPECT_TRUE(vbm({"showhdinfo", disk}).has("VBOX_E_FILE_ERROR"));
}

TEST_F(VboxsimTest, MachineGoesThroughItsWholeLife) {
    std::string disk = make_vm("vm1", "heartbeat hb 0.2\nidle\n");
    Result start = vbm({"startvm", "vm1", "--type", "headless"});
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_TRUE(start.has("VM \"vm1\" has been successfully started."));
    // startvm can return before the machine is fully up, so the running state is waited for. The
    // process checks below need it, which is why this is an ASSERT.
    ASSERT_TRUE(wait_state("vm1", "running"));
    EXPECT_TRUE(vbm({"list", "runningvms"}).has("\"vm1\""));
    // Kept to show later that savestate ends this very process and that the next start brings a
    // different one.
    long pid = vm_pid("vm1");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(exists(dir + "/vm1/Logs/VBoxStartup.log"));
    EXPECT_TRUE(exists(home + "/VBoxSVC.log"));
    // A running machine cannot be started again or reconfigured.
    EXPECT_TRUE(vbm({"startvm", "vm1"}).has("(0x80bb0007)"));
    EXPECT_TRUE(vbm({"modifyvm", "vm1", "--memory", "64"}).has("(0x80bb0007)"));
    EXPECT_TRUE(vbm({"unregistervm", "vm1", "--delete"}).has("(0x80bb0007)"));

    ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
    EXPECT_EQ(state("vm1"), "paused");
    // In /proc/pid/stat the state letter follows the command name in parentheses, and T stands for
    // stopped. A pause that only changed the recorded state would leave another letter there.
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_NE(stat.find(") T "), std::string::npos) << stat;   // really stopped
    ASSERT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
    EXPECT_EQ(state("vm1"), "running");

    Result take = vbm({"snapshot", "vm1", "take", "nuvix_10"});
    ASSERT_EQ(take.status, 0) << take.out;
    ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
    EXPECT_EQ(state("vm1"), "saved");
    // Checked without waiting: when savestate returns, the process must already be gone.
    EXPECT_FALSE(process_alive(pid));
    // A saved machine has no process, yet its hardware must stay as it was saved, so the
    // controller cannot be removed.
    EXPECT_TRUE(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}).has("VBOX_E_INVALID_VM_STATE"));

    ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
    // A start from the saved state passes through "restoring". It is read straight after startvm
    // returns, so the state has to last at least until the next command.
    EXPECT_EQ(state("vm1"), "restoring");
    ASSERT_TRUE(wait_state("vm1", "running"));
    EXPECT_NE(vm_pid("vm1"), pid);
    // The second start keeps the log of the first run under the ending .1 instead of overwriting
    // it.
    EXPECT_TRUE(exists(dir + "/vm1/Logs/VBox.log.1"));
    ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
    EXPECT_TRUE(vbm({"controlvm", "vm1", "poweroff"}).has("Machine 'vm1' is not currently running"));

    // The wrapper's teardown: snapshots, controller, machine, medium.
    Result list = vbm({"snapshot", "vm1", "list"});
    std::smatch m;
    // The snapshot is deleted by the UUID taken from the list, the only identifier this teardown
    // reads.
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex("\\(UUID: ([0-9a-f-]+)\\)")));
    EXPECT_EQ(vbm({"snapshot", "vm1", "delete", m[1].str()}).status, 0);
    // Taking the controller away before unregistering detaches the disk. Otherwise unregistervm
    // with --delete would delete the disk file too, as the next test shows.
    EXPECT_EQ(vbm({"storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"}).status, 0);
    EXPECT_EQ(vbm({"unregistervm", "vm1", "--delete"}).status, 0);
    EXPECT_FALSE(exists(dir + "/vm1/vm1.vbox"));
    EXPECT_FALSE(exists(dir + "/vm1/Logs"));
    EXPECT_FALSE(exists(dir + "/vm1"));
    EXPECT_TRUE(exists(disk));   // detached before: not deleted with the machine
    EXPECT_EQ(vbm({"closemedium", "disk", disk, "--delete"}).status, 0);
    EXPECT_FALSE(exists(disk));
    EXPECT_TRUE(vbm({"showhdinfo", disk}).has("VBOX_E_FILE_ERROR"));
}

// The counterpart of the teardown above: the controller is left in place, so the disk file is
// deleted with the machine although it lies beside the machine's folder and not in it.
TEST_F(VboxsimTest, UnregisterWithDeleteRemovesDisksStillAttached) {
    std::string disk = make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"unregistervm", "vm1", "--delete"}).status, 0);
    EXPECT_FALSE(exists(disk));
    EXPECT_FALSE(exists(dir + "/vm1"));
    EXPECT_TRUE(vbm({"showhdinfo", disk}).has("VBOX_E_FILE_ERROR"));
}

TEST_F(VboxsimTest, SnapshotListIndentsByDepthAndMarksTheCurrentOne) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    Result none = vbm({"snapshot", "vm1", "list"});
    EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
    EXPECT_TRUE(vbm({"snapshot", "vm1", "restorecurrent"}).has("does not have any snapshots"));
    std::vector<std::string> uuids;
    // Each snapshot becomes the child of the one before, giving the chain a, b, c. The list
    // indents by three blanks per level, starting at three, so c stands at nine, and the star
    // marks it as current.
    for (const char* name : {"a", "b", "c"}) {
        Result r = vbm({"snapshot", "vm1", "take", name});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("UUID: ([0-9a-f-]+)"))) << r.out;
        uuids.push_back(m[1]);
    }
    EXPECT_EQ(vbm({"snapshot", "vm1", "list"}).out,
              "   Name: a (UUID: " + uuids[0] + ")\n      Name: b (UUID: " + uuids[1] + ")\n         Name: c (UUID: " +
                  uuids[2] + ") *\n");
    // Deleting the middle snapshot keeps its child: c moves up under a, its indent falls from nine
    // blanks to six, and it stays current.
    ASSERT_EQ(vbm({"snapshot", "vm1", "delete", uuids[1]}).status, 0);
    EXPECT_EQ(vbm({"snapshot", "vm1", "list"}).out,
              "   Name: a (UUID: " + uuids[0] + ")\n      Name: c (UUID: " + uuids[2] + ") *\n");
    // Deleting the current snapshot makes its parent the current one, so the machine points to a
    // again.
    ASSERT_EQ(vbm({"snapshot", "vm1", "delete", uuids[2]}).status, 0);
    EXPECT_EQ(field("vm1", "CurrentSnapshotUUID"), uuids[0]);
    EXPECT_TRUE(vbm({"snapshot", "vm1", "delete", "nope"}).has("VBOX_E_OBJECT_NOT_FOUND"));
}

// Every worker process changes the shared registry through its own series of commands. If two of
// them overwrote each other's update, a machine or one of its settings would be lost, and the
// checks at the end look for just that.
TEST_F(VboxsimTest, SixteenConcurrentProcessesLeaveAConsistentRegistry) {
    constexpr int kWorkers = 16, kMachines = 3;
    std::vector<pid_t> workers;
    for (int w = 0; w < kWorkers; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Counts the failed commands and becomes the exit status. It can reach 13 at most,
            // four for each of three machines plus one, so it never wraps round to 0 in the eight
            // bits a parent sees.
            int bad = 0;
            for (int i = 0; i < kMachines; i++) {
                std::string name = "vm_" + std::to_string(w) + "_" + std::to_string(i);
                bad += vbm({"createvm", "--name", name, "--basefolder", dir, "--register"}).status != 0;
                // The memory size differs by worker, 105 for worker 5, so a value written into
                // another worker's machine would show up.
                bad += vbm({"modifyvm", name, "--memory", std::to_string(100 + w)}).status != 0;
                bad += vbm({"storagectl", name, "--name", "Hard Disk Controller", "--add", "sata"}).status != 0;
                bad += vbm({"sharedfolder", "add", name, "--name", "shared", "--hostpath", dir}).status != 0;
                // Each worker's first machine is deleted again, so entries leave the registry
                // while other processes are adding theirs.
                if (i == 0) bad += vbm({"unregistervm", name, "--delete"}).status != 0;
            }
            // The child leaves with _exit, so it neither returns into the test framework to run
            // further tests nor runs the exit handlers inherited from the parent.
            _exit(bad);
        }
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A worker ended by a signal fails here as well, since its status is not a normal exit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Result vms = vbm({"list", "vms"});
    int lines = 0;
    for (char c : vms.out) lines += c == '\n';
    // One line per machine: 16 workers with two machines left each make 32.
    EXPECT_EQ(lines, kWorkers * (kMachines - 1)) << vms.out;
    for (int w = 0; w < kWorkers; w++) {
        EXPECT_FALSE(vms.has("\"vm_" + std::to_string(w) + "_0\""));
        for (int i = 1; i < kMachines; i++) {
            std::string name = "vm_" + std::to_string(w) + "_" + std::to_string(i);
            Result info = vbm({"showvminfo", name, "--machinereadable"});
            // The three settings were written by separate commands, so each is checked on its own:
            // a lost update could drop one and leave the others.
            EXPECT_TRUE(info.has("memory=" + std::to_string(100 + w) + "\n")) << name;
            EXPECT_TRUE(info.has("storagecontrollername0=\"Hard Disk Controller\"")) << name;
            EXPECT_TRUE(info.has("SharedFolderNameMachineMapping1=\"shared\"")) << name;
        }
    }
}

TEST_F(VboxsimTest, MediaListsShowTheRegisteredMediaOfEachKind) {
    std::string disk = make_vm("vm1", "idle\n");
    std::string iso = dir + "/context.iso", floppy = dir + "/floppy.img";
    spit(iso, "idle\n");
    spit(floppy, std::string(28672, '\0'));
    // The DVD sits on the hard disk controller on purpose of the check below: the --type decides
    // which list a medium enters, not the controller's name.
    ASSERT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0",
                   "--type", "dvddrive", "--medium", iso}).status, 0);
    ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
    ASSERT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                   "--medium", floppy}).status, 0);

    Result hdds = vbm({"list", "hdds"});
    EXPECT_EQ(hdds.status, 0);
    EXPECT_TRUE(hdds.has("Location:       " + disk + "\n")) << hdds.out;
    EXPECT_FALSE(hdds.has(iso) || hdds.has(floppy)) << hdds.out;
    EXPECT_TRUE(vbm({"list", "dvds"}).has("Location:       " + iso + "\n"));
    EXPECT_FALSE(vbm({"list", "dvds"}).has(disk));
    EXPECT_TRUE(vbm({"list", "floppies"}).has("Location:       " + floppy + "\n"));

    // Closed media leave the lists; unregistering only detaches them.
    ASSERT_EQ(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--remove"}).status, 0);
    ASSERT_EQ(vbm({"closemedium", "floppy", floppy}).status, 0);
    EXPECT_EQ(vbm({"list", "floppies"}).out, "");
    ASSERT_EQ(vbm({"unregistervm", "vm1"}).status, 0);
    EXPECT_TRUE(vbm({"list", "hdds"}).has(disk));
}

// A test that deletes its scratch VirtualBox home leaves no VM process running on unseen:
// the process notices within a few seconds that its run file is gone and ends.
TEST_F(VboxsimTest, VmProcessWhoseHomeIsDeletedEnds) {
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    long pid = vm_pid("vm1");
    // Besides proving there is a process, this keeps the kill at the end from getting 0 or a
    // negative number, which would signal whole groups of processes.
    ASSERT_GT(pid, 0);
    std::filesystem::remove_all(home);
    bool ended = false;
    // Looks every 100 ms, at most 80 times, which makes the 8 seconds named in the message; it
    // stops as soon as the process is gone.
    for (int i = 0; i < 80 && !ended; i++) {
        usleep(100000);
        ended = !process_alive(pid);
    }
    EXPECT_TRUE(ended) << "VM process " << pid << " still runs 8 s after its home was deleted";
    // On failure the process is ended here, as its home is gone and no command could find it there
    // any more.
    if (!ended) kill(static_cast<pid_t>(pid), SIGKILL);
}

// A snapshot of a running machine takes a while (here the rule's delay): meanwhile the
// machine is "onlinesnapshotting" for everyone who asks, and running again afterwards.
TEST_F(VboxsimTest, RunningMachineIsOnlineSnapshottingWhileItsSnapshotIsTaken) {
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    // Written only once the machine is running, so the rule is in place for the snapshot alone.
    write_faults("snapshot:take delay=3\n");
    Result taken;
    // The snapshot blocks its caller during the delay, so it runs in a thread while this one
    // watches the state. The result is read only after join, which orders the thread's write
    // before the read.
    std::thread take([&] { taken = vbm({"snapshot", "vm1", "take", "nuvix_10"}); });
    // The limit of 2.5 stays below the rule's delay of 3, so the state has to be seen while the
    // snapshot is under way. An ASSERT would return with the thread unjoined, and destroying it
    // then ends the whole program.
    EXPECT_TRUE(wait_state("vm1", "onlinesnapshotting", 2.5));
    take.join();
    EXPECT_EQ(taken.status, 0) << taken.out;
    EXPECT_EQ(state("vm1"), "running");
    EXPECT_TRUE(vbm({"snapshot", "vm1", "list"}).has("Name: nuvix_10 (UUID: "));
    // A paused machine goes back to paused.
    ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
    // Drops the rule, so the second snapshot is taken without the delay.
    write_faults("");
    EXPECT_EQ(vbm({"snapshot", "vm1", "take", "nuvix_20"}).status, 0);
    EXPECT_EQ(state("vm1"), "paused");
}

// A snapshot command that dies while the machine is onlinesnapshotting (its caller killed
// it) gives the machine its state back at the next command.
TEST_F(VboxsimTest, SnapshotCommandThatDiesMidwayLeavesTheMachineAsItWas) {
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    // The long delay leaves ample time to see the state and kill the command before it could
    // finish by itself.
    write_faults("snapshot:take delay=30\n");
    pid_t taker = fork();
    if (taker == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // The command replaces the forked child, so the pid held by the parent is the command's
        // own and SIGKILL hits it directly, with no shell or helper between.
        execl(VBOXSIM_BIN, "VBoxManage", "-q", "snapshot", "vm1", "take", "nuvix_10", nullptr);
        // Reached only if execl fails; the child must not go on into the parent's checks.
        _exit(127);
    }
    // A failed fork gives -1, and kill with -1 would signal every process this user may signal.
    ASSERT_GT(taker, 0);
    EXPECT_TRUE(wait_state("vm1", "onlinesnapshotting"));
    kill(taker, SIGKILL);
    // Waits until the killed command is really gone, so the next question meets a machine whose
    // snapshot has no process behind it.
    waitpid(taker, nullptr, 0);
    EXPECT_EQ(state("vm1"), "running");
    // The interrupted snapshot must leave no entry, so the list reads as if the command had never
    // been given.
    EXPECT_TRUE(vbm({"snapshot", "vm1", "list"}).has("does not have any snapshots"));
}
