// Resource throttles and network metrics: the client's CPU and network limits applied to the
// machine, its network cable connected or pulled, and its transmit and receive counters.
#include <cstdlib>
#include <string>

#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// Runs the statistics query for `pattern` and adds up every counter value (c="N") it prints,
// so several adapters count together. `bytes` is changed only when the query succeeds.
int sum_counters(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
    VBOX_COMMAND command("debugvm");
    command.quoted(vm.vm_name).add("statistics --pattern").quoted(pattern);
    std::string output;
    int retval = vm.vbm_popen(command, output, item, true, true, true);
    if (retval) return retval;

    static const std::string key = "c=\"";
    bytes = 0;
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at)) {
        at += key.size();
        bytes += atof(output.substr(at, output.find('"', at) - at).c_str());
    }
    return 0;
}

}  // namespace

int VBOX_VM::set_network_access(bool enabled) {
    // Recorded whatever VirtualBox answers: it is what the client asked for.
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");

    // A running machine's settings are locked by its session, so its cable is switched
    // through the session; a machine at rest takes the setting itself.
    VBOX_COMMAND command(online() ? "controlvm" : "modifyvm");
    command.quoted(vm_name).add(online() ? "setlinkstate1" : "--cableconnected1");
    command.add(enabled ? "on" : "off");
    std::string output;
    return vbm_popen(command, output, enabled ? "enable network" : "disable network", true, true,
                     true);
}

int VBOX_VM::set_cpu_usage(int percent) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percent);
    VBOX_COMMAND command("controlvm");
    command.quoted(vm_name).add("cpuexecutioncap").value(std::to_string(percent));
    std::string output;
    return vbm_popen(command, output, "CPU throttle", true, true, true);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }

    VBOX_COMMAND command;
    const char* item;
    if (!is_virtualbox_version_newer(4, 2, 0)) {
        // Before bandwidth groups the adapter's own speed setting is the limit.
        command.add("modifyvm").quoted(vm_name).add("--nicspeed1");
        command.value(std::to_string(kilobytes));
        item = "network throttle";
    } else {
        // The group create_vm added; 1024G is the limit it was created with: no limit.
        command.add("bandwidthctl").quoted(vm_name).add("set").quoted(vm_name + "_net");
        command.add("--limit").value(kilobytes ? std::to_string(kilobytes) + "K" : "1024G");
        item = kilobytes ? "network throttle (set)" : "network throttle (set default value)";
    }
    std::string output;
    return vbm_popen(command, output, item, true, true, true);
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return sum_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return sum_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

}  // namespace vboxmanage
