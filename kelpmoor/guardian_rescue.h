// What the guardian does once kelpmoor has ended without saying "done" (guardian.h).
#pragma once

#include <sys/types.h>

class VBOX_VM;

// Whom the guardian watches.
struct GUARDIAN_WATCH {
    pid_t wrapper = 0;  // kelpmoor's process id
    double since = 0;   // when the guardian started (seconds since 1970): every command of
                        // kelpmoor's still running started later
};

// What kelpmoor was doing to the machine when it ended.
enum class GUARDIAN_PHASE { running, creating, removing };

// Takes the slot lock, ends kelpmoor's VBoxManage commands, then saves `vm`'s machine,
// removes it when its creation was cut short, or finishes its removal (by `phase`), writes
// one line to the log, releases the lock and ends the process. When another process has taken the slot's lock meanwhile (the task's next
// run), that run owns the machine: only the commands are ended.
[[noreturn]] void guardian_rescue(VBOX_VM& vm, const GUARDIAN_WATCH& watch, GUARDIAN_PHASE phase);

// Ends every VBoxManage command that kelpmoor `watch.wrapper` started and left running:
// processes whose first argument names VBoxManage, started since `watch.since`, working in
// this process's working directory (the slot; no other kelpmoor runs there), the command's
// process group with it when the command leads one. Returns how many were ended; waits up
// to a few seconds for them to be gone.
int guardian_end_commands(const GUARDIAN_WATCH& watch);
