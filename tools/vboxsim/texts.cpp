/*
 * Builds the text that simulated commands show and collects it in two process-wide buffers, one
 * for output and one for errors. The error helpers append to the error buffer and return the exit
 * status, so a command can return their result directly; main prints both buffers once the command
 * is done. Other functions only return text, drawn from fixed wording, the host's own figures and
 * the simulated version. That version has to be set before a command asks for text that depends on
 * it.
 */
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

// Handing out the buffer itself lets main replace the collected output with a fault rule's answer,
// or edit lines out of it, before anything reaches stdout.
std::string& out_buffer() { return g_out; }
std::string& err_buffer() { return g_err; }

void say(const std::string& text) { g_out += text; }

// Writes three lines: the message, the details and the context. Component and interface are given
// bare and decorated here, so "Machine" and "Machine" become "MachineWrap" and "IMachine". The
// code is padded to eight hex digits, as in 0x80004005, which fits the 16-byte buffer.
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

// For failures that carry no result code: the message line stands alone, and the status is still
// 1.
int plain_error(const std::string& message) {
    g_err += "VBoxManage: error: " + message + "\n";
    return 1;
}

// Prints the same form as plain_error but returns 2, the status main's usage() also gives, so
// callers can tell a bad command line from a failed operation.
int syntax_error(const std::string& message) {
    g_err += "VBoxManage: error: " + message + "\n";
    return 2;
}

// The name appears twice, in the message and inside the quoted call of the context line.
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

// Process-wide state: the simulated version, as --version prints it.
static std::string g_version = "6.1.50r161033";

// An empty version means no fault rule set one, and the default stays. main calls this before
// running the command, so each later text sees the same version.
void set_simulated_version(const std::string& version) {
    if (!version.empty()) g_version = version;
}

std::string version_text() { return g_version + "\n"; }

// The major number decides unless it is equal; only then does the minor count. With
// "6.1.50r161033", asking for 7.0 compares 6 with 7 and fails, while asking for 6.1 succeeds.
// Numbers are compared as integers, so a minor of 10 ranks above 9.
bool version_at_least(int major, int minor) {
    int have_major = 0, have_minor = 0;
    // Scanning stops after the second number, so the build and revision don't matter. A version
    // without two leading numbers satisfies no minimum.
    if (sscanf(g_version.c_str(), "%d.%d", &have_major, &have_minor) != 2) return false;
    return have_major != major ? have_major > major : have_minor >= minor;
}

// An unknown or empty kind gives an empty string, meaning no warning. Only the "module" text names
// the running kernel, taken from uname.
std::string driver_warning_text(const std::string& kind) {
    utsname u{};
    uname(&u);
    if (kind == "module")
        return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
               "         available for the current kernel (" +
               std::string(u.release) +
               ") or it failed to\n"
               "         load. Please recompile the kernel module and install it by\n"
               "\n"
               "           sudo /sbin/vboxconfig\n"
               "\n"
               "         You will not be able to start VMs until this problem is fixed.\n";
    if (kind == "device")
        return "WARNING: The character device /dev/vboxdrv does not exist.\n"
               "\t Please install the virtualbox-dkms package and the appropriate\n"
               "\t headers, most likely linux-headers-generic.\n"
               "\n"
               "\t You will not be able to start VMs until this problem is fixed.\n";
    return "";
}

