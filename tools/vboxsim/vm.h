// The VM process: a detached vboxsim started by startvm that plays the running machine. It
// writes Logs/VBox.log and Logs/VBoxStartup.log, runs the guest script, and answers the
// commands that control it through signals:
//   SIGUSR2 (queued value 2*id+1): pause request: record the position, then wait for SIGCONT
//   SIGUSR2 (queued value 2*id):   checkpoint request: record the position, go on
//   SIGSTOP / SIGCONT:             pause / resume (the process really stops)
//   SIGKILL:                       save state or power off, once the position is recorded
// It holds a lock on run/UUID.alive for its whole life; that lock is how commands tell a
// live VM process from a dead one.
#pragma once

#include <string>

#include "faults.h"
#include "guest_script.h"
#include "registry.h"

namespace vboxsim {

// The executable's own path, for starting VM processes (set once by main).
void set_self_path(const std::string& argv0);

// Hidden-mode entry: runs the VM process of the machine with this UUID. Never returns
// while the guest runs; the result is the process's exit status.
int vm_main(const std::string& uuid);

// Starts the VM process for the machine, continuing from position when it is not empty.
// Returns its pid, or 0 with problem set when it did not come up. With a `marker=` fault
// the VM process refuses to power up, as VirtualBox's does when the host lacks what the
// machine needs: it logs why in VBox.log and ends; the result is then 0 with
// power_up_failed set.
long launch_vm(const Machine& m, const std::string& position, const FaultEffects& faults,
               std::string& problem, bool& power_up_failed);

// Asks the running VM process for its position and waits (a few seconds at most) for the
// answer; with pausing the guest stops working until it is continued. False on no answer.
bool request_position(const std::string& uuid, long pid, bool pausing, GuestPosition& out);

// The position the VM process last recorded; false when there is none.
bool read_position(const std::string& uuid, GuestPosition& out);

// Ends the VM process and waits until it is gone.
void kill_vm(const std::string& uuid, long pid);

// Appends a line to the machine's VBox.log, time-stamped like the VM process's own lines.
void vm_log(const Machine& m, const std::string& text);

}  // namespace vboxsim
