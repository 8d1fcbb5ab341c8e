// The VM controller: the one object through which the wrapper does everything that touches
// VirtualBox. It is the job description (VBOX_JOB is its base), holds the machine's names
// and files, what was learnt about the VirtualBox installation and the machine's last known
// state. VBOX_BASE implements what does not depend on how VirtualBox is reached; every
// VirtualBox operation is abstract here and implemented by vboxmanage::VBOX_VM.
//
// Results: 0 is success; a negative error code is a failure the program found itself; a
// VirtualBox result code read from the tool's output (such as 0x80BB0007) is returned
// unchanged as a 32-bit value; run alone may return -1000 (retry the task later).
// All operations run on the main thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "directory_watch.h"
#include "vm_notices.h"
#include "vbox_command.h"
#include "vboxjob.h"
#include "vboxlogging.h"

namespace FloppyIONS {
class FloppyIO;
}
struct APP_INIT_DATA;

// Process-wide seams, in one place: every wait of the controller goes through vbox_clock,
// and what it reads of the client runtime through vbox_runtime, so tests can run minutes of
// retries at once and play any client state.
struct VBOX_CLOCK {
    std::function<double()> now;        // seconds since 1970; dtime by default
    std::function<void(double)> sleep;  // nuvix_sleep by default
};
extern VBOX_CLOCK vbox_clock;

struct VBOX_RUNTIME {
    // The client's init data as it is now (the runtime's record, which is re-read while the
    // task runs; nuvix_get_init_data_p). By default a cleared record, as without a client.
    std::function<const APP_INIT_DATA*()> init_data;
    // True when the client has asked the task to quit or its heartbeat has stopped
    // (nuvix_status's quit_request or no_heartbeat), or a terminating signal arrived. By
    // default false, as without a client.
    std::function<bool()> quit_requested;
};
extern VBOX_RUNTIME vbox_runtime;

