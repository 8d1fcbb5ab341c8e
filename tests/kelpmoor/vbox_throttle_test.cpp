// Throttles and network metrics against the VirtualBox stand-in: the command forms by
// VirtualBox version and machine state, and the byte counters summed over the adapters.
#include "vboxsim_machine.h"

namespace {

using vboxsim_machine::VboxsimMachine;

class Throttles : public VboxsimMachine {
  protected:
    // The last command the controller ran.
    std::string last_command() {
        // The log ends with a newline, so the search for the previous one starts at size - 2 to
        // step over it. For "a\nb\n" it starts at index 2, finds the newline at 1 and returns
        // "b\n". With a single command nothing is found and the whole text is returned.
        std::string all = replay();
        if (all.empty()) return "";
        size_t begin = all.rfind('\n', all.size() - 2);
        return all.substr(begin == std::string::npos ? 0 : begin + 1);
    }
};

// Versions from 4.2.1 up use the bandwidth group, while 4.2.0, 4.1.99 and an unknown version set
// the adapter's speed. Zero means no limit, written as 1024G in the first form and as a plain 0 in
// the second.
TEST_F(Throttles, NetworkLimitTakesTheFormOfTheVersion) {
    struct CASE {
        const char* version;
        int kilobytes;
        const char* command;
        const char* limit;  // the bandwidth group's limit afterwards, bytes per second
    };
    // 1024 * 1024 * 1024 * 1024 bytes. Rows with a limit in K are scaled by 1024 as well, so 500K
    // reads back as 512000.
    const char* no_limit = "1099511627776";  // 1024G
    const CASE cases[] = {
        {"6.1.50", 500, "bandwidthctl \"nuvix_test\" set \"nuvix_test_net\" --limit 500K", "512000"},
        {"6.1.50", 0, "bandwidthctl \"nuvix_test\" set \"nuvix_test_net\" --limit 1024G", no_limit},
        {"4.2.1", 64, "bandwidthctl \"nuvix_test\" set \"nuvix_test_net\" --limit 64K", "65536"},
        {"4.2.0", 500, "modifyvm \"nuvix_test\" --nicspeed1 500", no_limit},
        {"4.1.99", 0, "modifyvm \"nuvix_test\" --nicspeed1 0", no_limit},
        {"Unknown", 500, "modifyvm \"nuvix_test\" --nicspeed1 500", no_limit},
    };
    make_machine("idle\n");
    for (const auto& c : cases) {
        // Resets the group before each row, so a value left by the row before cannot satisfy the
        // check. For the modifyvm rows the unchanged limit shows that the group was not touched.
        // The reset goes through sim() and so does not become the last replayed command.
        sim("bandwidthctl", {vm.vm_name, "set", "nuvix_test_net", "--limit", "1024G"});
        vm.virtualbox_version = c.version;
        EXPECT_EQ(vm.set_network_usage(c.kilobytes), 0) << c.version;
        EXPECT_EQ(last_command(), std::string("VBoxManage -q ") + c.command + "\n") << c.version;
        EXPECT_EQ(setting("BandwidthGroup0"), std::string("nuvix_test_net,Network,") + c.limit);
    }
    EXPECT_TRUE(logged("Setting network throttle for VM. (500KB)\n"));
    EXPECT_TRUE(logged("Setting network throttle for VM. (1024GB)\n"));
}

TEST_F(Throttles, NetworkLimitOnARunningMachineIsApplied) {
    start_machine();
    EXPECT_EQ(vm.set_network_usage(200), 0) << log_text();
    // 200 * 1024 = 204800, read back from the machine's settings while it runs.
    EXPECT_EQ(setting("BandwidthGroup0"), "nuvix_test_net,Network,204800");
}

// A running machine is switched with controlvm; the absence of modifyvm matters because that form
// belongs to a machine at rest, as the next test shows.
TEST_F(Throttles, CableOfARunningMachineIsSwitchedThroughItsSession) {
    start_machine();
    EXPECT_EQ(vm.set_network_access(false), 0) << log_text();
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(setting("cableconnected1"), "off");
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_EQ(setting("cableconnected1"), "on");
    EXPECT_EQ(replay().find("modifyvm"), std::string::npos);
    EXPECT_NE(replay().find("VBoxManage -q controlvm \"nuvix_test\" setlinkstate1 off\n"),
              std::string::npos);
    // No session lock to wait out.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(logged("Disabling network access for VM.\n"));
    EXPECT_TRUE(logged("Enabling network access for VM.\n"));
}

// With no session running, the cable is changed in the stored settings by modifyvm.
TEST_F(Throttles, CableOfAMachineAtRestIsASetting) {
    make_machine("idle\n");
    EXPECT_EQ(vm.set_network_access(false), 0) << log_text();
    EXPECT_EQ(last_command(), "VBoxManage -q modifyvm \"nuvix_test\" --cableconnected1 off\n");
    EXPECT_EQ(setting("cableconnected1"), "off");
}

// The flag follows the requested state and not the outcome: it turns true and then false although
// both commands return an error. Code reading network_suspended cannot take it as proof that the
// cable was switched.
TEST_F(Throttles, NetworkSuspensionIsRecordedEvenWhenTheCommandFails) {
    // No such machine.
    EXPECT_EQ(vm.set_network_access(false), static_cast<int>(0x80bb0001u));
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_access(true), static_cast<int>(0x80bb0001u));
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_TRUE(logged("Error in disable network for VM: "));
    EXPECT_TRUE(logged("Error in enable network for VM: "));
}

