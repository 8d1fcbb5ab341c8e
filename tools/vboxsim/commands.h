// The VBoxManage subcommands. Each takes the arguments after its own name and the fault
// effects that matched it, writes its answer into the output buffers (texts.h) and returns
// the exit status.
#pragma once

#include <string>
#include <vector>

#include "faults.h"
#include "registry.h"

namespace vboxsim {

using Args = std::vector<std::string>;

int cmd_list(const Args& args, const FaultEffects& faults);
int cmd_createvm(const Args& args, const FaultEffects& faults);
int cmd_modifyvm(const Args& args, const FaultEffects& faults);
int cmd_registervm(const Args& args, const FaultEffects& faults);
int cmd_unregistervm(const Args& args, const FaultEffects& faults);
int cmd_showvminfo(const Args& args, const FaultEffects& faults);
int cmd_storagectl(const Args& args, const FaultEffects& faults);
int cmd_storageattach(const Args& args, const FaultEffects& faults);
int cmd_closemedium(const Args& args, const FaultEffects& faults);
int cmd_showhdinfo(const Args& args, const FaultEffects& faults);
int cmd_sharedfolder(const Args& args, const FaultEffects& faults);
int cmd_bandwidthctl(const Args& args, const FaultEffects& faults);
int cmd_startvm(const Args& args, const FaultEffects& faults);
int cmd_controlvm(const Args& args, const FaultEffects& faults);
int cmd_debugvm(const Args& args, const FaultEffects& faults);
int cmd_snapshot(const Args& args, const FaultEffects& faults);

// The locked registry a command works on: locked and loaded on construction, with machines
// whose VM process has died marked "aborted".
struct Session {
    RegistryLock lock;
    Registry reg;
    bool ok = false;
    Session();
    bool save() { return save_registry(reg); }
};

// A machine left "onlinesnapshotting" by a snapshot command that has ended goes back to the
// state it was taken in.
void end_abandoned_snapshot(Machine& m);

// Whether the machine may be reconfigured; otherwise prints the reason and returns false
// with status set (session locked while a VM runs; not mutable while saved).
bool check_mutable(const Machine& m, int& status);

// Options of the form "--name value" (or "--name=value") from args, starting at first.
// Returns false with status set on a malformed list.
bool parse_options(const Args& args, size_t first, std::vector<std::pair<std::string, std::string>>& options,
                   int& status, const std::vector<std::string>& flags = {});

// The bytes per second a bandwidthctl limit stands for, as VBoxManage reads it: a number of
// megabytes, or with a suffix K, M, G (binary bytes) or k, m, g (decimal bits: 1k is 125
// bytes). -1 when it is not such a limit.
long long bandwidth_limit_bytes(const std::string& limit);

// Appends a line to VBoxSVC.log in the VirtualBox home.
void svc_log(const std::string& text);

// Writes the guest position of a saved state or snapshot into the machine's Snapshots folder.
std::string write_state_file(const Machine& m, const std::string& name, const std::string& position);

}  // namespace vboxsim
