#include "vbox_common.h"

#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "app_init_data.h"
#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "guardian.h"
#include "util.h"

extern char** environ;

VBOX_CLOCK vbox_clock = {dtime, nuvix_sleep};
VBOX_RUNTIME vbox_runtime = {[] {
                                 static const APP_INIT_DATA no_client;
                                 return &no_client;
                             },
                             [] { return false; }};

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() = default;

int VBOX_BASE::run(bool do_restore) {
    int retval = is_registered();
    if (retval == ERR_TIMEOUT) return VBOX_RUN_RETRY_LATER;
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            retval = register_vm();
        } else {
            if (is_disk_image_registered()) {
                retval = deregister_stale_vm();
                if (retval) return retval;
            }
            guardian_tell(GUARDIAN_WORD::creating);
            retval = create_vm();
            guardian_tell(GUARDIAN_WORD::created);
            // A machine made just now has no snapshot to go back to: the earlier run's
            // machine is gone (removed as that run was ending when it was killed, or by
            // hand). The task starts it afresh from its checkpointed time instead of failing
            // on a restore that cannot succeed.
            do_restore = false;
        }
        if (retval) return retval;
    }

    // A register-only run ends here, whether the machine was just made or was there already.
    if (register_only) return ERR_FOPEN;

    vm_name = vm_master_name;

    // A machine left running by an earlier run must be stopped before it can be restored;
    // so must one stuck in a Guru Meditation, whose process holds the session a start needs.
    poll(false);
    if ((online() || vm_state == VM_STATE::stuck) && poweroff()) return ERR_NOT_EXITED;

    if (do_restore) {
        retval = restore_snapshot();
        if (retval) return retval;
    }

    if (vbox_runtime.quit_requested()) return VBOX_RUN_RETRY_LATER;

    return start();
}

VM_NOTICES VBOX_BASE::check_vm_notices() {
    VM_NOTICES notices;
    notices.missing = "this controller does not watch the machine";
    return notices;
}

void VBOX_BASE::cleanup() {
    // Killed from here on, the task's machine is removed by the guardian, not kept.
    guardian_tell(GUARDIAN_WORD::removing);
    poweroff();
    deregister_vm(true);
    vbox_clock.sleep(5.0);
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    std::string path;
    get_slot_directory(path);
    path += "/" + vm_master_name + "/" + vm_master_name + ".vbox";
    return nuvix_file_exists(path.c_str());
}

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    int vmajor, vminor, vrelease;
    if (sscanf(virtualbox_version.c_str(), "%d.%d.%d", &vmajor, &vminor, &vrelease) != 3) {
        return false;
    }
    if (vmajor != major) return vmajor > major;
    if (vminor != minor) return vminor > minor;
    return vrelease > release;
}

namespace {

// The working directory, as long as the system allows a path to be (a cut one would name
// another directory); empty when it cannot be read.
std::string working_directory() {
    std::vector<char> buf(PATH_MAX + 1);
    return getcwd(buf.data(), buf.size()) ? buf.data() : "";
}

}  // namespace

int VBOX_BASE::get_slot_directory(std::string& dir) {
    dir = working_directory();
    return dir.empty() ? 0 : 1;
}

std::string VBOX_BASE::medium_path(const std::string& slot, const std::string& file) {
    return !file.empty() && file[0] == '/' ? file : slot + "/" + file;
}

bool VBOX_BASE::is_slot_medium(const std::string& file) {
    if (file.empty() || file[0] == '/') return false;
    return ("/" + file + "/").find("/../") == std::string::npos;
}

int VBOX_BASE::get_scratch_directory(std::string& dir) {
    // Without a project directory (standalone) the scratch space is the slot's own, never
    // a directory at the file-system root.
    const char* project_dir = vbox_runtime.init_data()->project_dir;
    if (project_dir[0]) {
        dir = std::string(project_dir) + "/scratch";
    } else {
        dir = working_directory();
        if (!dir.empty()) dir += "/scratch";
    }
    return dir.empty() ? 0 : 1;
}

int VBOX_BASE::launch_vboxsvc() {
    return ERR_EXEC;
}

int VBOX_BASE::launch_vboxvm() {
    std::vector<std::string> args = {headless ? "VBoxHeadless" : "VirtualBoxVM", "--startvm",
                                     vm_name};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return ERR_FORK;
    }
    vm_pid = pid;
    return 0;
}
