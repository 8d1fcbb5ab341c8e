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
// The last machine state poll logged, "poweroff" at first. Process-wide so tests can start
// afresh.
extern std::string vmstate_old;
// A file's times come from a clock that may step only every few milliseconds (every second
// or two on some file systems), so a write just after a read can leave the VM log's size
// and times as that read saw them. poll trusts an unchanged size and times to mean an
// unchanged log only when the log's last change lay this many seconds before the read;
// otherwise it reads the log again. Process-wide so tests can shorten it.
extern double vm_log_settle_seconds;

class VBOX_VM : public ::VBOX_VM {
  public:
    VBOX_VM() = default;
    ~VBOX_VM() override = default;

    // Discovery. 0, or the failed version query's result; sets the search path,
    // VBOX_USER_HOME and the virtualbox_* fields. A missing guest additions ISO is no failure.
    int initialize() override;
    // Creates, configures and registers the machine vm_master_name in the slot directory
    // from the job; sets vm_name, and may set pf_host_port, port_forwards, rd_host_port, the
    // disk controller and floppy_channel. 0; the first failed required command's result (the
    // half-built machine stays registered); a failed free-port search's result;
    // ERR_INVALID_PARAM for a 64-bit guest without hardware acceleration; ERR_FWRITE when the
    // floppy image cannot be made.
    int create_vm() override;
    // Registers the definition file vm_master_name/vm_master_name.vbox of the slot and sets
    // vm_name to vm_master_name: the registration's result.
    int register_vm() override;
    // Removes the machine vm_name: its snapshots, bandwidth group, storage controllers, the
    // machine itself and the registrations of the job's media, whose files are deleted with
    // `delete_media`. Every step is attempted whatever failed before; always 0.
    int deregister_vm(bool delete_media) override;
    // Removes what an earlier, broken run left holding this task's disk: the machine that
    // uses it (found by UUID, which is left in vm_name; media files are kept), or else the
    // bare disk and floppy registrations. 0, or the failed disk query's result.
    int deregister_stale_vm() override;
    // Power and polling. Reads the machine's state into the state flags (and vm_log_tail,
    // relaying new guest log lines): 0, or ERR_EXEC with the flags unchanged when the query
    // fails or names no state. With `log_state`, logs a state that is not running and every
    // change from vmstate_old.
    int poll(bool log_state) override;
    // The VM process's end (watched from start on) and the VM log's new state lines (the
    // log's directory watched, the log followed as it is appended to and rotated).
    VM_NOTICES check_vm_notices() override;
    // Starts the machine and waits up to 46 s for its process id in the VM log: 0, the
    // failed start command's result (start_failed then set, vm_log_tail holding the reason),
    // or ERR_TIMEOUT when no id appears.
    int start() override;
    // Save the state, or power off, a machine that is online (poweroff: or stuck in a Guru
    // Meditation) and wait up to 300 s for it to go down; one that does not is killed. 0, or
    // kill_program's error.
    int stop() override;
    int poweroff() override;
    // The runner's result; `suspended` follows only a successful command.
    int pause() override;
    int resume() override;

