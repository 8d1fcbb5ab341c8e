// Registration and teardown: whether the task's machine is registered, registering a
// definition left in the slot, removing the machine with its media, and removing what a
// broken earlier run left holding this task's disk.
#include <string>

#include "app_init_data.h"
#include "error_numbers.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const std::string& s) {
    return text.find(s) != std::string::npos;
}

// A teardown step: its failure is no failure of the teardown, so it is neither retried nor
// logged (the trace keeps it).
void teardown_step(VBOX_BASE& vm, const VBOX_COMMAND& command, const char* item) {
    std::string output;
    vm.vbm_popen(command, output, item, false, false, true);
}

// "closemedium KIND "{path}"", with --delete when the file is to go too.
VBOX_COMMAND closemedium(const char* kind, const std::string& path, bool delete_file) {
    VBOX_COMMAND c = VBOX_COMMAND("closemedium").add(kind).quoted(path);
    if (delete_file) c.add("--delete");
    return c;
}

// The UUID of the first machine showhdinfo names on its "In use by VMs:" line
// ("NAME (UUID: ...)"); empty when no machine uses the disk.
std::string user_machine_uuid(const std::string& output) {
    size_t users = output.find("In use by VMs:");
    if (users == std::string::npos) return "";
    const std::string marker = "(UUID: ";
    size_t start = output.find(marker, users);
    if (start == std::string::npos) return "";
    start += marker.size();
    size_t end = output.find(')', start);
    return output.substr(start, end == std::string::npos ? end : end - start);
}

}  // namespace

int VBOX_VM::is_registered() {
    // vm_name is not set yet when this is asked.
    VBOX_COMMAND command =
        VBOX_COMMAND("showvminfo").quoted(vm_master_name).add("--machinereadable");
    std::string output;
    int retval = vbm_popen(command, output, "registration detection", false, false, true);
    if (retval == ERR_TIMEOUT) return retval;
    if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    if (retval == 0 && contains(output, "name=\"" + vm_master_name + "\"")) return 0;
    // A failed query, or an answer that does not name the machine; the latter still counts
    // as registered, since VirtualBox did not say it was unknown.
    vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", retval,
                command.text().c_str(), output.c_str());
    return retval;
}

int VBOX_VM::register_vm() {
    const APP_INIT_DATA& init = *vbox_runtime.init_data();
    std::string slot;
    get_slot_directory(slot);

    vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);
    vm_name = vm_master_name;

    std::string output;
    return vbm_popen(
        VBOX_COMMAND("registervm").quoted(slot + "/" + vm_name + "/" + vm_name + ".vbox"), output,
        "register", true, true, true);
}

int VBOX_VM::deregister_vm(bool delete_media) {
    std::string slot;
    get_slot_directory(slot);
    const APP_INIT_DATA& init = *vbox_runtime.init_data();

    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), init.slot);

    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        teardown_step(
            *this,
            VBOX_COMMAND("bandwidthctl").quoted(vm_name).add("remove").quoted(vm_name + "_net"),
            "network throttle group (remove)");
    }

    // With the controllers gone no medium is attached any more, so unregistering with
    // --delete removes the machine's own files but none of the job's media.
    vboxlog_msg("Removing storage controller(s) from VM.");
    teardown_step(*this,
                  VBOX_COMMAND("storagectl")
                      .quoted(vm_name)
                      .add("--name")
                      .quoted("Hard Disk Controller")
                      .add("--remove"),
                  "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        teardown_step(*this,
                      VBOX_COMMAND("storagectl")
                          .quoted(vm_name)
                          .add("--name")
                          .quoted("Floppy Controller")
                          .add("--remove"),
                      "deregister storage controller (floppy disk)");
    }

    vboxlog_msg("Removing VM from VirtualBox.");
    teardown_step(*this, VBOX_COMMAND("unregistervm").quoted(vm_name).add("--delete"), "delete VM");

    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        teardown_step(*this, closemedium("dvd", medium_path(slot, iso_image_filename),
                                             delete_media && is_slot_medium(iso_image_filename)),
                      "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            teardown_step(*this,
                          closemedium("disk", medium_path(slot, cache_disk_filename),
                                      delete_media && is_slot_medium(cache_disk_filename)),
                          "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        teardown_step(*this, closemedium("disk", medium_path(slot, image_filename),
                                         delete_media && is_slot_medium(image_filename)),
                      "remove virtual disk");
    }

    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        teardown_step(*this,
                      closemedium("floppy", slot + "/" + floppy_image_filename, delete_media),
                      "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot;
    get_slot_directory(slot);

    // With contextualisation the cache disk is the one a machine keeps; otherwise the image.
    const std::string& disk = enable_isocontextualization ? cache_disk_filename : image_filename;
    std::string output;
    int retval = vbm_popen(VBOX_COMMAND("showhdinfo").quoted(medium_path(slot, disk)), output,
                           "get HDD info", true, true, true);
    if (retval) return retval;

    std::string uuid = user_machine_uuid(output);
    if (!uuid.empty()) {
        // The machine may have any name; its UUID addresses it whatever it is called.
        vm_name = uuid;
        return deregister_vm(false);
    }
    if (!enable_isocontextualization) {
        // The disk is registered without a machine: only the registrations go.
        teardown_step(*this, closemedium("disk", medium_path(slot, image_filename), false),
                      "remove virtual disk");
        if (enable_floppyio) {
            teardown_step(*this, closemedium("floppy", slot + "/" + floppy_image_filename, false),
                          "remove virtual floppy disk");
        }
    }
    return 0;
}

bool VBOX_VM::is_disk_image_registered() {
    std::string slot;
    get_slot_directory(slot);

    // VirtualBox answers for any disk file: asking opens the medium, which registers it. What
    // matters is whether a machine holds it; a medium no machine uses (opened by this very
    // query, or left registered alone) is closed again, so nothing of the task's stays in
    // VirtualBox's media registry and creation attaches the file afresh.
    auto registered = [&](const std::string& file) {
        std::string output;
        int retval = vbm_popen(VBOX_COMMAND("showhdinfo").quoted(medium_path(slot, file)), output,
                               "hdd registration", false, false, true);
        bool known = retval == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
                     !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
                     !contains(output, "does not match the value");
        if (!known) return false;
        if (!user_machine_uuid(output).empty()) return true;
        teardown_step(*this, closemedium("disk", slot + "/" + file, false), "remove virtual disk");
        return false;
    };
    if (registered(image_filename)) return true;
    if (enable_isocontextualization && enable_cache_disk) return registered(cache_disk_filename);
    return false;
}

}  // namespace vboxmanage
