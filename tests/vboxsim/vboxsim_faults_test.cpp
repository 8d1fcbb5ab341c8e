// Fault rules: each effect, counting, machine matching and both places rules come from.
#include "vboxsim_fixture.h"

TEST_F(VboxsimTest, AnswerRuleReplacesTheOutputForItsCount) {
    ASSERT_EQ(vbm({"createvm", "--name", "vm1", "--basefolder", dir, "--register"}).status, 0);
    write_faults("showvminfo times=2 answer=\"VBoxManage: error: The machine 'vm1' is already locked for a session (or being unlocked)\\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\"\n");
    for (int i = 0; i < 2; i++) {
        Result r = vbm({"showvminfo", "vm1", "--machinereadable"});
        EXPECT_TRUE(r.has("(0x80bb0007)")) << r.out;
        EXPECT_FALSE(r.has("VMState="));
        EXPECT_NE(r.status, 0);
    }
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
        for (char c : text) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
        write_faults("list:hostinfo answer=\"" + quoted + "\"\n");
        Result r = vbm({"list", "hostinfo"});
        EXPECT_EQ(r.out, text);
        EXPECT_EQ(r.status, text.empty() ? 0 : 1);
    }
}

TEST_F(VboxsimTest, HostAndVersionRulesChangeTheInformationTexts) {
    write_faults(
        "list:hostinfo omit=\"Processor count:\" prepend=\"WARNING: The vboxdrv kernel module is not loaded.\"\n"
        "--version answer=\"4.2.0r90405\"\n"
        "list:extpacks extpack=present\n"
        "list:systemproperties guest-additions=/opt/ga.iso\n"
        "list:bridgedifs prepend=\"Warning: program compiled against libxml2 20904 using older 20901\"\n");
    Result host = vbm({"list", "hostinfo"});
    EXPECT_FALSE(host.has("Processor count:"));
    EXPECT_TRUE(host.has("Processor online count:"));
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
    EXPECT_TRUE(vbm({"showvminfo", field("vm2", "UUID"), "--machinereadable"}).has("name=\"vm2\""));
    spit(home + "/vboxsim/faults", "");
    std::string uuid1 = field("vm1", "UUID");
    write_faults("showvminfo machine=vm1 answer=\"(0x80bb0007)\"\n");
    EXPECT_EQ(vbm({"showvminfo", uuid1}).out, "(0x80bb0007)\n");
}

TEST_F(VboxsimTest, RulesFileNamedByTheEnvironmentApplies) {
    std::string rules = dir + "/rules";
    spit(rules, "list:vms times=1 answer=\"from the environment\"\n");
    setenv("VBOXSIM_FAULTS", rules.c_str(), 1);
    EXPECT_EQ(vbm({"list", "vms"}).out, "from the environment\n");
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
}

TEST_F(VboxsimTest, MalformedRuleIsReportedAndSkipped) {
    write_faults("list:vms frobnicate=1\nlist:vms answer=\"unterminated\n--version answer=\"9.9.9r1\"\n");
    Result r = vbm({"list", "vms"});
    EXPECT_TRUE(r.has("ignoring fault rule 'list:vms frobnicate=1': unknown word 'frobnicate=1'")) << r.out;
    EXPECT_TRUE(r.has("unterminated quote"));
    EXPECT_TRUE(vbm({"--version"}).has("9.9.9r1"));
}

TEST_F(VboxsimTest, DelayRuleAnswersLateButNormally) {
    write_faults("--version delay=0.4\n");
    auto t0 = std::chrono::steady_clock::now();
    Result r = vbm({"--version"});
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.4);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\d+\\.\\d+\\.\\d+")));
}

TEST_F(VboxsimTest, IgnoredSavestateAndPoweroffLeaveTheMachineRunning) {
    make_vm("vm1", "idle\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    ASSERT_TRUE(wait_state("vm1", "running"));
    write_faults("controlvm:savestate ignore\ncontrolvm:poweroff machine=vm1 times=1 ignore\n");
    Result save = vbm({"controlvm", "vm1", "savestate"});
    EXPECT_EQ(save.status, 0);
    EXPECT_EQ(save.out, "");
    EXPECT_EQ(state("vm1"), "running");
    EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "running");
    EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
}

TEST_F(VboxsimTest, MarkerRuleLogsTheFailureAndTheMachineNeverComesOnline) {
    const std::vector<std::string> markers = {
        "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED", "VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE",
        "VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM", "VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"};
    make_vm("vm1", "write started yes\n");
    for (const auto& marker : markers) {
        write_faults("startvm marker=" + marker + "\n");
        Result r = vbm({"startvm", "vm1", "--type", "headless"});
        EXPECT_TRUE(r.has("successfully started")) << r.out;
        ASSERT_TRUE(wait_file(dir + "/vm1/Logs/VBox.log", "Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"));
        EXPECT_TRUE(vm_log("vm1").find(marker) != std::string::npos) << marker;
        EXPECT_TRUE(wait_state("vm1", "poweroff"));
        EXPECT_FALSE(exists(dir + "/shared/started"));
    }
}

TEST_F(VboxsimTest, OnlineAfterRuleKeepsTheMachineOfflineForAWhile) {
    make_vm("vm1", "write started yes\nidle\n");
    write_faults("startvm online-after=0.8\n");
    ASSERT_EQ(vbm({"startvm", "vm1"}).status, 0);
    EXPECT_EQ(state("vm1"), "poweroff");
    EXPECT_GT(vm_pid("vm1"), 0);   // the process is there and logged
    EXPECT_TRUE(wait_state("vm1", "running", 5));
    EXPECT_TRUE(wait_file(dir + "/shared/started", "yes"));
}