// Time stamp of a VM log line: hours, minutes, seconds and the fraction as written.
struct VBOX_LOG_TIME {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

// What the last read of the VM log found of the file itself: which file it was, its size
// and its times. A pass whose log still shows the same skips reading it again.
struct VM_LOG_STAMP {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The machine's state as the controller last learnt it: one value, so that no pass can see
// a combination VirtualBox cannot be in (paused and crashed, saving and off ...). The
// controller's state flags are views of it.
enum class VM_STATE {
    off,        // powered off, saved, or any other state in which the machine does not run
    starting,   // powering up
    running,    // running, or busy with something it does while running (a live snapshot ...)
    paused,
    saving,
    restoring,
    crashed,    // aborted: the VM process is gone
    stuck,      // stopped in a Guru Meditation: the VM process lives on, holding the session
};

// VirtualBox result codes the controller acts on, as the 32-bit values it returns.
// Another VirtualBox application holds the machine's session:
inline constexpr int VBOX_RESULT_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
// The VirtualBox service could not be reached:
inline constexpr int VBOX_RESULT_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
// The VirtualBox service stopped answering (the output says "RPC_S_SERVER_UNAVAILABLE"):
inline constexpr int VBOX_RESULT_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);
// VirtualBox's generic failure (E_FAIL, NS_ERROR_FAILURE); also what a command counts as
// that exits non-zero without printing any result code:
inline constexpr int VBOX_RESULT_FAILED = static_cast<int>(0x80004005u);
// run: the problem is temporary; the client is to restart the task later.
inline constexpr int VBOX_RUN_RETRY_LATER = -1000;

// How much of the end of the VM log the controller keeps in vm_log_tail.
inline constexpr unsigned int VM_LOG_TAIL_SIZE = 8192;

// The names of the trace and replay files of the command runner, in the slot directory.
inline constexpr const char* TRACELOG_FILENAME = "vbox_trace.txt";
inline constexpr const char* REPLAYLOG_FILENAME = "vbox_replay.txt";

class VBOX_BASE : public VBOX_JOB {
  public:
    std::string virtualbox_home_directory;
    std::string virtualbox_scratch_directory;
    std::string virtualbox_install_directory;  // always empty on this platform
    std::string virtualbox_guest_additions;    // empty when VirtualBox has none
    std::string virtualbox_version;            // "major.minor.release", or "Unknown"
    std::string virtualbox_version_display;
    // The absolute path of VBoxManage every command runs, found at discovery (or by the
    // first command, when discovery did not find it); empty until then.
    std::string vboxmanage_path;
    std::unique_ptr<FloppyIONS::FloppyIO> floppy_channel;
    std::string vm_log_tail;  // last VM_LOG_TAIL_SIZE bytes of VBox.log, per poll
    VM_LOG_STAMP vm_log_read;  // the file vm_log_tail was last read from
    DIRECTORY_WATCH vm_log_watch;  // the log's directory, so a pass need not look at the log
    VM_LOG_FOLLOWER vm_log_follower;  // the log's state lines, read as they are appended
    VM_PROCESS_WATCH vm_process_watch;  // the VM process start found, for its end
    VBOX_LOG_TIME last_guest_log_time;
    std::string vm_master_name;
    std::string vm_master_description;
    // The name every machine command addresses: vm_master_name, or a stale machine's UUID
    // while that machine is being removed.
    std::string vm_name;
    std::string vm_cpu_count;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double vm_cpu_time = 0;  // highest seen; never decreases
    VM_STATE vm_state = VM_STATE::off;
    // The state flags, as views of vm_state.
    bool online() const {
        return vm_state != VM_STATE::off && vm_state != VM_STATE::crashed &&
               vm_state != VM_STATE::stuck;
    }
    bool starting() const { return vm_state == VM_STATE::starting; }
    bool suspended() const { return vm_state == VM_STATE::paused; }
    bool saving() const { return vm_state == VM_STATE::saving; }
    bool restoring() const { return vm_state == VM_STATE::restoring; }
    bool crashed() const {
        return vm_state == VM_STATE::crashed || vm_state == VM_STATE::stuck;
    }
    bool network_suspended = false;
    bool vm_pid_known = false;
    // Set by poll when the VM process whose id start found no longer exists.
    bool vm_process_ended = false;
    // Set by start when VirtualBox refused to power the machine up (startvm failed);
    // vm_log_tail then holds startvm's answer and what this attempt wrote to the VM log, so
    // that the failure probes can tell why.
    bool start_failed = false;
    bool register_only = false;
    int rd_host_port = 0;
    bool headless = true;
    int vm_pid = 0;

    VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;
    virtual ~VBOX_BASE();

