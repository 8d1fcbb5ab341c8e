// Discovery: finding VBoxManage, choosing VirtualBox's home for this task, and asking
// VirtualBox what it is and whether it works here.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_init_data.h"
#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

std::vector<std::string> install_locations = {"/usr/bin/", "/usr/local/bin/"};

namespace {

bool contains(const std::string& text, const char* s) {
    return text.find(s) != std::string::npos;
}

// The rest of the line after the first `label`, white space stripped; false when the
// label does not occur.
bool value_after(const std::string& output, const char* label, std::string& value) {
    size_t pos = output.find(label);
    if (pos == std::string::npos) return false;
    pos += strlen(label);
    value = output.substr(pos, output.find('\n', pos) - pos);
    strip_whitespace(value);
    return true;
}

// The version in `--version`'s answer: the first line that is a version, three dotted
// numbers and a build suffix with no blank ("5.2.8r121009", "4.3.18_Ubuntur96516"). On a
// host whose kernel driver is missing, a warning of several lines comes first.
bool find_version_line(const std::string& output, int& major, int& minor, int& release) {
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        strip_whitespace(line);
        at = end + 1;
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
            line.find_first_of(" \t") == std::string::npos &&
            sscanf(line.c_str(), "%d.%d.%d", &major, &minor, &release) == 3) {
            return true;
        }
    }
    return false;
}

// The extension pack that provides the remote desktop: a pack whose "VRDE Module:" line
// names VBoxVRDP, whatever the pack is called (its name changed in 7.1).
bool lists_remote_desktop_pack(const std::string& output) {
    size_t at = 0;
    while ((at = output.find("VRDE Module:", at)) != std::string::npos) {
        at += strlen("VRDE Module:");
        std::string module = output.substr(at, output.find('\n', at) - at);
        strip_whitespace(module);
        if (module == "VBoxVRDP") return true;
    }
    return false;
}

}  // namespace

int VBOX_VM::initialize() {
    const APP_INIT_DATA& init = *vbox_runtime.init_data();

    get_install_directory(virtualbox_install_directory);
    get_scratch_directory(virtualbox_scratch_directory);

    // The tool may be installed outside the client's search path.
    const char* path = getenv("PATH");
    std::string old_path = path ? path : "";
    for (const auto& dir : install_locations) {
        if (nuvix_file_exists((dir + "VBoxManage").c_str())) {
            if (setenv("PATH", (dir + ":" + old_path).c_str(), 1)) {
                vboxlog_msg("Failed to modify the search path.");
            }
            break;
        }
    }
    // Every command runs this one program; not finding it here is said by the first command.
    VBOX_COMMAND::find_program(vboxmanage_path);

    // Only an absolute HOME is a home directory: an empty or relative one would put
    // VirtualBox's data at the file-system root or wherever the task happens to run.
    const char* home = getenv("HOME");
    if (home && home[0] != '/') home = nullptr;
    const char* user_home = getenv("VBOX_USER_HOME");
    if (user_home && user_home[0] != '/') user_home = nullptr;
    virtualbox_home_directory.clear();
    if (user_home) {
        virtualbox_home_directory = user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    // A sandboxed client's account has no usable home: VirtualBox's data goes beside the
    // projects instead, shared by every task of this client. Without a project directory
    // (a standalone run) there is no such place, and a set VBOX_USER_HOME is kept.
    if (init.using_sandbox || !home) {
        if (init.project_dir[0] == '/') {
            virtualbox_home_directory = std::string(init.project_dir) + "/../virtualbox";
            if (!nuvix_file_exists(virtualbox_home_directory.c_str())) {
                nuvix_mkdir(virtualbox_home_directory.c_str());
            }
            if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1)) {
                vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
            }
        } else if (init.using_sandbox) {
            virtualbox_home_directory.clear();
        }
    }
    if (virtualbox_home_directory.empty()) {
        vboxlog_msg("ERROR: No home directory for VirtualBox: HOME and VBOX_USER_HOME are not "
                    "set to absolute paths and there is no project directory.");
        return ERR_NOT_FOUND;
    }

    int retval = get_version_information(virtualbox_version, virtualbox_version_display);
    if (retval) return retval;

    // A machine can be built without guest additions.
    get_guest_additions(virtualbox_guest_additions);
    return 0;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

int VBOX_VM::get_version_information(std::string& version, std::string& display) {
    std::string output;
    int retval = vbm_popen(VBOX_COMMAND("--version"), output, "version check", true, true, true);
    if (retval) return retval;

    int major, minor, release;
    if (find_version_line(output, major, minor, release)) {
        char buf[256];
        snprintf(buf, sizeof buf, "%d.%d.%d", major, minor, release);
        version = buf;
        snprintf(buf, sizeof buf, "VirtualBox VboxManage Interface (Version: %d.%d.%d)", major,
                 minor, release);
        display = buf;
    } else {
        version = "Unknown";
        display = "VirtualBox VboxManage Interface (Version: Unknown)";
    }
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string output;
    int retval = vbm_popen(VBOX_COMMAND("list hostinfo"), output, "host info", true, true, true);
    bool ready = retval == 0;

    // The checks run in turn; the message names the last problem found. An empty answer is
    // its own diagnosis: it lacks the processor count too, but saying so would hide the
    // likelier cause.
    if (output.empty()) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    } else if (!contains(output, "Processor count:")) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // VirtualBox's own package and the distributions' packages word it differently.
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
        contains(output, "WARNING: The VirtualBox kernel modules are not loaded.") ||
        contains(output, "/dev/vboxdrv does not exist")) {
        vboxlog_msg("WARNING: The VirtualBox kernel modules are not loaded.");
        vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    if (contains(output, "Warning: program compiled against ") &&
        contains(output, " using older ")) {
        vboxlog_msg("WARNING: VirtualBox incompatible dependencies detected.");
        message = "Please update/reinstall VirtualBox";
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string output;
    int retval =
        vbm_popen(VBOX_COMMAND("list extpacks"), output, "extpack detection", false, false, true);
    return retval == 0 && lists_remote_desktop_pack(output);
}

int VBOX_VM::get_guest_additions(std::string& path) {
    std::string output;
    int retval = vbm_popen(VBOX_COMMAND("list systemproperties"), output, "guest additions", true,
                           true, true);
    std::string found;
    if (!value_after(output, "Default Guest Additions ISO:", found)) return ERR_NOT_FOUND;
    path = found;
    if (path.empty()) return ERR_NOT_FOUND;
    if (!nuvix_file_exists(path.c_str())) {
        path.clear();
        return ERR_NOT_FOUND;
    }
    return retval;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
    std::string output;
    int retval =
        vbm_popen(VBOX_COMMAND("list bridgedifs"), output, "default interface", true, true, true);
    std::string found;
    if (!value_after(output, "Name:", found)) return ERR_NOT_FOUND;
    name = found;
    return name.empty() ? ERR_NOT_FOUND : retval;
}

}  // namespace vboxmanage
