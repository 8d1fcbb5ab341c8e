// The guardian: a small process of kelpmoor's own that makes "no machine outlives its
// wrapper" true when kelpmoor ends without choosing to (SIGKILL from the client or the
// out-of-memory killer, a crash). It is a fork of kelpmoor, made once the start-up has read
// the job and named the machine and before the machine is created or started, in a session
// of its own. It sleeps in a read of a pipe whose write end only kelpmoor holds
// (close-on-exec, so no VBoxManage command holds it) and costs nothing while the task runs.
//
// kelpmoor tells it "creating" and "created" around the machine's creation, "removing" when
// it starts to remove the machine, and "done" just before every ending it makes itself
// (every ending goes through the runtime's nuvix_exit). When the pipe closes without "done",
// the guardian takes the slot lock (a restarted kelpmoor waits for it there), ends
// kelpmoor's VBoxManage commands still running, and then, by what it was told last: saves
// the machine's state (powers it off when the save fails or passes its time limit); removes
// a machine whose creation was cut short (its registration and its own files; the media
// stay), since a machine without all of its disks, folders and settings cannot run the task
// and the next run builds it again; or finishes a removal begun (power off, unregister,
// media closed, as the ending would have: a client that killed kelpmoor during an abort
// deletes the slot). It writes one line to the log saying what happened and what it did,
// releases the lock and exits.
#pragma once

#include <sys/types.h>

class VBOX_VM;

// Starts the guardian of `vm`'s machine: `vm` holds the job, the machine's name and what was
// learnt of VirtualBox, and the guardian keeps its own copy of it. Main thread, once, with
// the slot lock held and no VBoxManage command running. 0, or the errno value when no
// guardian could be started (the task then runs without one).
int guardian_start(VBOX_VM& vm);

// What kelpmoor is doing to the machine, as far as the guardian cares.
enum class GUARDIAN_WORD {
    creating,  // the machine is being made: one cut short is removed
    created,   // it is complete: it is saved again
    removing,  // it is being removed: the removal is finished
};
// Tells the guardian `word`. Main thread; nothing without a guardian.
void guardian_tell(GUARDIAN_WORD word);

// "done": kelpmoor ends by its own choice. Returns once the guardian has exited, so that it
// never outlives a normal ending (a guardian that has not gone within a few seconds is
// killed). Nothing without a guardian, or after the first call.
void guardian_tell_done();

// The guardian's process id; 0 when none was started or it has been told "done".
pid_t guardian_pid();
