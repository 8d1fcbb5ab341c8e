// Fault rules: each effect, counting, machine matching and both places rules come from.
#include "vboxsim_fixture.h"

// Tests put rule lines in force, run the simulator through vbm and check its output, exit status
// or the machine's state. A rule names a command, such as showvminfo, list:hostinfo or * for every
// command, and then says how the answer changes. Each write_faults call replaces the whole rules
// file, so rules that must act together go into one call and a later call drops the earlier ones.
// Tests that need a running guest build it with make_vm, start it and poll its state before going
// on.
TEST_F(VboxsimTest, AnswerRuleReplacesTheOutputForItsCount) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    // The doubled backslash puts a backslash and an n into the file, so the two-line answer stays
    // inside one rule line and becomes a real line break only when printed.
    write_faults("showvminfo times=2 answer=\"VBoxManage: error: The machine 'vm1' is already locked for a session (or being unlocked)\\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\"\n");
    // These two runs use up times=2. Each run is a separate process, so the count has to survive
    // between them.
    for (int i = 0; i < 2; i++) {
        Result r = vbm({"showvminfo", "vm1", "--machinereadable"});
        EXPECT_TRUE(r.has("(0x80bb0007)")) << r.out;
        EXPECT_FALSE(r.has("VMState="));
        EXPECT_NE(r.status, 0);
    }
    // The third run finds the rule used up and gets the real answer, the state of a machine that
    // was never started.
    EXPECT_TRUE(vbm({"showvminfo", "vm1", "--machinereadable"}).has("VMState=\"poweroff\""));
}

TEST_F(VboxsimTest, EachAnswerTextIsPrintedAsGiven) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(0x80080005)", "VBoxManage: error: Failed to create the VirtualBox object! (0x80080005)\n"},
        {"RPC_S_SERVER_UNAVAILABLE", "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n"},
        {"", ""},
    };
    for (const auto& [needle, text] : cases) {
        std::string quoted;
        // A raw line break would end the rule early, so it is written as a backslash and an n;
        // other characters pass through unchanged.
        for (char c : text) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
        write_faults("list:hostinfo answer=\"" + quoted + "\"\n");
        Result r = vbm({"list", "hostinfo"});
        // Full equality also shows that a text already ending in a line break gets no second one,
        // and that an empty answer prints nothing at all.
        EXPECT_EQ(r.out, text);
        // An empty answer counts as success with silence, while the error texts exit with 1.
        EXPECT_EQ(r.status, text.empty() ? 0 : 1);
    }
}

TEST_F(VboxsimTest, HostAndVersionRulesChangeTheInformationTexts) {
    // Five rules live in one file, each for a different command, so every check below also shows
    // that the other four leave that command alone.
    write_faults(
        "list:hostinfo omit=\"Processor count:\" prepend=\"WARNING: The vboxdrv kernel module is not loaded.\"\n"
        "--version answer=\"4.2.0r90405\"\n"
        "list:extpacks extpack=present\n"
        "list:systemproperties guest-additions=/opt/ga.iso\n"
        "list:bridgedifs prepend=\"Warning: program compiled against libxml2 20904 using older 20901\"\n");
    Result host = vbm({"list", "hostinfo"});
    EXPECT_FALSE(host.has("Processor count:"));
    // The omitted text is not part of this similar line, so the line must survive.
    EXPECT_TRUE(host.has("Processor online count:"));
    // rfind with position 0 can match only at the very start, which makes this a starts-with test:
    // prepended text must come before the normal answer.
    EXPECT_EQ(host.out.rfind("WARNING: The vboxdrv kernel module is not loaded.\n", 0), 0u);
    EXPECT_EQ(vbm({"--version"}).out, "4.2.0r90405\n");
    Result packs = vbm({"list", "extpacks"});
    EXPECT_TRUE(packs.has("Oracle VM VirtualBox Extension Pack") && packs.has("VBoxVRDP"));
    EXPECT_TRUE(std::regex_search(vbm({"list", "systemproperties"}).out, std::regex("Default Guest Additions ISO: +/opt/ga.iso\n")));
    EXPECT_TRUE(vbm({"list", "bridgedifs"}).has(" using older "));
}