    // Finds VBoxManage, sets up the VirtualBox home, reads the version and guest additions.
    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    // Looks, without asking VirtualBox, at what may have changed the machine since the last
    // look: the VM process's end and state lines in the VM log. Refreshes vm_log_tail and
    // relays new guest log lines as poll does. A controller that cannot watch the machine
    // answers that no notice is available.
    virtual VM_NOTICES check_vm_notices();
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // Brings the machine from whatever state it is in to started: re-uses a registered
    // machine, registers a definition file left in the slot, removes a stale machine that
    // holds this task's disk, or creates one; powers off a machine found running; restores
    // the current snapshot when `do_restore`; starts it unless the client asked to quit.
    // ERR_FOPEN after creating or registering when register_only is set; ERR_NOT_EXITED
    // when a running machine cannot be powered off; -1000 when the registration query timed
    // out or the client asked to quit; otherwise the first failing step's result.
    virtual int run(bool do_restore);
    // Powers off and removes the machine with its media files, then waits 5 s; results are
    // not examined.
    virtual void cleanup();
    virtual void dump_hypervisor_logs(bool include_vm_logs) = 0;
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries() = 0;
    virtual int is_registered() = 0;
    // True when VirtualBox answers sensibly; otherwise `message` names the last problem.
    virtual bool is_system_ready(std::string& message) = 0;
    // True when vm_master_name/vm_master_name.vbox exists in the slot directory.
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled() = 0;
    virtual bool is_logged_failure_vm_extensions_in_use() = 0;
    virtual bool is_logged_failure_vm_extensions_not_supported() = 0;
    virtual bool is_logged_failure_vm_powerup() = 0;
    virtual bool is_logged_failure_host_out_of_memory() = 0;
    virtual bool is_logged_failure_guest_job_out_of_memory() = 0;
    // True when virtualbox_version is strictly newer than major.minor.release; false when
    // it is not a version ("Unknown").
    virtual bool is_virtualbox_version_newer(int major, int minor, int release);
    virtual int get_guest_additions(std::string& path) = 0;
    // The working directory, up to the system's path limit: 1 when not empty, else 0.
    virtual int get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& name) = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& code) = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    virtual int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    virtual int read_floppy(std::string& data) = 0;
    virtual int write_floppy(std::string& data) = 0;
    virtual int lower_vm_process_priority() = 0;
    virtual int reset_vm_process_priority() = 0;
    // There is no separate service to start on this platform: always ERR_EXEC.
    virtual int launch_vboxsvc();
    // Starts the machine's front-end process for vm_name without waiting for it and
    // records its id in vm_pid: 0, or ERR_FORK when it cannot be started.
    virtual int launch_vboxvm();

    // Where the job's medium `file` lies: the name itself when it is absolute (a resolved
    // link file may name such a file), else `slot` + "/" + file.
    static std::string medium_path(const std::string& slot, const std::string& file);
    // Whether the medium `file` lies in the slot, not in a project's directory a resolved
    // link file leads to: only such a medium is deleted with the machine.
    static bool is_slot_medium(const std::string& file);

    // The project's scratch directory from the init data, or "scratch" in the slot when there
    // is no project directory: 1 when not empty, else 0.
    static int get_scratch_directory(std::string& dir);
    // Doubles every "%" so text from VirtualBox or the guest can pass through a format.
    void sanitize_format(std::string& text) { ::sanitize_format(text); }
    // VBoxManage output needs no cleaning here: its lines already end in a bare newline.
    void sanitize_output(std::string&) {}

    // Runs VBoxManage with `command` and collects the merged output of the last attempt
    // into `output`. Retries any failure with `retry_failures`, and the two service problems
    // (0x80BB0007, 0x80080005) always, with doubling delays; at most 6 attempts. `item` names
    // the operation in the failure message logged with `log_error` (explanatory notes for
    // the service problems are then appended to `output`); `log_trace` records every attempt
    // in the trace and replay files. A command past its time limit (VBOX_COMMAND::execute)
    // is not retried: ERR_TIMEOUT. 0 or the result code of the last attempt.
    int vbm_popen(const VBOX_COMMAND& command, std::string& output, const char* item,
                  bool log_error, bool retry_failures, bool log_trace);
    // One attempt: 0, the result code read from the output (the one its "Details: code NAME
    // (0x...)" line names, else the first "(0x...)"; 0x800706BA for "RPC_S_SERVER_UNAVAILABLE"),
    // VBOX_RESULT_FAILED when the tool exits non-zero without a code, ERR_FOPEN (logged) when
    // the tool cannot be started, or ERR_TIMEOUT (logged) when it was ended for taking too long.
    // Output past VBOX_COMMAND::OUTPUT_LIMIT is dropped, and that is logged. The program is
    // vboxmanage_path, looked up first when discovery did not find it.
    int vbm_popen_raw(const VBOX_COMMAND& command, std::string& output);
    // Appends one record to the trace file and one line to the replay file.
    void vbm_trace(const VBOX_COMMAND& command, const std::string& output, int retval);
    // Appends the command line to the replay file.
    void vbm_replay(const VBOX_COMMAND& command);
};

// The controller type the driver's functions take; the same operations as VBOX_BASE.
class VBOX_VM : public VBOX_BASE {};
