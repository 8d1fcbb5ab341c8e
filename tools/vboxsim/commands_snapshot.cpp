// The snapshot command: take, list, delete, restore, restorecurrent.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "commands.h"
#include "texts.h"
#include "util.h"
#include "vm.h"

namespace vboxsim {

// Printed in one piece after the change has been made in memory, so it never shows how far the
// work has got.
static const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// Looks through the whole list for a UUID before it tries names, so a snapshot named like another
// one's UUID cannot hide that one. The pointer returned points into m.snapshots and goes stale
// once that vector grows or is erased from.
static Snapshot* find_snapshot(Machine& m, const std::string& key) {
    // "{ab12}" has six characters, so substr(1, 4) gives "ab12". Names are compared with the key
    // as typed, braces included.
    std::string uuid = key.size() > 2 && key.front() == '{' ? key.substr(1, key.size() - 2) : key;
    for (auto& s : m.snapshots)
        if (s.uuid == uuid) return &s;
    for (auto& s : m.snapshots)
        if (s.name == key) return &s;
    return nullptr;
}

static int no_snapshots(const Machine& m) {
    return error(E_OBJECT_NOT_FOUND, "This machine does not have any snapshots", "MachineWrap", "Machine",
                 "COMGETTER(CurrentSnapshot)(" + m.name + ")");
}

// Expects args[2] to be the name and the state to be the real one, not "onlinesnapshotting". Each
// check comes before the first change to m, so a failed call leaves the machine as it was; saving
// the registry is left to the caller.
static int take(Machine& m, const Args& args) {
    if (args.size() < 3) return syntax_error("Missing snapshot name");
    Snapshot snap;
    snap.uuid = new_uuid();
    snap.name = args[2];
    // Empty for the first snapshot, which makes it a root: list() starts its walk from the empty
    // parent.
    snap.parent = m.current_snapshot;
    snap.time = iso_time_now();
    for (size_t i = 3; i < args.size(); i++) {
        // Steps over the description's text, which is not kept. As the last word, "--description"
        // has no text to skip and is refused as an invalid parameter.
        if (args[i] == "--description" && i + 1 < args.size()) i++;
        else if (args[i] != "--live" && args[i] != "--pause" && args[i] != "--uniquename")
            return syntax_error("Invalid parameter '" + args[i] + "'");
    }
    if (m.state == "running" || m.state == "paused") {
        long pid = vm_process_of(m.uuid);
        GuestPosition pos;
        // A paused machine's position is read as it stands, while a running one has to be asked
        // for it through its process.
        bool answered = m.state == "paused" ? read_position(m.uuid, pos)
                                            : request_position(m.uuid, pid, false, pos);
        if (!answered)
            return error(E_FAIL, "The VM process did not answer", "ConsoleWrap", "Console", "TakeSnapshot()");
        snap.taken_in = "online";
        snap.position = format_position(pos);
    } else if (m.state == "saved") {
        snap.taken_in = "saved";
        snap.position = m.saved_position;
    } else if (m.state == "poweroff" || m.state == "aborted") {
        // The position stays empty here, so no state file is written below and restore() will
        // choose "poweroff".
        snap.taken_in = "offline";
    } else {
        return error(E_INVALID_VM_STATE, "Cannot take a snapshot of the machine in state " + m.state, "SessionMachine",
                     "Machine", "TakeSnapshot()");
    }
    if (!snap.position.empty()) write_state_file(m, "{" + snap.uuid + "}", snap.position);
    m.snapshots.push_back(snap);
    // The new snapshot becomes the parent of the next one taken, which is how a chain grows.
    m.current_snapshot = snap.uuid;
    say(kProgress);
    say("Snapshot taken. UUID: " + snap.uuid + "\n");
    return 0;
}

static void list(const Machine& m) {
    if (m.snapshots.empty()) {
        say("This machine does not have any snapshots\n");
        return;
    }
    // A std::function because the lambda has to call itself. Each level scans the full list for
    // children of one parent, so siblings appear in the order they were taken. Depth 0 is indented
    // by 3 blanks, depth 1 by 6.
    std::function<void(const std::string&, int)> walk = [&](const std::string& parent, int depth) {
        for (const auto& s : m.snapshots) {
            if (s.parent != parent) continue;
            say(std::string(3 * (depth + 1), ' ') + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                (s.uuid == m.current_snapshot ? " *" : "") + "\n");
            walk(s.uuid, depth + 1);
        }
    };
    walk("", 0);
}

// Takes one snapshot out of the tree and joins the ends. With A, its child B and B's child C,
// deleting B makes A the parent of C, and A becomes current if B was.
static int remove(Machine& m, const std::string& key) {
    Snapshot* snap = find_snapshot(m, key);
    if (!snap)
        return error(E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + key + "'", "MachineWrap", "Machine",
                     "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())");
    auto children = std::count_if(m.snapshots.begin(), m.snapshots.end(),
                                  [&](const Snapshot& s) { return s.parent == snap->uuid; });
    if (children > 1)
        return error(E_INVALID_OBJECT_STATE,
                     "Snapshot '" + snap->name + "' of the machine '" + m.name + "' has more than one child snapshot (" +
                         std::to_string(children) + ")",
                     "SnapshotWrap", "Snapshot", "DeleteSnapshot(pSnapshot->id)");
    // Copies, because snap points into the vector: remove_if moves later elements over it, and a
    // comparison with snap->uuid would then change halfway through.
    std::string uuid = snap->uuid, parent = snap->parent;
    for (auto& s : m.snapshots)
        if (s.parent == uuid) s.parent = parent;
    if (m.current_snapshot == uuid) m.current_snapshot = parent;
    // An offline snapshot has no such file, so the result of unlink is not looked at.
    unlink((m.snapshot_dir() + "/{" + uuid + "}.sav").c_str());
    m.snapshots.erase(std::remove_if(m.snapshots.begin(), m.snapshots.end(),
                                     [&](const Snapshot& s) { return s.uuid == uuid; }),
                      m.snapshots.end());
    say(kProgress);
    return 0;
}

// The process is looked for as well as the state, since a VM process may still exist when the
// registry shows a stopped state.
static int restore(Machine& m, Snapshot* snap) {
    if (is_running_state(m.state) || vm_process_of(m.uuid))
        return error(E_INVALID_VM_STATE, "Cannot restore a snapshot while the machine is running (state " + m.state + ")",
                     "SessionMachine", "Machine", "RestoreSnapshot(pSnapshot, pProgress.asOutParam())");
    // Must come before the new file is written: restoring the same snapshot twice uses the same
    // file name, and a later unlink would delete the fresh file.
    if (!m.saved_file.empty()) unlink(m.saved_file.c_str());
    if (snap->taken_in == "offline") {
        m.saved_position.clear();
        m.saved_file.clear();
        set_state(m, "poweroff");
    } else {
        m.saved_position = snap->position;
        // A separate copy under its own name. The next restore unlinks saved_file, and that must
        // not take the snapshot's own state file with it.
        m.saved_file = write_state_file(m, "restored-{" + snap->uuid + "}", snap->position);
        set_state(m, "saved");
    }
    // A snapshot taken next becomes a child of this one. If it already had a child it now has two,
    // and remove() refuses it.
    m.current_snapshot = snap->uuid;
    vm_log(m, "vboxsim: restored snapshot '" + snap->name + "' {" + snap->uuid + "}");
    say("Restoring snapshot '" + snap->name + "' (" + snap->uuid + ")\n");
    say(kProgress);
    return 0;
}

// The file that marks a snapshot of a running or paused machine being taken: the taking
// command's pid and the state to go back to. A machine left "onlinesnapshotting" by a
// command that died goes back to that state (Session).
static std::string snapshotting_file(const std::string& uuid) { return run_dir() + "/" + uuid + ".snapshotting"; }

// "snapshot M take NAME": a running or paused machine is "onlinesnapshotting" while its
// snapshot is taken, which lasts the fault's delay; the registry is not locked meanwhile, so
// other commands see that state.
static int take_command(const Args& args, const FaultEffects& faults) {
    // uuid stays empty unless the machine was running or paused, and so tells the second half
    // whether there is a marker and a state to undo.
    std::string uuid, before;
    {
        Session s;
        if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "snapshot");
        Machine* m = s.reg.find_machine(args[0]);
        if (!m) return machine_not_found(args[0]);
        if (m->state == "running" || m->state == "paused") {
            uuid = m->uuid;
            before = m->state;
            // Written before the state changes. A command that dies in between leaves a marker
            // that end_abandoned_snapshot() ignores; the other order could leave the machine in
            // "onlinesnapshotting" with no marker to bring it back.
            if (!write_file_atomic(snapshotting_file(uuid), std::to_string(getpid()) + "\t" + before + "\n"))
                return error(E_FAIL, "Cannot write the run directory", "VirtualBox", "VirtualBox", "TakeSnapshot()");
            set_state(*m, "onlinesnapshotting");
            s.save();
        }
    }
    // Sleeps in pieces of at most 0.2 s, so a delay of 0.5 takes about 0.2, 0.2 and 0.1. The added
    // microsecond keeps a tiny remainder from becoming usleep(0).
    for (double until = mono_now() + faults.delay; mono_now() < until;)
        usleep(static_cast<useconds_t>(std::min(0.2, until - mono_now()) * 1e6) + 1);

