// Machine creation against the VirtualBox stand-in: the exact commands each kind of job
// gives, what the stand-in then holds, and the failures that end creation.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "floppyio.h"
#include "vboxsim_world.h"

namespace {

using Lines = std::vector<std::string>;

// Takes the left list by value, so chaining several parts appends to a copy and the shared
// constants below stay unchanged. The order of the operands is the order in which the commands are
// expected.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands every machine starts with, up to the network mode.
Lines head(const std::string& os, const std::string& cpus = "2") {
    return {
        "createvm --name \"" + TASK_VM + "\" --basefolder \"{slot}\" --ostype \"" + os +
            "\" --register",
        "modifyvm \"" + TASK_VM + "\" --description \"Test task\"",
        "modifyvm \"" + TASK_VM + "\" --memory 512",
        "modifyvm \"" + TASK_VM + "\" --cpus " + cpus,
        "modifyvm \"" + TASK_VM + "\" --acpi on --ioapic on",
        "modifyvm \"" + TASK_VM + "\" --boot1 disk --boot2 dvd --boot3 none --boot4 none",
    };
}
// This command already leaves the cable unplugged. A separate cable command follows it in the
// expected lists, so a NAT machine without network access gets "--cableconnected1 off" twice.
const Lines NAT = {"modifyvm \"" + TASK_VM +
                   "\" --nic1 nat --natdnsproxy1 on --cableconnected1 off"};
const Lines CABLE_OFF = {"modifyvm \"" + TASK_VM + "\" --cableconnected1 off"};
const Lines CABLE_ON = {"modifyvm \"" + TASK_VM + "\" --cableconnected1 on"};
// In the expected lists these come after the cable command and before any acceleration or storage
// command. A 64-bit guest that is refused for lack of acceleration therefore ends with this list.
const Lines DEVICES_OFF = {
    "modifyvm \"" + TASK_VM + "\" --usb off",
    "modifyvm \"" + TASK_VM + "\" --uart1 off --uart2 off",
    "modifyvm \"" + TASK_VM + "\" --lpt1 off --lpt2 off",
    "modifyvm \"" + TASK_VM + "\" --audio none",
    "modifyvm \"" + TASK_VM + "\" --clipboard disabled",
    "modifyvm \"" + TASK_VM + "\" --draganddrop disabled",
};
// Expected only when acceleration is turned off. When it is kept, no --hwvirtex command is given
// at all, so a stray "--hwvirtex on" would fail the comparison too.
const Lines NO_ACCELERATION = {"modifyvm \"" + TASK_VM + "\" --hwvirtex off"};
// The extra text is put straight after the closing quote of the model, so it must bring its own
// leading space, as in " --hostiocache off --portcount 3".
Lines controller(const std::string& bus, const std::string& model, const std::string& extra = "") {
    return {"storagectl \"" + TASK_VM + "\" --name \"Hard Disk Controller\" --add \"" + bus +
            "\" --controller \"" + model + "\"" + extra};
}
const Lines IDE = controller("ide", "PIIX4");
// The ordinary layout: the disk image at port 0 and the guest additions at port 1. The ISO layout
// below moves the additions to port 2, because its cache disk takes port 1.
const Lines DISK_AND_ADDITIONS = {
    "storageattach \"" + TASK_VM +
        "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
        "--type hdd --setuuid \"\" --medium \"{slot}/vm_image.vdi\"",
    "storageattach \"" + TASK_VM +
        "\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
        "--type dvddrive --medium \"{ga}\"",
};
const Lines ISO = {"storageattach \"" + TASK_VM +
                   "\" --storagectl \"Hard Disk Controller\" --port 0 "
                   "--device 0 --type dvddrive --medium \"{slot}/vm_isocontext.iso\""};
// Port 2 stays the place of the additions even when the job has no cache disk and port 1 is empty.
// In the expected order this command comes before the one for the cache disk, although its port
// number is higher.
const Lines ISO_ADDITIONS = {"storageattach \"" + TASK_VM +
                             "\" --storagectl \"Hard Disk Controller\" "
                             "--port 2 --device 0 --type dvddrive --medium \"{ga}\""};
const Lines CACHE = {"storageattach \"" + TASK_VM +
                     "\" --storagectl \"Hard Disk Controller\" --port 1 "
                     "--device 0 --type hdd --setuuid \"\" --medium \"{slot}/vm_cache.vdi\""};
// The group takes its name from the machine, with "_net" added. It is expected after the storage
// commands and before any port forwards.
const Lines BANDWIDTH = {"bandwidthctl \"" + TASK_VM + "\" add \"" + TASK_VM +
                         "_net\" --type network --limit 1024G"};
Lines forward(const std::string& rule) {
    return {"modifyvm \"" + TASK_VM + "\" --natpf1 \"" + rule + "\""};
}

// Constants in one source file are initialised from top to bottom, so this must stay below the
// lists it joins. Placed above them, it would read vectors that are not yet constructed.
const Lines DEFAULT_MACHINE =
    head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + IDE + DISK_AND_ADDITIONS + BANDWIDTH;

// The cases use designated initialisers, which must follow the order of declaration here, and a
// field that a case leaves out takes the default given below. Moving a field can therefore break
// cases that name it.
struct CreateCase {
    const char* name;
    std::string job;  // the elements of vbox_job.xml
    // For a case that fails, the list ends with the last command attempted, so it also proves that
    // creation stopped there.
    Lines commands;   // after "VBoxManage -q ", placeholders filled in below
    int result = 0;
    // One rule to a line, each ended by a newline; an empty text leaves vboxsim to its normal
    // answers.
    std::string faults = "";         // the stand-in's fault rules
    // With nullptr the loop falls back to a feature list that contains vmx, so an ordinary case
    // runs with hardware acceleration.
    const char* features = nullptr;  // the host's processor features, when not the default
    // Major, minor and release. The default lies well above the boundary that the cases for 7.2.16
    // and 7.2.17 pin down, so the other cases do not meet the legacy fallback.
    int client[3] = {7, 24, 2};      // the client's version
    // Stands for an earlier failure of acceleration on this host. It turns acceleration off even
    // where the processor features and the client version would allow it.
    bool vm_extensions_disabled = false;
    const char* cpus = "2";
};

// The fraction is deliberate: the commands expect 512, so the size is cut to whole megabytes;
// rounding would give 513.
const std::string BASE_JOB = "<os_name>Linux26</os_name><memory_size_mb>512.9</memory_size_mb>";
// Differs from the basic job in the guest type. Without usable acceleration this guest is refused,
// whereas the 32-bit one goes on with acceleration switched off.
const std::string JOB_64 = "<os_name>Linux26_64</os_name><memory_size_mb>512</memory_size_mb>";
const std::string NETWORK = "<enable_network/>";

// Built when called, by which time the constants it joins are initialised. With ISO
// contextualisation, the default PIIX4 controller gives way to a SATA one with three ports, 0 to
// 2, for the context ISO, the cache disk and the additions. A job that names ICH6 keeps its own
// controller, and when the additions file does not exist the command for port 2 is left out.
std::vector<CreateCase> create_cases() {
    // The version cases pin down which options are used: 4.2.0 gets no bandwidth command, 4.3.0
    // gets one and spells the SATA option --sataportcount, and 5.2.8 spells it --portcount. The
    // feature cases show that either vmx or svm is enough, but that a "hypervisor" entry cancels
    // vmx. The client cases show one CPU losing acceleration on 7.2.16 and keeping it on 7.2.17.
    return {
        {.name = "defaults", .job = BASE_JOB, .commands = DEFAULT_MACHINE},
        {.name = "ISO contextualisation with a cache disk",
         .job = BASE_JOB + "<enable_isocontextualization/><enable_cache_disk/>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF +
                     controller("sata", "IntelAHCI", " --hostiocache off --portcount 3") + ISO +
                     ISO_ADDITIONS + CACHE + BANDWIDTH},
        {.name = "ISO contextualisation without a cache disk",
         .job = BASE_JOB + "<enable_isocontextualization/>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF +
                     controller("sata", "IntelAHCI", " --hostiocache off --portcount 3") + ISO +
                     ISO_ADDITIONS + BANDWIDTH},
        // The job's own controller is kept; without guest additions nothing is at port 2.
        {.name = "ISO contextualisation on a non-PIIX4 controller, no guest additions",
         .job = BASE_JOB + "<enable_isocontextualization/><vm_disk_controller_type>ide"
                           "</vm_disk_controller_type><vm_disk_controller_model>ICH6"
                           "</vm_disk_controller_model>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + controller("ide", "ICH6") +
                     ISO + BANDWIDTH,
         .faults = "list:systemproperties guest-additions=/nonexistent/VBoxGuestAdditions.iso\n"},
        {.name = "scsi on 4.3.0",
         .job = BASE_JOB + "<vm_disk_controller_type>scsi</vm_disk_controller_type>"
                           "<vm_disk_controller_model>LsiLogic</vm_disk_controller_model>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF +
                     controller("scsi", "LsiLogic", " --hostiocache off") + DISK_AND_ADDITIONS +
                     BANDWIDTH,
         .faults = "--version answer=\"4.3.0r93012\"\n"},
        {.name = "sata on 4.3.0",
         .job = BASE_JOB + "<vm_disk_controller_type>sata</vm_disk_controller_type>"
                           "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF +
                     controller("sata", "IntelAHCI", " --hostiocache off --sataportcount 3") +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .faults = "--version answer=\"4.3.0r93012\"\n"},
        {.name = "SATA on 5.2.8",
         .job = BASE_JOB + "<vm_disk_controller_type>SATA</vm_disk_controller_type>"
                           "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>",
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF +
                     controller("SATA", "IntelAHCI", " --hostiocache off --portcount 3") +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .faults = "--version answer=\"5.2.8r121009\"\n"},
        {.name = "4.2.0 has no bandwidth groups",
         .job = BASE_JOB,
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + IDE + DISK_AND_ADDITIONS,
         .faults = "--version answer=\"4.2.0r90405\"\n"},
        {.name = "bridged",
         .job = BASE_JOB + NETWORK + "<network_bridged_mode/>",
         .commands =
             head("Linux26") +
             Lines{"modifyvm \"" + TASK_VM + "\" --nic1 bridged --cableconnected1 off",
                   "list bridgedifs", "modifyvm \"" + TASK_VM + "\" --bridgeadapter1 \"en7\""} +
             CABLE_ON + DEVICES_OFF + IDE + DISK_AND_ADDITIONS + BANDWIDTH,
         .faults =
             "list:bridgedifs answer=\"Name:            en7\\nGUID:            00000000\\n\"\n"},
        {.name = "64-bit guest with vmx",
         .job = JOB_64,
         .commands = head("Linux26_64") + NAT + CABLE_OFF + DEVICES_OFF + IDE + DISK_AND_ADDITIONS +
                     BANDWIDTH},
        {.name = "64-bit guest with svm",
         .job = JOB_64,
         .commands = head("Linux26_64") + NAT + CABLE_OFF + DEVICES_OFF + IDE + DISK_AND_ADDITIONS +
                     BANDWIDTH,
         .features = "fpu sse2 svm"},
        {.name = "64-bit guest without vmx or svm",
         .job = JOB_64,
         .commands = head("Linux26_64") + NAT + CABLE_OFF + DEVICES_OFF,
         .result = ERR_INVALID_PARAM,
         .features = "fpu sse2 lm"},
        {.name = "32-bit guest without vmx or svm",
         .job = BASE_JOB,
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + NO_ACCELERATION + IDE +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .features = "fpu sse2"},
        {.name = "under a hypervisor",
         .job = BASE_JOB,
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + NO_ACCELERATION + IDE +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .features = "fpu vmx hypervisor"},
        {.name = "64-bit guest under a hypervisor",
         .job = JOB_64,
         .commands = head("Linux26_64") + NAT + CABLE_OFF + DEVICES_OFF,
         .result = ERR_INVALID_PARAM,
         .features = "fpu vmx hypervisor"},
        {.name = "client 7.2.16 with one CPU",
         .job = BASE_JOB,
         .commands = head("Linux26", "1") + NAT + CABLE_OFF + DEVICES_OFF + NO_ACCELERATION + IDE +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .client = {7, 2, 16},
         .cpus = "1"},
        {.name = "client 7.2.17 with one CPU",
         .job = BASE_JOB,
         .commands = head("Linux26", "1") + NAT + CABLE_OFF + DEVICES_OFF + IDE +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .client = {7, 2, 17},
         .cpus = "1"},
        {.name = "client 7.2.17 after acceleration failed",
         .job = BASE_JOB,
         .commands = head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + NO_ACCELERATION + IDE +
                     DISK_AND_ADDITIONS + BANDWIDTH,
         .client = {7, 2, 17},
         .vm_extensions_disabled = true},
        {.name = "remote desktop with the extension pack",
         .job = BASE_JOB + "<enable_remotedesktop/>",
         .commands = DEFAULT_MACHINE +
                     Lines{"list extpacks",
                           "modifyvm \"" + TASK_VM +
                               "\" --vrde on --vrdeextpack default "
                               "--vrdeauthlibrary default --vrdeauthtype null --vrdeport {rd} "
                               "--vrdeaddress 127.0.0.1"},
         .faults = "list:extpacks extpack=present\n"},
        {.name = "remote desktop without the extension pack",
         .job = BASE_JOB + "<enable_remotedesktop/>",
         .commands = DEFAULT_MACHINE + Lines{"list extpacks"}},
        {.name = "floppy",
         .job = BASE_JOB + "<enable_floppyio/>",
         .commands =
             head("Linux26") + NAT + CABLE_OFF + DEVICES_OFF + IDE +
             Lines{"storagectl \"" + TASK_VM + "\" --name \"Floppy Controller\" --add floppy"} +
             DISK_AND_ADDITIONS +
             Lines{"storageattach \"" + TASK_VM +
                   "\" --storagectl \"Floppy Controller\" "
                   "--port 0 --device 0 --medium \"{slot}/floppy.img\""} +
             BANDWIDTH},
        {.name = "shared and scratch folders",
         .job = BASE_JOB + "<enable_shared_directory/><enable_scratch_directory/>",
         .commands =
             DEFAULT_MACHINE + Lines{"sharedfolder add \"" + TASK_VM +
                                         "\" --name \"shared\" --hostpath \"{slot}/shared\"",
                                     "sharedfolder add \"" + TASK_VM +
                                         "\" --name \"scratch\" --hostpath \"{scratch}\""}},
        // The forwards wait for a network; the cable stays unplugged.
        {.name = "network off with port forwards listed",
         .job = BASE_JOB + "<pf_guest_port>80</pf_guest_port><port_forward><host_port>2222"
                           "</host_port><guest_port>22</guest_port></port_forward>",
         .commands = DEFAULT_MACHINE},
        {.name = "network on, web port 80 and a remote job rule",
         .job = BASE_JOB + NETWORK +
                "<pf_guest_port>80</pf_guest_port><port_forward><host_port>"
                "2222</host_port><guest_port>22</guest_port><is_remote/>"
                "</port_forward>",
         .commands = head("Linux26") + NAT + CABLE_ON + DEVICES_OFF + IDE + DISK_AND_ADDITIONS +
                     BANDWIDTH + forward(",tcp,,2222,,22") + forward(",tcp,127.0.0.1,{web},,80")},
        {.name = "network on, web port recorded",
         .job = BASE_JOB + NETWORK +
                "<pf_guest_port>80</pf_guest_port><pf_host_port>8080</pf_host_port>",
         .commands = head("Linux26") + NAT + CABLE_ON + DEVICES_OFF + IDE + DISK_AND_ADDITIONS +
                     BANDWIDTH + forward(",tcp,127.0.0.1,8080,,80")},
    };
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched text is not expanded again. The searched text must not be empty, since an empty
    // text is found at every position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

using CreateOnVboxsim = MachineOnVboxsim;

// Runs the whole table through one fixture, giving every case a fresh world before its job is
// loaded. The values in init are written anew each time, so one case's client version or disabled
// acceleration does not carry over into the next.
TEST_F(CreateOnVboxsim, EachJobGivesItsExactCommandSequence) {
    int n = 0;
    for (const auto& c : create_cases()) {
        SCOPED_TRACE(c.name);
        features(c.features ? c.features : "fpu pae sse sse2 lm vmx");
        init.major_version = c.client[0];
        init.minor_version = c.client[1];
        init.release = c.client[2];
        init.vm_extensions_disabled = c.vm_extensions_disabled;
        // The counter gives each case a world name of its own, case0, case1 and so on, which keeps
        // the command records of the cases apart.
        new_world("case" + std::to_string(n++), c.faults);
        job(c.job);
        vm->vm_cpu_count = c.cpus;

        EXPECT_EQ(vm->create_vm(), c.result);
        // Checked for the failing cases too: the machine keeps its name even when creation ends
        // early.
        EXPECT_EQ(vm->vm_name, TASK_VM);

        Lines expected;
        // The line is copied, because the placeholders are replaced in place and the case is
        // const.
        for (std::string line : c.commands) {
            replace_all(line, "{slot}", slot);
            replace_all(line, "{ga}", vm->virtualbox_guest_additions);
            replace_all(line, "{scratch}", vm->virtualbox_scratch_directory);
            // The ports can be filled in only now, because create_vm chooses them when the job
            // gives none. A case whose commands lack the placeholder is unaffected, and the case
            // with a recorded port spells out 8080 to prove that it is kept.
            replace_all(line, "{web}", std::to_string(vm->pf_host_port));
            replace_all(line, "{rd}", std::to_string(vm->rd_host_port));
            expected.push_back("VBoxManage -q " + line);
        }
        // Compares complete lists, so a missing, additional or reordered command fails. Queries
        // made during creation, such as "list extpacks" and "list bridgedifs", count as well.
        EXPECT_EQ(replay(), expected);
        // Every command the stand-in took, it accepted: nothing was retried.
        EXPECT_EQ(sleeps, std::vector<double>{});
    }
}

// Checks the outcome from the other side: it asks vboxsim what the machine now holds, instead of
// looking at the commands that were sent.
TEST_F(CreateOnVboxsim, CreatedMachineIsRegisteredWithItsMediaAttached) {
    job(BASE_JOB + "<enable_floppyio/><enable_shared_directory/>");
    ASSERT_EQ(vm->create_vm(), 0);

    const std::string info = vbm({"showvminfo", TASK_VM, "--machinereadable"});
    EXPECT_TRUE(has(info, "name=\"" + TASK_VM + "\"\n")) << info;
    // The configuration file lies in a folder named after the machine inside the slot, which
    // follows from the --basefolder given to createvm.
    EXPECT_TRUE(has(info, "CfgFile=\"" + slot + "/" + TASK_VM + "/" + TASK_VM + ".vbox\"")) << info;
    // The newline is part of the searched text, so a longer number that begins with 512 would not
    // pass.
    EXPECT_TRUE(has(info, "memory=512\n")) << info;
    EXPECT_TRUE(has(info, "description=\"Test task\"")) << info;
    // Attachments are keyed by controller name, port and device, so "-0-0" is the disk and "-1-0"
    // below is the drive with the guest additions.
    EXPECT_TRUE(has(info, "\"Hard Disk Controller-0-0\"=\"" + slot + "/vm_image.vdi\"")) << info;
    EXPECT_TRUE(
        has(info, "\"Hard Disk Controller-1-0\"=\"" + vm->virtualbox_guest_additions + "\""))
        << info;
    EXPECT_TRUE(has(info, "\"Floppy Controller-0-0\"=\"" + slot + "/floppy.img\"")) << info;
    EXPECT_TRUE(has(info, "cableconnected1=\"off\"")) << info;
    EXPECT_TRUE(has(info, "SharedFolderPathMachineMapping1=\"" + slot + "/shared\"")) << info;
    // The limit is reported in bytes: 1024G is 1024 x 1073741824 = 1099511627776.
    EXPECT_TRUE(has(info, "BandwidthGroup0=" + TASK_VM + "_net,Network,1099511627776\n")) << info;
    // Asks the disk rather than the machine, which shows that the attachment is recorded on both
    // sides.
    EXPECT_TRUE(has(vbm({"showhdinfo", slot + "/vm_image.vdi"}),
                    "In use by VMs:  " + TASK_VM + " (UUID: "));

    // The floppy channel is a fresh, empty image the controller keeps.
    ASSERT_NE(vm->floppy_channel, nullptr);
    EXPECT_TRUE(vm->floppy_channel->ready());
    struct stat st;
    // The relative name works only because the test runs with the slot as its working directory;
    // the same file appears above under its full slot path.
    ASSERT_EQ(stat("floppy.img", &st), 0);
    EXPECT_EQ(st.st_size, 28672);

    // Zero is the answer for a registered machine here, whereas the disk check on the next line
    // answers with true.
    EXPECT_EQ(vm->is_registered(), 0);
    EXPECT_TRUE(vm->is_disk_image_registered());
    const std::string& log = log_text();
    // The leading "): " is the end of the log prefix, so the text has to stand at the start of a
    // message and not somewhere inside one.
    EXPECT_TRUE(has(log, "): Create VM. (" + TASK_VM + ", slot#7)\n")) << log;
    EXPECT_TRUE(has(log, "): Setting Memory Size for VM. (512MB)\n")) << log;
    EXPECT_TRUE(has(log, "): Adding virtual disk drive to VM. (vm_image.vdi)\n")) << log;
    EXPECT_TRUE(has(log, "): Adding virtual floppy disk drive to VM.\n")) << log;
    EXPECT_FALSE(has(log, "Error in")) << log;
}

// The job names a guest port but no host port, so create_vm has to find one and store it in
// pf_host_port.
TEST_F(CreateOnVboxsim, WebPortIsAFreeLoopbackPortKeptInTheJob) {
    job(BASE_JOB + NETWORK + "<pf_guest_port>80</pf_guest_port>");
    ASSERT_EQ(vm->create_vm(), 0);
    // Must hold before the checks below, which build their expected texts from this port; with a
    // port of 0 they would prove nothing.
    ASSERT_NE(vm->pf_host_port, 0);
    // The job lists no forwards, so the single entry is the one that creation added for the web
    // port.
    ASSERT_EQ(vm->port_forwards.size(), 1u);
    EXPECT_EQ(vm->port_forwards[0].host_port, vm->pf_host_port);
    EXPECT_EQ(vm->port_forwards[0].guest_port, 80);
    EXPECT_FALSE(vm->port_forwards[0].is_remote);
    EXPECT_TRUE(
        has(vbm({"showvminfo", TASK_VM, "--machinereadable"}),
            "Forwarding(0)=\",tcp,127.0.0.1," + std::to_string(vm->pf_host_port) + ",,80\""));
    EXPECT_TRUE(has(log_text(), "): forwarding host port " + std::to_string(vm->pf_host_port) +
                                    " to guest port 80\n"));
}

TEST_F(CreateOnVboxsim, RemoteDesktopListensOnTheLoopbackAddressOnly) {
    // The pack has to be announced by a rule, since vboxsim without one reports none and the
    // desktop would be skipped.
    new_world("rd", "list:extpacks extpack=present\n");
    job(BASE_JOB + "<enable_remotedesktop/>");
    ASSERT_EQ(vm->create_vm(), 0);
    EXPECT_NE(vm->rd_host_port, 0);
    const std::string info = vbm({"showvminfo", TASK_VM, "--machinereadable"});
    // Searching for the three lines as one text also fixes their order and rules out another
    // address between them.
    EXPECT_TRUE(has(info, "vrde=\"on\"\nvrdeport=" + std::to_string(vm->rd_host_port) +
                              "\nvrdeaddress=\"127.0.0.1\"\n"))
        << info;
}

// From 7.1 the pack has another name; its remote-desktop module still enables the desktop.
TEST_F(CreateOnVboxsim, RemoteDesktopIsEnabledWithThePackOfCurrentVirtualBox) {
    new_world("rd72", "* version=7.2.4r170995\nlist:extpacks extpack=present\n");
    job(BASE_JOB + "<enable_remotedesktop/>");
    ASSERT_EQ(vm->create_vm(), 0);
    EXPECT_NE(vm->rd_host_port, 0);
    EXPECT_TRUE(has(vbm({"showvminfo", TASK_VM, "--machinereadable"}), "vrde=\"on\""));
    EXPECT_FALSE(has(log_text(), "Required extension pack not installed"));
}

TEST_F(CreateOnVboxsim, WithoutTheExtensionPackRemoteDesktopIsSkipped) {
    job(BASE_JOB + "<enable_remotedesktop/>");
    // A recognisable port set beforehand shows that the skipped desktop leaves the field alone;
    // starting from 0, an untouched field could not be told from one reset to 0.
    vm->rd_host_port = 5901;
    // A missing pack does not fail creation: the result is 0 and the machine simply has no remote
    // desktop.
    ASSERT_EQ(vm->create_vm(), 0);
    EXPECT_EQ(vm->rd_host_port, 5901);
    EXPECT_TRUE(has(vbm({"showvminfo", TASK_VM, "--machinereadable"}), "vrde=\"off\""));
    EXPECT_TRUE(
        has(log_text(), "): Required extension pack not installed, remote desktop not enabled.\n"));
}

TEST_F(CreateOnVboxsim, SixtyFourBitGuestWithoutAccelerationIsRefusedBeforeStorage) {
    // The list has "lm" but neither vmx nor svm, so a 64-bit processor alone does not satisfy a
    // 64-bit guest.
    features("fpu sse2 lm");
    job(JOB_64);
    EXPECT_EQ(vm->create_vm(), ERR_INVALID_PARAM);
    const std::string info = vbm({"showvminfo", TASK_VM, "--machinereadable"});
    EXPECT_TRUE(has(info, "name=\"" + TASK_VM + "\"")) << info;  // left for the driver
    // The refusal comes after the basic settings and before the controller is added, so no storage
    // may show up.
    EXPECT_FALSE(has(info, "storagecontrollername")) << info;
    const std::string& log = log_text();
    // Two messages are expected: this one for the missing processor support, which a 32-bit guest
    // would survive, and the one below for the guest type that cannot run without it.
    EXPECT_TRUE(has(log,
                    "): Hardware acceleration CPU extensions not detected. Disabling "
                    "VirtualBox hardware acceleration support.\n"))
        << log;
    EXPECT_TRUE(has(log,
                    "): ERROR: Invalid configuration.  VM type requires acceleration but "
                    "the current configuration cannot support it.\n"))
        << log;
}

TEST_F(CreateOnVboxsim, LegacyFallbackIsExplained) {
    // Together with the single CPU set below, this client version leads to the fallback, even
    // though the default processor features include vmx.
    init.major_version = 7;
    init.minor_version = 2;
    init.release = 16;
    job(BASE_JOB);
    vm->vm_cpu_count = "1";
    ASSERT_EQ(vm->create_vm(), 0);
    const std::string& log = log_text();
    // The positions are kept, and not just the fact that the texts occur, so that the order of the
    // three messages can be compared.
    const size_t fallback = log.find(
        "): Legacy fallback configuration detected. Disabling "
        "VirtualBox hardware acceleration support.\n");
    const size_t note = log.find(
        "): NOTE: Upgrading to NUVIX 7.2.16 or better may re-enable "
        "hardware acceleration.\n");
    const size_t off = log.find("): Disabling hardware acceleration support for virtualization.\n");
    // These must stop the test before the comparisons: npos is the largest size_t, so a missing
    // later message would otherwise pass as one that comes last.
    ASSERT_NE(fallback, std::string::npos) << log;
    ASSERT_NE(note, std::string::npos) << log;
    ASSERT_NE(off, std::string::npos) << log;
    EXPECT_LT(fallback, note);
    EXPECT_LT(note, off);
    EXPECT_TRUE(has(vbm({"showvminfo", TASK_VM, "--machinereadable"}), "hwvirtex=\"off\""));
}

TEST_F(CreateOnVboxsim, FailedRequiredCommandEndsCreationAndLeavesTheMachineRegistered) {
    // The rule has no "times" limit, so it answers every storageattach and each retry fails in the
    // same way.
    new_world("failing",
              "storageattach answer=\"VBoxManage: error: Could not find file for the medium "
              "(VERR_FILE_NOT_FOUND)\\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR "
              "(0x80bb0004), component MediumWrap\"\n");
    job(BASE_JOB);
    // The result is the code found in the answer's text, taken as a signed int: 0x80bb0004 is
    // 2159738884, and less 4294967296 that is -2135228412, the number expected in the log below.
    EXPECT_EQ(vm->create_vm(), static_cast<int>(0x80bb0004u));

    // Tried six times, a second apart, then logged; nothing after it was attempted.
    const Lines commands = replay();
    // back() on an empty vector is undefined, so an empty record has to end the test here.
    ASSERT_FALSE(commands.empty());
    const std::string attach =
        "VBoxManage -q storageattach \"" + TASK_VM +
        "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type "
        "hdd --setuuid \"\" --medium \"" +
        slot + "/vm_image.vdi\"";
    EXPECT_EQ(commands.back(), attach);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), attach), 6);
    // Six attempts have five pauses between them; there is no pause after the last one.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 1, 1, 1, 1}));
    EXPECT_TRUE(has(log_text(),
                    "): Error in storage attach (fixed disk) for VM: -2135228412\n"
                    "Command:\n" +
                        attach + "\nOutput:\n"))
        << log_text();

    const std::string info = vbm({"showvminfo", TASK_VM, "--machinereadable"});
    EXPECT_TRUE(has(info, "name=\"" + TASK_VM + "\"")) << info;
    // The controller was added before the attach failed and is not taken back, while the disk
    // itself must be absent.
    EXPECT_TRUE(has(info, "storagecontrollername0=\"Hard Disk Controller\"")) << info;
    EXPECT_FALSE(has(info, "\"Hard Disk Controller-0-0\"")) << info;
}

