#include "texts.h"

#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "registry.h"
#include "util.h"

namespace vboxsim {

// Process-wide state: the command's collected output.
static std::string g_out, g_err;

std::string& out_buffer() { return g_out; }
std::string& err_buffer() { return g_err; }

void say(const std::string& text) { g_out += text; }

int error(const ResultCode& rc, const std::string& message, const std::string& component,
          const std::string& interface, const std::string& context) {
    char code[16];
    snprintf(code, sizeof code, "0x%08x", rc.code);
    g_err += "VBoxManage: error: " + message + "\n";
    g_err += std::string("VBoxManage: error: Details: code ") + rc.name + " (" + code + "), component " +
             component + "Wrap, interface I" + interface + ", callee nsISupports\n";
    g_err += "VBoxManage: error: Context: \"" + context + "\"\n";
    return 1;
}

int plain_error(const std::string& message) {
    g_err += "VBoxManage: error: " + message + "\n";
    return 1;
}

int syntax_error(const std::string& message) {
    g_err += "VBoxManage: error: " + message + "\n";
    return 2;
}

int machine_not_found(const std::string& name) {
    return error(E_OBJECT_NOT_FOUND, "Could not find a registered machine named '" + name + "'",
                 "VirtualBox", "VirtualBox", "FindMachine(Bstr(" + name + ").raw(), machine.asOutParam())");
}

int session_locked(const std::string& name) {
    return error(E_INVALID_OBJECT_STATE,
                 "The machine '" + name + "' is already locked for a session (or being unlocked)",
                 "Machine", "Machine", "LockMachine(a->session, LockType_Write)");
}

int not_running(const std::string& name) {
    return plain_error("Machine '" + name + "' is not currently running");
}

std::string version_text() { return "6.1.50r161033\n"; }

std::string hostinfo_text() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) cpus = 1;
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    long long mem_mb = (pages > 0 && page_size > 0) ? (static_cast<long long>(pages) * page_size) >> 20 : 4096;
    utsname u{};
    uname(&u);
    std::string n = std::to_string(cpus);
    std::string text = "Host Information:\n\n";
    text += "Host time: " + iso_time_now() + "\n";
    text += "Processor online count: " + n + "\n";
    text += "Processor count: " + n + "\n";
    text += "Processor online core count: " + n + "\n";
    text += "Processor core count: " + n + "\n";
    text += "Processor supports HW virtualization: yes\n";
    text += "Processor supports PAE: yes\n";
    text += "Processor supports long mode: yes\n";
    text += "Processor supports nested paging: yes\n";
    for (long i = 0; i < cpus; i++) {
        text += "Processor#" + std::to_string(i) + " speed: 2400 MHz\n";
        text += "Processor#" + std::to_string(i) + " description: vboxsim virtual processor\n";
    }
    text += "Memory size: " + std::to_string(mem_mb) + " MByte\n";
    text += "Memory available: " + std::to_string(mem_mb / 2) + " MByte\n";
    text += std::string("Operating system: ") + u.sysname + "\n";
    text += std::string("Operating system version: ") + u.release + "\n";
    return text;
}

std::string systemproperties_text(const std::string& guest_additions_iso) {
    std::string text;
    text += "API version:                     6_1\n";
    text += "Minimum guest RAM size:          4 Megabytes\n";
    text += "Maximum guest RAM size:          2097152 Megabytes\n";
    text += "Minimum video RAM size:          0 Megabytes\n";
    text += "Maximum video RAM size:          256 Megabytes\n";
    text += "Minimum guest CPU count:         1\n";
    text += "Maximum guest CPU count:         32\n";
    text += "Virtual disk limit (info):       2199022206976 Bytes\n";
    text += "Maximum Serial Port count:       4\n";
    text += "Maximum Parallel Port count:     2\n";
    text += "Maximum Boot Position:           4\n";
    text += "Default machine folder:          " + home_dir() + "/VirtualBox VMs\n";
    text += "Default hard disk format:        VDI\n";
    text += "VRDE auth library:               VBoxAuth\n";
    text += "Log history count:               3\n";
    text += "Default Guest Additions ISO:     " + guest_additions_iso + "\n";
    return text;
}

std::string extpacks_text(bool installed) {
    if (!installed) return "Extension Packs: 0\n";
    return "Extension Packs: 1\n"
           "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
           "Version:      6.1.50\n"
           "Revision:     161033\n"
           "Edition:      \n"
           "Description:  Remote desktop, USB 2.0 and 3.0 devices, disk encryption.\n"
           "VRDE Module:  VBoxVRDP\n"
           "Usable:       true\n"
           "Why unusable: \n";
}

std::string bridgedifs_text() {
    std::string text;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; i++) {
            std::string name = i->if_name;
            if (name == "lo") continue;
            if (!text.empty()) text += "\n";
            text += "Name:            " + name + "\n";
            char guid[48];
            snprintf(guid, sizeof guid, "00000000-0000-0000-0000-%012u", i->if_index);
            text += std::string("GUID:            ") + guid + "\n";
            text += "DHCP:            Disabled\n";
            text += "MediumType:      Ethernet\n";
            text += "Status:          Up\n";
            text += "VBoxNetworkName: HostInterfaceNetworking-" + name + "\n";
        }
        if_freenameindex(list);
    }
    return text;
}

}  // namespace vboxsim