namespace {

// Pairs a status name with its sentence. The marker is compared as a whole, so the order of the
// table has no effect even where names resemble each other.
struct PowerUpFailure {
    const char* marker;
    const char* text;
};

// The reasons VirtualBox gives for the power-up failures the wrapper tells apart.
constexpr PowerUpFailure kPowerUpFailures[] = {
    {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
    {"VERR_VMX_MSR_VMX_DISABLED", "VT-x is disabled in the BIOS"},
    {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR."},
    {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS for this CPU mode"},
    {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS for SMX mode"},
    {"VERR_VMX_MSR_LOCKING_FAILED", "Failed to enable and lock VT-x features"},
    {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
    {"VERR_VMX_NO_VMX", "VT-x is not available"},
    {"VERR_SVM_NO_SVM", "AMD-V is not available"},
    {"VERR_VMX_IN_VMX_ROOT_MODE",
     "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
     "recompile your kernel and reboot"},
    {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
};

}  // namespace

// The marker is repeated in brackets behind the sentence in both cases: "VERR_SVM_NO_SVM" gives
// "AMD-V is not available (VERR_SVM_NO_SVM)".
std::string power_up_failure_text(const std::string& marker) {
    for (const auto& f : kPowerUpFailures)
        if (marker == f.marker) return std::string(f.text) + " (" + marker + ")";
    // What VirtualBox says for a status it has no sentence for (VERR_NO_MEMORY and the rest).
    return "Unknown error creating VM (" + marker + ")";
}

// A marker that starts with "VERR_" passes through, whether or not the table knows it; other text
// is replaced by the general failure.
std::string power_up_failure_vrc(const std::string& marker) {
    return marker.rfind("VERR_", 0) == 0 ? marker : "VERR_GENERAL_FAILURE";
}

// The marker shows only in the first line, since the details are the same for each failure. Unlike
// error(), this adds no context line.
int power_up_error(const std::string& marker) {
    g_err += "VBoxManage: error: " + power_up_failure_text(marker) + "\n";
    g_err += "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
             "interface IConsole\n";
    return 1;
}

std::string hostinfo_text() {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; at least one processor keeps the counts and the list below
    // sensible.
    if (cpus < 1) cpus = 1;
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    // The cast comes before the multiplication, so that a 32-bit long can't overflow. Shifting by
    // 20 turns bytes into megabytes: 4194304 pages of 4096 bytes give 16384. If either figure is
    // unknown, 4096 MB is reported.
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
    // Processors are numbered from 0, with one speed and one description line for each processor
    // counted above.
    for (long i = 0; i < cpus; i++) {
        text += "Processor#" + std::to_string(i) + " speed: 2400 MHz\n";
        text += "Processor#" + std::to_string(i) + " description: vboxsim virtual processor\n";
    }
    text += "Memory size: " + std::to_string(mem_mb) + " MByte\n";
    // Available memory is simply half the total, not a measurement.
    text += "Memory available: " + std::to_string(mem_mb / 2) + " MByte\n";
    text += std::string("Operating system: ") + u.sysname + "\n";
    text += std::string("Operating system version: ") + u.release + "\n";
    return text;
}

// Apart from the default machine folder, which follows home_dir(), and the Guest Additions path
// passed in, the values are constants and don't change with the simulated version.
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
    // The version is the leading run of digits and dots: "6.1.50r161033" gives "6.1.50". With no
    // other character present, the search returns npos and the whole string is kept.
    std::string version = g_version.substr(0, g_version.find_first_not_of("0123456789."));
    // The revision needs an "r" straight after the version and something behind it, as in "161033"
    // above. A different suffix gives "0".
    std::string revision = g_version.size() > version.size() + 1 && g_version[version.size()] == 'r'
                               ? g_version.substr(version.size() + 1)
                               : "0";
    // The two layouts differ in the product name, the column widths, the blanks after "Edition:"
    // and the Crypto Module line. A version that can't be parsed gets the older layout.
    if (!version_at_least(7, 1))
        return "Extension Packs: 1\n"
               "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
               "Version:      " + version + "\n"
               "Revision:     " + revision + "\n"
               "Edition:      \n"
               "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.\n"
               "VRDE Module:  VBoxVRDP\n"
               "Usable:       true \n"
               "Why unusable: \n";
    return "Extension Packs: 1\n"
           "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
           "Version:        " + version + "\n"
           "Revision:       " + revision + "\n"
           "Edition:\n"
           "Description:    Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, full VM encryption.\n"
           "VRDE Module:    VBoxVRDP\n"
           "Crypto Module:  VBoxPuelCrypto\n"
           "Usable:         true\n"
           "Why unusable:\n";
}

// Lists the host's real network interfaces, but with fixed values for DHCP, medium type and
// status. If the system can't supply the list, the text is empty.
std::string bridgedifs_text() {
    std::string text;
    if (struct if_nameindex* list = if_nameindex()) {
        // The array has no count; an entry with index 0 and a null name marks its end.
        for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; i++) {
            std::string name = i->if_name;
            if (name == "lo") continue;
            // The blank line goes in front of each entry but the first, so the text neither starts
            // nor ends with one.
            if (!text.empty()) text += "\n";
            text += "Name:            " + name + "\n";
            char guid[48];
            // The interface index fills the last group, padded to twelve digits, so index 2 ends
            // in 000000000002. Interfaces thus get distinct GUIDs that stay the same while the
            // index does.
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