    // The machine is looked up afresh, as the earlier pointer ended with its Session and other
    // commands may have changed the registry during the wait.
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "snapshot");
    Machine* m = s.reg.find_machine(args[0]);
    if (!uuid.empty()) {
        unlink(snapshotting_file(uuid).c_str());
        // The same name may by now belong to another machine, hence the UUID comparison.
        if (!m || m->uuid != uuid || m->state != "onlinesnapshotting")
            return error(E_FAIL, "The machine changed its state while the snapshot was taken", "SessionMachine",
                         "Machine", "TakeSnapshot()");
        // take() has no case for "onlinesnapshotting" and would refuse it.
        set_state(*m, before);
    }
    if (!m) return machine_not_found(args[0]);
    int status = take(*m, args);
    // Saves even after a failed take if the state was switched, because the stored registry still
    // says "onlinesnapshotting".
    if (status == 0 || !uuid.empty()) s.save();
    return status;
}

// Changes m in memory only; the caller has to save it.
void end_abandoned_snapshot(Machine& m) {
    std::string text;
    if (m.state != "onlinesnapshotting" || !read_file(snapshotting_file(m.uuid), text)) return;
    size_t tab = text.find('\t');
    long pid = atol(text.c_str());
    // Signal 0 delivers nothing and only tests whether the process exists. The test for pid > 0
    // matters because kill() treats zero and negative values as process groups; such a marker
    // counts as abandoned.
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0) return;
    // For "4711\tpaused\n", atol stops at the tab with 4711 and the rest, less its newline, is
    // "paused". A marker without a tab falls back to "running".
    std::string before = tab == std::string::npos ? "running" : text.substr(tab + 1);
    while (!before.empty() && before.back() == '\n') before.pop_back();
    set_state(m, before);
    unlink(snapshotting_file(m.uuid).c_str());
}

