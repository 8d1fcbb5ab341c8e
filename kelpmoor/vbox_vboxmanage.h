// The VM controller that works through the VBoxManage command-line tool: every operation is
// one or more commands run by the command runner (VBOX_BASE::vbm_popen) and a reading of
// what they print. It adds no data to VBOX_BASE. The operations are declared in the order of
// the controller's virtual table; each concern has a source file of its own
// (vbox_vboxmanage_<concern>.cpp). Those still declared "= 0" here have no VBoxManage
// implementation in this build, so the class stays abstract until they do.
#pragma once

#include <string>
#include <vector>

#include "vbox_common.h"

namespace vboxmanage {

// The places where an installation puts VBoxManage, in order of preference: initialize puts
// the first one that holds it in front of PATH. Process-wide so tests can point it elsewhere.
extern std::vector<std::string> install_locations;

class VBOX_VM : public ::VBOX_VM {
  public:
    VBOX_VM() = default;
    ~VBOX_VM() override = default;

    // Discovery. 0, or the failed version query's result; sets the search path,
    // VBOX_USER_HOME and the virtualbox_* fields. A missing guest additions ISO is no failure.
    int initialize() override;
    int create_vm() override = 0;
    int register_vm() override = 0;
    int deregister_vm(bool delete_media) override = 0;
    int deregister_stale_vm() override = 0;
    int poll(bool log_state) override = 0;
    int start() override = 0;
    int stop() override = 0;
    int poweroff() override = 0;
    int pause() override = 0;
    int resume() override = 0;
    int create_snapshot(double elapsed_time) override = 0;
    int cleanup_snapshots(bool delete_active) override = 0;
    int restore_snapshot() override = 0;
    // Nothing to collect on this platform.
    void dump_hypervisor_status_reports() override {}
    int is_registered() override = 0;
    // Runs "list hostinfo". False, with a one-line reason in `message` (the last problem
    // found), when the output is empty, lacks the processor count, warns about the kernel
    // modules or about incompatible libraries; `message` is untouched when ready.
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override = 0;
    // True when the extension pack with the remote-desktop module is installed.
    bool is_extpack_installed() override;
    // The guest additions ISO VirtualBox names: 0 (or the failed query's result) with
    // `path` set; ERR_NOT_FOUND when it names none, or a missing file (`path` emptied).
    int get_guest_additions(std::string& path) override;
    // The first host interface usable for bridging: 0 (or the failed query's result) with
    // `name` set; ERR_NOT_FOUND when there is none.
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override = 0;
    int get_vm_network_bytes_received(double& bytes) override = 0;
    int get_vm_process_id() override = 0;
    int get_vm_exit_code(unsigned long& code) override = 0;
    double get_vm_cpu_time() override = 0;
    int set_network_access(bool enabled) override = 0;
    int set_cpu_usage(int percent) override = 0;
    int set_network_usage(int kilobytes) override = 0;
    int lower_vm_process_priority() override = 0;
    int reset_vm_process_priority() override = 0;

    // There is no install directory to find on this platform: `dir` emptied, 0.
    int get_install_directory(std::string& dir);
    // Asks VBoxManage for its version: `version` "major.minor.release" and `display` the
    // text for the log, or "Unknown" in both when the answer holds no version. A failed
    // query's result is returned with both strings untouched.
    int get_version_information(std::string& version, std::string& display);
};

}  // namespace vboxmanage