TEST_F(VboxsimTest, RuleWithMachineMatchesOnlyThatMachineByNameOrUuid) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    ASSERT_EQ(vbm({"createvm", "--name", "vm2", "--basefolder", dir, "--register"}).status, 0);
    write_faults("showvminfo machine=vm1 answer=\"(0x80bb0007)\"\n");
    // field runs showvminfo on vm2 while the rule for vm1 is in force, so both the lookup and the
    // outer call must get real answers.
    EXPECT_TRUE(vbm({"showvminfo", field("vm2", "UUID"), "--machinereadable"}).has("name=\"vm2\""));
    // The rules have to be emptied first: field reads the UUID through showvminfo, and the rule
    // would replace that answer and leave the UUID empty.
    spit(home + "/vboxsim/faults", "");
    std::string uuid1 = field("vm1", "UUID");
    write_faults("showvminfo machine=vm1 answer=\"(0x80bb0007)\"\n");
    // The rule says vm1 but the command passes the UUID, so matching has to identify the machine
    // and not compare words. The answer has no line break of its own, and one is added.
    EXPECT_EQ(vbm({"showvminfo", uuid1}).out, "(0x80bb0007)\n");
}

TEST_F(VboxsimTest, RulesFileNamedByTheEnvironmentApplies) {
    std::string rules = dir + "/rules";
    spit(rules, "list:vms times=1 answer=\"from the environment\"\n");
    // The simulator inherits this variable from the test process. SetUp unsets it, so it does not
    // reach the next test.
    setenv("VBOXSIM_FAULTS", rules.c_str(), 1);
    EXPECT_EQ(vbm({"list", "vms"}).out, "from the environment\n");
    // No machine is registered, so the real list is empty; the rule's single use was spent by the
    // call before.
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
}

TEST_F(VboxsimTest, MalformedRuleIsReportedAndSkipped) {
    // One unknown word, one missing closing quote and one good rule. The open quote must not
    // swallow the line after it.
    write_faults("list:vms frobnicate=1\nlist:vms answer=\"unterminated\n--version answer=\"9.9.9r1\"\n");
    Result r = vbm({"list", "vms"});
    EXPECT_TRUE(r.has("ignoring fault rule 'list:vms frobnicate=1': unknown word 'frobnicate=1'")) << r.out;
    EXPECT_TRUE(r.has("unterminated quote"));
    // The good rule works although it follows two bad ones. has is used because the complaints
    // about those two may share the merged output.
    EXPECT_TRUE(vbm({"--version"}).has("9.9.9r1"));
}

TEST_F(VboxsimTest, DelayRuleAnswersLateButNormally) {
    write_faults("--version delay=0.4\n");
    auto t0 = std::chrono::steady_clock::now();
    Result r = vbm({"--version"});
    // Only a lower bound is checked, since starting the process adds time of its own. The steady
    // clock keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.4);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\d+\\.\\d+\\.\\d+")));
}

TEST_F(VboxsimTest, IgnoredSavestateAndPoweroffLeaveTheMachineRunning) {
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    // The savestate rule has no times and so applies on every use, while the poweroff rule is
    // spent after one.
    write_faults("controlvm:savestate ignore\ncontrolvm:poweroff machine=vm1 times=1 ignore\n");
    Result save = vbm({"controlvm", "vm1", "savestate"});
    // An ignored command reports success and prints nothing, so only the machine's state reveals
    // that it had no effect.
    EXPECT_EQ(save.status, 0);
    EXPECT_EQ(save.out, "");
    EXPECT_EQ(state("vm1"), "running");
    EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "running");
    // The same command again, now with the rule used up, really powers the machine off.
    EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
}