int cmd_snapshot(const Args& args, const FaultEffects& faults) {
    if (args.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = args[1];
    // Handled before the Session below is opened, because take_command() opens its own two and
    // must leave the registry unlocked between them.
    if (action == "take") return take_command(args, faults);
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "snapshot");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    int status = 0;
    if (action == "list") {
        list(*m);
        // An empty list is reported through exit status 1. Nothing changed, so nothing is saved.
        return m->snapshots.empty() ? 1 : 0;
    } else if (action == "delete") {
        if (args.size() != 3) return syntax_error("Missing snapshot name");
        status = remove(*m, args[2]);
    } else if (action == "restorecurrent") {
        Snapshot* current = find_snapshot(*m, m->current_snapshot);
        // The empty case needs its own test, since an empty key would match a snapshot with an
        // empty name.
        if (m->current_snapshot.empty() || !current) return no_snapshots(*m);
        status = restore(*m, current);
    } else if (action == "restore") {
        if (args.size() != 3) return syntax_error("Missing snapshot name");
        Snapshot* snap = find_snapshot(*m, args[2]);
        if (!snap)
            return error(E_OBJECT_NOT_FOUND, "Could not find a snapshot named '" + args[2] + "'", "MachineWrap",
                         "Machine", "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())");
        status = restore(*m, snap);
    } else {
        return syntax_error("Invalid parameter '" + action + "'");
    }
    // A refused delete or restore leaves the stored registry untouched.
    if (status == 0) s.save();
    return status;
}

}  // namespace vboxsim
