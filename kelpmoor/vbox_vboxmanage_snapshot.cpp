// Snapshots: checkpoints are taken as snapshots of the running machine, only the newest one
// is kept, and a restarted task restores the current one before the machine starts.
#include <string>

#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");

    pause();
    VBOX_COMMAND command("snapshot");
    command.quoted(vm_name).add("take").value("nuvix_" +
                                              std::to_string(static_cast<int>(elapsed_time)));
    std::string output;
    // The machine stays paused when the snapshot fails; the caller sees it in the result.
    int retval = vbm_popen(command, output, "create new snapshot", true, true, true);
    if (retval) return retval;

    resume();
    poll(false);

    retval = cleanup_snapshots(false);
    if (retval == 0) vboxlog_msg("Checkpoint completed.");
    return retval;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    // Removing the machine deletes every snapshot, and failures then are no news.
    bool log_error = !delete_active;
    VBOX_COMMAND command("snapshot");
    command.quoted(vm_name).add("list");
    std::string output;
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", log_error, false, true);
    // VirtualBox says so and exits with a failure when there is nothing to list.
    if (output.find("does not have any snapshots") != std::string::npos) return 0;
    if (retval) return retval;

    // Every line, the first included, now follows a line break. The list is walked from the
    // bottom, so children go before their parents; text after the last line break is not a
    // line.
    output.insert(0, " \n");
    static const std::string uuid_key = "(UUID: ";
    size_t end = output.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t begin = output.rfind('\n', end - 1);
        if (begin == std::string::npos) break;
        std::string line = output.substr(begin + 1, end - begin - 1);
        end = begin;

        if (line.find("does not have any snapshots") != std::string::npos) return 0;
        // "*" marks the current snapshot, which is kept unless everything goes.
        if (!delete_active && line.find('*') != std::string::npos) continue;
        size_t uuid_at = line.find(uuid_key);
        if (uuid_at == std::string::npos) continue;
        uuid_at += uuid_key.size();
        std::string uuid = line.substr(uuid_at, line.find(')', uuid_at) - uuid_at);

        vboxlog_msg("Deleting stale snapshot.");
        VBOX_COMMAND remove("snapshot");
        remove.quoted(vm_name).add("delete").quoted(uuid);
        std::string answer;
        retval = vbm_popen(remove, answer, "delete stale snapshot", log_error, false, true);
        if (retval) return retval;
    }
    return 0;
}

namespace {

// Whether the machine has a current snapshot: false only when VirtualBox says it has none;
// a list that cannot be read leaves the restore to find out.
bool has_current_snapshot(VBOX_VM& vm) {
    VBOX_COMMAND command("snapshot");
    command.quoted(vm.vm_name).add("list");
    std::string output;
    vm.vbm_popen(command, output, "enumerate snapshot(s)", false, false, true);
    return output.find("does not have any snapshots") == std::string::npos;
}

}  // namespace

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    // A kill between the machine's creation and its first snapshot, or while the machine was
    // being removed at the task's end, leaves it without one: the task goes on from its
    // checkpoint, with the guest started afresh.
    if (!has_current_snapshot(*this)) {
        vboxlog_msg("VM has no snapshot to restore: the guest starts over, and the task goes "
                    "on from its checkpoint.");
        return 0;
    }
    vboxlog_msg("Restore from previously saved snapshot.");

    VBOX_COMMAND command("snapshot");
    command.quoted(vm_name).add("restorecurrent");
    std::string output;
    int retval = vbm_popen(command, output, "restore current snapshot", true, false, true);
    if (retval == 0) vboxlog_msg("Restore completed.");
    return retval;
}

}  // namespace vboxmanage