    // Snapshots. Pauses, takes "nuvix_" and the whole elapsed seconds, resumes and deletes
    // the older snapshots; a failed take leaves the machine paused. 0 without doing anything
    // when the job disables checkpoints.
    int create_snapshot(double elapsed_time) override;
    // Deletes every snapshot but the current one (all of them with `delete_active`, failures
    // then unlogged), children before parents; stops at the first failed deletion.
    int cleanup_snapshots(bool delete_active) override;
    // Restores the current snapshot; 0 without doing anything when checkpoints are disabled,
    // and 0 with a log line saying the guest starts over when the machine has no snapshot.
    int restore_snapshot() override;
    // Nothing to collect on this platform.
    void dump_hypervisor_status_reports() override {}
    // Whether VirtualBox knows a machine named vm_master_name: 0 yes; ERR_NOT_FOUND no; any
    // other value is the failed query's result (logged).
    int is_registered() override;
    // Runs "list hostinfo". False, with a one-line reason in `message` (the last problem
    // found), when the output is empty, lacks the processor count, warns about the kernel
    // modules or about incompatible libraries; `message` is untouched when ready.
    bool is_system_ready(std::string& message) override;
    // True when a machine VirtualBox knows holds this task's disk image (with ISO
    // contextualisation and a cache disk, or the cache disk). A disk that no machine uses is
    // closed again, since asking about it registers it.
    bool is_disk_image_registered() override;
    // True when the extension pack with the remote-desktop module is installed.
    bool is_extpack_installed() override;
    // The guest additions ISO VirtualBox names: 0 (or the failed query's result) with
    // `path` set; ERR_NOT_FOUND when it names none, or a missing file (`path` emptied).
    int get_guest_additions(std::string& path) override;
    // The first host interface usable for bridging: 0 (or the failed query's result) with
    // `name` set; ERR_NOT_FOUND when there is none.
    int get_default_network_interface(std::string& name) override;
    // Network metrics: the sum of the machine's transmit (receive) counters over all its
    // adapters into `bytes`: 0, or the failed query's result with `bytes` unchanged.
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    // vm_pid from the "Process ID: " line of the VM log: 0, or ERR_NOT_FOUND.
    int get_vm_process_id() override;
    // Whether `pid` is this machine's VM process: it started no earlier than the last start
    // of the machine (vm_start_time) and its command line names the machine (vm_name). A
    // stale VM log can name a process whose id the system has given to another program
    // since; a living process that is not the machine's is never taken nor signalled.
    // Where the process table has no start times and command lines (no /proc), only that
    // the process exists.
    bool is_vm_process(int pid) const;
    // When start last asked VirtualBox to start the machine, by the system's clock.
    double vm_start_time = 0;
    // The raw wait status of vm_pid if it is an ended child of ours, else 0; always 0.
    int get_vm_exit_code(unsigned long& code) override;
    // CPU seconds of vm_pid and its descendants; the highest value seen, never less.
    double get_vm_cpu_time() override;
    // Throttles. Connects or pulls the network cable (through the machine's session while
    // it is online); network_suspended follows the request whatever VirtualBox answers.
    int set_network_access(bool enabled) override;
    // The CPU execution cap in percent, passed on unchecked.
    int set_cpu_usage(int percent) override;
    // The network limit in KB/s, 0 for none: the adapter speed up to VirtualBox 4.2.0, the
    // machine's bandwidth group "{vm_name}_net" after it.
    int set_network_usage(int kilobytes) override;
    // Niceness 10 (lower) or 0 (reset) for vm_pid: 0, or setpriority's result; 0 without
    // a process id.
    int lower_vm_process_priority() override;
    int reset_vm_process_priority() override;

    // Logs and diagnosis. The four log readers put the file (with `tail_only`, its last
    // `buffer_size` bytes from the first whole line) into `log`; a missing file leaves `log`
    // unchanged and is no failure, except for the trace log (ERR_NOT_FOUND).
    int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    // Writes the tails of the four logs (with `include_vm_logs`) and a non-zero exit code
    // of the VM process to standard error, without time stamps.
    void dump_hypervisor_logs(bool include_vm_logs) override;
    // Logs the guest's lines of the VM log newer than last_guest_log_time, once each.
    void dump_vmguestlog_entries() override;
    // The failure markers VirtualBox writes, looked for in vm_log_tail.
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override;
    bool is_logged_failure_vm_powerup() override;
    bool is_logged_failure_host_out_of_memory() override;
    bool is_logged_failure_guest_job_out_of_memory() override;
    // One message from (to) the floppy channel: 0, or 1 when the job does not use it.
    int read_floppy(std::string& data) override;
    int write_floppy(std::string& data) override;

    // There is no install directory to find on this platform: `dir` emptied, 0.
    int get_install_directory(std::string& dir);
    // Asks VBoxManage for its version: `version` "major.minor.release" and `display` the
    // text for the log, or "Unknown" in both when the answer holds no version. A failed
    // query's result is returned with both strings untouched.
    int get_version_information(std::string& version, std::string& display);

private:
    // What poll takes from the VM log on every pass, from one read of its tail:
    // vm_log_tail, and the new guest lines relayed as dump_vmguestlog_entries does. The log
    // is looked at only when vm_log_watch says its directory may have changed, and read
    // only when vm_log_read then shows the file itself may have changed since the last read.
    void read_vm_log_tail_and_guest_lines();
    // Logs the guest lines of `log` newer than last_guest_log_time, once each.
    void relay_guest_lines(const std::string& log);

    // poll's state query, built once for the machine it names.
    VBOX_COMMAND state_query;
    std::string state_query_names;
};

}  // namespace vboxmanage