// Converting 1e20 straight to an int is undefined in C++, so the value has to be limited to
// 2147483647 first. VirtualBox then refuses that size, and its error code becomes the result.
TEST_F(CreateOnVboxsim, MemorySizeBeyondAnIntIsHeldAtTheLimitAndRefused) {
    job("<os_name>Linux26</os_name><memory_size_mb>1e20</memory_size_mb>");
    EXPECT_EQ(vm->create_vm(), static_cast<int>(0x80070057u));
    // The memory command is the last one recorded, so the CPU setting that normally follows was
    // not attempted.
    EXPECT_EQ(replay().back(), "VBoxManage -q modifyvm \"" + TASK_VM + "\" --memory 2147483647");
    EXPECT_TRUE(has(log_text(), "): Setting Memory Size for VM. (2147483647MB)\n"));
}

TEST_F(CreateOnVboxsim, FailedBestEffortCommandIsNeitherRetriedNorFatal) {
    // A VirtualBox that refuses the description, the first modifyvm.
    new_world("old",
              "modifyvm times=1 answer=\"VBoxManage: error: Unknown option: --description "
              "(0x80070057)\"\n");
    job(BASE_JOB);
    EXPECT_EQ(vm->create_vm(), 0);
    const Lines commands = replay();
    EXPECT_EQ(std::count(commands.begin(), commands.end(),
                         "VBoxManage -q modifyvm \"" + TASK_VM + "\" --description \"Test task\""),
              1);
    EXPECT_EQ(sleeps, std::vector<double>{});
    EXPECT_FALSE(has(log_text(), "Error in")) << log_text();
    // The machine exists with an empty description, which shows that the command really was
    // refused and not merely logged as such.
    EXPECT_TRUE(has(vbm({"showvminfo", TASK_VM, "--machinereadable"}), "description=\"\""));
}

TEST_F(CreateOnVboxsim, FloppyImageThatCannotBeMadeEndsCreation) {
    // A directory of that name cannot be opened for writing as a file, which makes the image
    // creation fail without any change of permissions.
    ASSERT_EQ(mkdir((slot + "/floppy.img").c_str(), 0755), 0);  // a directory in its place
    job(BASE_JOB + "<enable_floppyio/>");
    EXPECT_EQ(vm->create_vm(), ERR_FWRITE);
    // Must not be null, since the next line calls through it. The failed channel stays with the
    // controller, so its state can still be read after create_vm has returned.
    ASSERT_NE(vm->floppy_channel, nullptr);  // kept, with its error
    EXPECT_FALSE(vm->floppy_channel->ready());
    const std::string& log = log_text();
    EXPECT_TRUE(has(log, "): Creating virtual floppy image failed.\n")) << log;
    EXPECT_TRUE(has(log, "): Error Code '-3' Error Message '")) << log;
    // Creation stops before the floppy image would be attached.
    EXPECT_FALSE(has(replay().back(), "Floppy Controller\" --port 0"));
}

}  // namespace
