// The simulator's registry: machines, media and snapshots of one VirtualBox home, kept in
// "$VBOX_USER_HOME/vboxsim/registry" and changed only under an exclusive file lock, so any
// number of concurrent VBoxManage processes (and the VM processes) can share one home.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vboxsim {

struct Controller {
    std::string name, bus, model;
    int port_count = 1;
    bool host_io_cache = true;
};

struct Attachment {
    std::string controller;
    int port = 0, device = 0;
    std::string type;          // "hdd", "dvddrive" or "fdd"
    std::string medium_uuid;   // empty for an empty drive
    std::string medium_path;
};

struct SharedFolder {
    std::string name, host_path;
    bool read_only = false, auto_mount = false;
};

struct BandwidthGroup {
    std::string name, type, limit;
};

struct Snapshot {
    std::string uuid, name, parent, time;
    std::string taken_in;   // machine state class at the take: "online", "saved" or "offline"
    std::string position;   // guest position (key/value text), empty when offline
};

struct Machine {
    std::string uuid, name, os_type, base_folder, description;
    std::string state = "poweroff";
    std::string state_change;
    std::map<std::string, std::string> settings;   // modifyvm options, by option name
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<SharedFolder> shared_folders;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<std::string> nat_rules;
    std::vector<Snapshot> snapshots;
    std::string current_snapshot;
    std::string saved_position;   // guest position of the saved state
    std::string saved_file;       // the saved-state file, while saved
    long session_pid = 0;         // the VM process while one runs
    double vm_start_wall = 0;     // wall-clock start of that process (for log stamps)

    std::string machine_dir() const { return base_folder + "/" + name; }
    std::string settings_file() const { return machine_dir() + "/" + name + ".vbox"; }
    std::string log_dir() const { return machine_dir() + "/Logs"; }
    std::string snapshot_dir() const { return machine_dir() + "/Snapshots"; }
};

struct Medium {
    std::string uuid, type, path;   // type: "disk", "dvd" or "floppy"
};

struct Registry {
    std::vector<Machine> machines;
    std::vector<Medium> media;

    // Finds a machine by name or UUID (braces allowed); null when unknown.
    Machine* find_machine(const std::string& name_or_uuid);
    // Finds a medium by absolute path or UUID; null when unknown.
    Medium* find_medium(const std::string& path_or_uuid);
    // Registers the file at path as a medium of the type (or returns the known one).
    Medium& register_medium(const std::string& path, const std::string& type);
    // Machines with an attachment of the medium.
    std::vector<Machine*> users_of(const std::string& medium_uuid);
    void remove_machine(const std::string& uuid);
};

// The simulator's own directory under the VirtualBox home, created when missing.
std::string home_dir();         // $VBOX_USER_HOME, or $HOME/.VirtualBox
std::string sim_dir();          // home_dir() + "/vboxsim"
std::string run_dir();          // sim_dir() + "/run": per-VM launch, position and alive files

// Holds the registry lock for its lifetime. Blocks until the lock is free. When the wait is
// interrupted by a signal, on_interrupt (if set) runs and the wait goes on.
class RegistryLock {
public:
    explicit RegistryLock(void (*on_interrupt)() = nullptr);
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads the registry (empty when none exists yet). The lock must be held.
bool load_registry(Registry& reg);
// Writes the registry and the definition files of machines that changed. Lock held.
bool save_registry(const Registry& reg);

// Machine record as text lines (the registry's and the definition file's common part).
std::string serialize_machine(const Machine& m);
// Reads one machine record back; false when the text holds none.
bool parse_machine(const std::string& text, Machine& m);

// Definition file "NAME.vbox": written on creation and every change, read by registervm.
bool write_definition(const Machine& m);
bool read_definition(const std::string& path, Machine& m);

// The VM process of a machine, found through the lock it holds on its alive file; 0 when
// no VM process runs for it.
long vm_process_of(const std::string& uuid);

// Whether a state is one in which a VM process runs the machine.
bool is_running_state(const std::string& state);

// Sets the state and its change time.
void set_state(Machine& m, const std::string& state);

}  // namespace vboxsim