// startvm waits for the power-up, so a refused one is its own failure: the reason with its
// VERR_ code, the Details line, exit status 1; the VM log ends with "Power up failed".
TEST_F(VboxsimTest, MarkerRuleFailsStartvmTheWayVirtualBoxDoes) {
    struct Case {
        const char* marker;
        const char* reason;
    };
    // Each reason ends with its marker in parentheses. The three memory markers share one general
    // text and differ only in that ending.
    const Case cases[] = {
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)"},
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)"},
        {"VERR_VMX_IN_VMX_ROOT_MODE", "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel "
                                      "extension, recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)"},
        {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor (VERR_SVM_IN_USE)"},
        {"VERR_VMX_NO_VMX", "VT-x is not available (VERR_VMX_NO_VMX)"},
        {"VERR_SVM_NO_SVM", "AMD-V is not available (VERR_SVM_NO_SVM)"},
        {"VERR_EM_NO_MEMORY", "Unknown error creating VM (VERR_EM_NO_MEMORY)"},
        {"VERR_NO_MEMORY", "Unknown error creating VM (VERR_NO_MEMORY)"},
        {"VERR_NO_LOW_MEMORY", "Unknown error creating VM (VERR_NO_LOW_MEMORY)"},
    };
    // The guest's first step would create the file "started", so its absence later proves that the
    // guest never ran.
    make_vm("vm1", "write started yes\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        write_faults(std::string("startvm marker=") + c.marker + "\n");
        Result r = vbm({"startvm", "vm1", "--type", "headless"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("VBoxManage: error: ") + c.reason +
                             "\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
                             "ConsoleWrap, interface IConsole\n");
        std::string log = vm_log("vm1");
        EXPECT_NE(log.find("Process ID: "), std::string::npos);
        EXPECT_NE(log.find(std::string("aText={") + c.reason + "}"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("Power up failed (vrc=") + c.marker + ", rc=NS_ERROR_FAILURE (0X80004005))\n"),
                  std::string::npos)
            << log;
        // A refused start leaves the machine powered off, not aborted as after a crash.
        EXPECT_EQ(state("vm1"), "poweroff");
        EXPECT_FALSE(vbm({"list", "runningvms"}).has("vm1"));
        EXPECT_FALSE(exists(dir + "/shared/started"));
    }
    // 7.x writes "hrc=" in the last line.
    write_faults("* version=7.0.26r168464\nstartvm marker=VERR_VMX_NO_VMX\n");
    // Two rules act on this one command: the * line sets the version and the startvm line refuses
    // the start.
    EXPECT_EQ(vbm({"startvm", "vm1"}).status, 1);
    EXPECT_NE(vm_log("vm1").find("Power up failed (vrc=VERR_VMX_NO_VMX, hrc=NS_ERROR_FAILURE (0X80004005))"),
              std::string::npos);
    // A saved machine whose restore is refused stays saved.
    write_faults("");
    // With the rules just emptied, vm2 can start and save normally; the marker returns only for
    // the restore.
    make_vm("vm2", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm2"}).status, 0);
    ASSERT_TRUE(wait_state("vm2", "running"));
    ASSERT_EQ(vbm({"controlvm", "vm2", "savestate"}).status, 0);
    write_faults("startvm marker=VERR_NO_MEMORY\n");
    EXPECT_EQ(vbm({"startvm", "vm2"}).status, 1);
    EXPECT_EQ(state("vm2"), "saved");
}

// A power-up that takes its time shows the machine starting (or restoring a saved state)
// for the whole delay, as VirtualBox does, with its process up and logged; only then does
// the guest run.
TEST_F(VboxsimTest, OnlineAfterRuleKeepsTheMachineStartingForAWhile) {
    for (bool from_saved : {false, true}) {
        SCOPED_TRACE(from_saved ? "restoring a saved state" : "booting");
        const std::string vm = from_saved ? "vm2" : "vm1";
        const std::string file = dir + "/shared/started_" + vm;
        make_vm(vm, "append started_" + vm + " yes\\n\nidle\n");
        if (from_saved) {
            ASSERT_EQ(vbm({"startvm", vm}).status, 0);
            ASSERT_TRUE(wait_file(file, "yes\n"));
            ASSERT_EQ(vbm({"controlvm", vm, "savestate"}).status, 0);
        }
        write_faults("startvm online-after=3\n");
        ASSERT_EQ(vbm({"startvm", vm}).status, 0);
        write_faults("");
        const std::string during = from_saved ? "restoring" : "starting";
        EXPECT_EQ(state(vm), during);
        EXPECT_GT(vm_pid(vm), 0);  // the process is there and logged
        usleep(1000000);
        EXPECT_EQ(state(vm), during);
        // The guest has not started meanwhile.
        if (!from_saved) {
            EXPECT_NE(access(file.c_str(), F_OK), 0);
        }
        EXPECT_TRUE(wait_state(vm, "running", 10));
        if (!from_saved) {
            EXPECT_TRUE(wait_file(file, "yes"));
        }
        vbm({"controlvm", vm, "poweroff"});
    }
}

// A machine powered off while it is still starting is off, and its process gone.
TEST_F(VboxsimTest, MachinePoweredOffWhileStartingStaysOff) {
    make_vm("vm1", "write started yes\nidle\n");
    write_faults("startvm online-after=30\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    long pid = vm_pid("vm1");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(state("vm1"), "starting");
    EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
    for (int i = 0; i < 500 && process_alive(pid); i++) usleep(10000);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_NE(access((dir + "/shared/started").c_str(), F_OK), 0);
}

// The version rule: what --version prints, the name the extension pack goes by (renamed in
// 7.1) and the VM log's header follow it.
TEST_F(VboxsimTest, VersionRuleChangesTheVersionTheExtensionPackAndTheVmLog) {
    Result before = vbm({"list", "extpacks"});
    EXPECT_TRUE(before.has("Extension Packs: 0")) << before.out;
    write_faults("* version=6.0.4r128413\nlist:extpacks extpack=present\n");
    EXPECT_EQ(vbm({"--version"}).out, "6.0.4r128413\n");
    Result old_pack = vbm({"list", "extpacks"});
    EXPECT_TRUE(old_pack.has("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n")) << old_pack.out;
    // The version string is split at the r: 6.0.4r128413 gives version 6.0.4 and revision 128413.
    EXPECT_TRUE(old_pack.has("Version:      6.0.4\nRevision:     128413\n"));
    EXPECT_TRUE(old_pack.has("VRDE Module:  VBoxVRDP\n"));

    write_faults("* version=7.2.4r170995\nlist:extpacks extpack=present\n");
    EXPECT_EQ(vbm({"--version"}).out, "7.2.4r170995\n");
    Result new_pack = vbm({"list", "extpacks"});
    EXPECT_TRUE(new_pack.has("Pack no. 0:   Oracle VirtualBox Extension Pack\n")) << new_pack.out;
    EXPECT_FALSE(new_pack.has("Oracle VM VirtualBox"));
    // The newer listing pads this label with four spaces where the older one has two, so the two
    // exact texts are not interchangeable.
    EXPECT_TRUE(new_pack.has("VRDE Module:    VBoxVRDP\n"));

    // The 7.2.4 rule is still in force here, which is why the log header below carries that
    // version.
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    EXPECT_NE(vm_log("vm1").find("VirtualBox VM 7.2.4r170995 (vboxsim) release log"), std::string::npos);
}

// A host with a broken kernel driver: the warning comes before every command's output,
// --version included, in either package's wording.
TEST_F(VboxsimTest, WarningRulePutsTheDriverWarningBeforeEveryAnswer) {
    write_faults("* warning=device\n");
    Result version = vbm({"--version"});
    EXPECT_EQ(version.out.rfind("WARNING: The character device /dev/vboxdrv does not exist.\n", 0), 0u);
    // The warning's last line runs straight into the version line, so nothing may come between
    // them. With no version rule set, the simulator reports 6.1.50r161033.
    EXPECT_NE(version.out.find("not be able to start VMs until this problem is fixed.\n6.1.50r161033\n"),
              std::string::npos)
        << version.out;
    EXPECT_EQ(vbm({"list", "hostinfo"}).out.rfind("WARNING: The character device /dev/vboxdrv", 0), 0u);
    write_faults("* warning=module\n");
    EXPECT_EQ(vbm({"list", "vms"}).out.rfind("WARNING: The vboxdrv kernel module is not loaded.", 0), 0u);
    write_faults("* warning=other\n");
    // An unknown value is reported in the output and names the two accepted ones.
    EXPECT_TRUE(vbm({"list", "vms"}).has("warning needs module or device"));
}

// From 7.0, a machine whose VM process dies while it restores a saved state is
// "aborted-saved" and keeps that state: the next start restores it again. Before 7.0 it is
// "aborted".
TEST_F(VboxsimTest, MachineDyingWhileRestoringIsAbortedSavedFromSevenOn) {
    for (const char* version : {"7.0.26r168464", "6.1.50r161033"}) {
        SCOPED_TRACE(version);
        bool seven = version[0] == '7';
        // Both rounds share one home, so each needs a machine name of its own.
        std::string vm = seven ? "vm7" : "vm6";
        make_vm(vm, "idle\n");
        write_faults(std::string("* version=") + version + "\n");
        ASSERT_EQ(vbm({"startvm", vm}).status, 0);
        ASSERT_TRUE(wait_state(vm, "running"));
        ASSERT_EQ(vbm({"controlvm", vm, "savestate"}).status, 0);
        // The version is repeated because the file is replaced whole. The 30 seconds keep the
        // machine in "restoring" long enough to be killed there.
        write_faults(std::string("* version=") + version + "\nstartvm restore-seconds=30\n");
        ASSERT_EQ(vbm({"startvm", vm}).status, 0);
        ASSERT_EQ(state(vm), "restoring");
        long pid = vm_pid(vm);
        // 0 means the log holds no process number, and kill with 0 would signal the test's own
        // process group.
        ASSERT_GT(pid, 0);
        kill(static_cast<pid_t>(pid), SIGKILL);
        // Waits up to 5 seconds, 500 rounds of 10 ms, because a killed process may live on briefly
        // and the state is only meaningful once it has ended.
        for (int i = 0; i < 500 && process_alive(pid); i++) usleep(10000);
        EXPECT_EQ(state(vm), seven ? "aborted-saved" : "aborted");
        // Dropping restore-seconds lets the next restore finish within the wait below.
        write_faults(std::string("* version=") + version + "\n");
        ASSERT_EQ(vbm({"startvm", vm}).status, 0);
        // "restoring" shows the saved state was kept; "starting" shows a cold boot because it was
        // lost.
        EXPECT_EQ(state(vm), seven ? "restoring" : "starting");
        EXPECT_TRUE(wait_state(vm, "running"));
        vbm({"controlvm", vm, "poweroff"});
    }
}