// The cap of 0 still goes out as a command, and the code returned is the one VirtualBox answers
// with.
TEST_F(Throttles, CpuCapIsPassedOnUnchecked) {
    start_machine();
    EXPECT_EQ(vm.set_cpu_usage(50), 0) << log_text();
    EXPECT_EQ(last_command(), "VBoxManage -q controlvm \"nuvix_test\" cpuexecutioncap 50\n");
    EXPECT_TRUE(logged("Setting CPU throttle for VM. (50%)\n"));
    // VirtualBox, not the controller, refuses a cap out of range.
    EXPECT_EQ(vm.set_cpu_usage(0), static_cast<int>(0x80070057u));
    EXPECT_TRUE(logged("Error in CPU throttle for VM: "));
}

TEST_F(Throttles, CountersOfTheGuestsTrafficAreRead) {
    start_machine("send 4096\nreceive 1000\nidle\n");
    double sent = 0, received = 0;
    // The guest's script runs alongside the test, so the counter is polled until it is no longer
    // zero. 500 rounds of 10 ms bound the wait to about 5 seconds of sleeping, after which the
    // comparison below fails instead of the test hanging.
    for (int i = 0; i < 500 && sent == 0; i++) {
        usleep(10000);
        ASSERT_EQ(vm.get_vm_network_bytes_sent(sent), 0) << log_text();
    }
    EXPECT_EQ(sent, 4096);
    ASSERT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(received, 1000);
    EXPECT_NE(replay().find("VBoxManage -q debugvm \"nuvix_test\" statistics --pattern "
                            "\"/Devices/*/TransmitBytes\"\n"),
              std::string::npos);
}

// Two adapters report 100 and 23, which makes 123. Starting from -1 shows that the sum replaces
// the caller's value: adding to it would give 122.
TEST_F(Throttles, CountersOfEveryAdapterAddUp) {
    faults(
        "debugvm answer=\"<Statistics>\\n<Counter c=\\\"100\\\" unit=\\\"bytes\\\" "
        "name=\\\"/Devices/E1k0/ReceiveBytes\\\"/>\\n<Counter c=\\\"23\\\" unit=\\\"bytes\\\" "
        "name=\\\"/Devices/E1k1/ReceiveBytes\\\"/>\\n</Statistics>\\n\"\n");
    double bytes = -1;
    EXPECT_EQ(vm.get_vm_network_bytes_received(bytes), 0);
    EXPECT_EQ(bytes, 123);
}

// An answer without counters is a success with a total of zero, so the 55 must be overwritten.
TEST_F(Throttles, NoCountersCountNothing) {
    faults("debugvm answer=\"<Statistics>\\n</Statistics>\\n\"\n");
    double bytes = 55;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), 0);
    EXPECT_EQ(bytes, 0);
}

// Unlike an empty answer, a failed query must not touch the output. The caller keeps its last
// known count of 55 and has to look at the return code to tell the two cases apart.
TEST_F(Throttles, FailedCounterQueryLeavesTheValue) {
    faults("debugvm answer=\"VBoxManage: error: Details: code E_FAIL (0x80004005)\"\n");
    double bytes = 55;
    EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), static_cast<int>(0x80004005u));
    EXPECT_EQ(bytes, 55);
    EXPECT_TRUE(logged("Error in get bytes sent for VM: "));
}

}  // namespace
