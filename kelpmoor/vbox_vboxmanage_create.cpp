// Creation: one fixed sequence of VBoxManage commands that builds, configures and registers
// the task's machine. The machine is registered by the first command, so a failure later on
// leaves a half-built machine registered; the caller decides whether to remove it.
#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "app_init_data.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "network.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// The test is a case-sensitive substring search, so a match inside a longer word counts too.
bool contains(const std::string& text, const char* s) {
    return text.find(s) != std::string::npos;
}

// True when the client's version is strictly newer than major.minor.release.
bool is_nuvix_client_version_newer(const APP_INIT_DATA& init, int major, int minor, int release) {
    // The first field that differs decides and later ones are not looked at: 7.3.0 against 7.2.16
    // ties on the major number, then 3 > 2 makes it newer although its release is lower.
    if (init.major_version != major) return init.major_version > major;
    if (init.minor_version != minor) return init.minor_version > minor;
    return init.release > release;
}

// The job's memory size in whole megabytes, cut towards zero. The job file comes from
// outside, so a size no int can hold is held at the limit (VirtualBox then refuses it)
// rather than converted with undefined result.
int memory_megabytes(double mb) {
    // NaN compares false with both limits below, so without its own test it would reach the cast,
    // which is undefined for it.
    if (std::isnan(mb)) return 0;
    // Both limits are tested before the cast because converting an out-of-range double to int is
    // undefined. With a 32-bit int, 3e9 gives INT_MAX.
    if (mb >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (mb <= static_cast<double>(INT_MIN)) return INT_MIN;
    // The cast drops the fraction: 2048.9 becomes 2048.
    return static_cast<int>(mb);
}

// A command whose failure ends creation: retried, logged, its result returned.
int required(VBOX_BASE& vm, const VBOX_COMMAND& command, const char* item) {
    // What the command prints is thrown away; only the result matters. create_vm tests it in an if
    // and returns at once when it is not zero, so no later step runs on a machine that lacks this
    // one.
    std::string output;
    return vm.vbm_popen(command, output, item, true, true, true);
}

// A command for an option older VirtualBox versions may not know; the machine works
// without it, so its result is ignored.
void best_effort(VBOX_BASE& vm, const VBOX_COMMAND& command, const char* item) {
    // It differs from required in the first two flags and in dropping the result, so create_vm
    // cannot learn of a failure here and carries on.
    std::string output;
    vm.vbm_popen(command, output, item, false, false, true);
}

}  // namespace

// The order of the steps carries meaning: the machine must exist before anything can modify it, a
// storage controller must exist before a medium is attached to it, and the web port must join
// port_forwards before the rules are written. Fields set on the way keep their values when a later
// step fails.
int VBOX_VM::create_vm() {
    // The pointer is dereferenced untested, so the runtime must already hold its init data when
    // this is called.
    const APP_INIT_DATA& init = *vbox_runtime.init_data();
    std::string slot;
    // The slot directory is the base folder of the machine and the start of the paths of its
    // media, floppy image and "shared" folder.
    get_slot_directory(slot);

    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);
    // Set before the first command because every command below names the machine by it. It stays
    // set after a failure, which lets deregister_vm find a half-built machine.
    vm_name = vm_master_name;

    // Contextualisation needs a third drive port, which the default IDE controller lacks.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        // This must happen before the storagectl command is built, since that reads both fields.
        // The "sata" type also selects the three-port option there, giving ports 0 to 2 for the
        // ISO, the cache disk and the guest additions.
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    // Each call builds a new command from the current vm_name, so callers can append values to the
    // result without affecting one another.
    auto modifyvm = [this](const char* options) {
        return VBOX_COMMAND("modifyvm").quoted(vm_name).add(options);
    };

    // --register makes VirtualBox know the machine by name, which the commands after it rely on.
    // --basefolder puts its definition under the slot, where register_vm looks for it.
    if (int r = required(*this,
                         VBOX_COMMAND("createvm --name")
                             .quoted(vm_name)
                             .add("--basefolder")
                             .quoted(slot)
                             .add("--ostype")
                             .quoted(os_name)
                             .add("--register"),
                         "create"))
        return r;

    // The description is only text for people to read, so the machine runs as well without it.
    best_effort(
        *this,
        VBOX_COMMAND("modifyvm").quoted(vm_name).add("--description").quoted(vm_master_description),
        "modifydescription");

    // Converted once, so the log line and the command show the same number.
    const int memory = memory_megabytes(memory_size_mb);
    vboxlog_msg("Setting Memory Size for VM. (%dMB)", memory);
    if (int r = required(*this, modifyvm("--memory").value(std::to_string(memory)), "modifymem"))
        return r;

    vboxlog_msg("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
    // The count is a string handed on as it stands; the acceleration check further down compares
    // the same string with "1".
    if (int r = required(*this, modifyvm("--cpus").value(vm_cpu_count), "modifycpu")) return r;

    vboxlog_msg("Setting Chipset Options for VM.");
    // VirtualBox needs the I/O APIC for guests with more than one virtual CPU and for 64-bit
    // guests, so a failure here ends creation.
    if (int r = required(*this, modifyvm("--acpi on --ioapic on"), "modifychipset")) return r;

    vboxlog_msg("Setting Boot Options for VM.");
    // The hard disk is tried first and the DVD drive second; the other two places are cleared so
    // that nothing else is tried.
    if (int r = required(*this, modifyvm("--boot1 disk --boot2 dvd --boot3 none --boot4 none"),
                         "modifyboot"))
        return r;

    // The cable stays unplugged until the network switch below decides.
    if (network_bridged_mode) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        if (int r = required(*this, modifyvm("--nic1 bridged --cableconnected1 off"),
                             "set bridged mode"))
            return r;

        std::string iface;
        get_default_network_interface(iface);
        vboxlog_msg("Setting Bridged Interface. (%s)", iface.c_str());
        // Interface names can hold spaces, so the name goes in quoted.
        if (int r = required(*this, modifyvm("--bridgeadapter1").quoted(iface),
                             "set bridged interface"))
            return r;
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        // With the DNS proxy on, the NAT engine passes the guest's name queries on to the host's
        // name servers.
        if (int r = required(*this, modifyvm("--nic1 nat --natdnsproxy1 on --cableconnected1 off"),
                             "set nat mode"))
            return r;
    }

    if (enable_network) {
        vboxlog_msg("Enabling VM Network Access.");
        // This sets only the state the machine begins with; set_network_access can change it
        // later.
        if (int r = required(*this, modifyvm("--cableconnected1 on"), "enable network")) return r;
    } else {
        vboxlog_msg("Disabling VM Network Access.");
        if (int r = required(*this, modifyvm("--cableconnected1 off"), "disable network")) return r;
    }

    vboxlog_msg("Disabling USB Support for VM.");
    // From here to the drag and drop command a refusal is ignored, and the device or feature
    // concerned then keeps VirtualBox's own default.
    best_effort(*this, modifyvm("--usb off"), "modifyusb");
    vboxlog_msg("Disabling COM Port Support for VM.");
    // Both serial ports go in one command, so they are accepted or refused together.
    best_effort(*this, modifyvm("--uart1 off --uart2 off"), "modifycom");
    vboxlog_msg("Disabling LPT Port Support for VM.");
    best_effort(*this, modifyvm("--lpt1 off --lpt2 off"), "modifylpt");
    vboxlog_msg("Disabling Audio Support for VM.");
    best_effort(*this, modifyvm("--audio none"), "modifyaudio");
    vboxlog_msg("Disabling Clipboard Support for VM.");
    best_effort(*this, modifyvm("--clipboard disabled"), "modifyclipboard");
    vboxlog_msg("Disabling Drag and Drop Support for VM.");
    best_effort(*this, modifyvm("--draganddrop disabled"), "modifydragdrop");

    // Hardware acceleration: off when the processor lacks it, when we already run inside a
    // hypervisor, or when an earlier run (or an old client's single-CPU fallback) says so.
    const std::string features = init.host_info.p_features;
    // The flag only ever goes from false to true. The checks below can therefore each log their
    // own reason, and one reason is enough to turn acceleration off.
    bool disable_acceleration = false;
    // "vmx" is the processor flag for Intel's extensions and "svm" the one for AMD's; either will
    // do.
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        disable_acceleration = true;
        vboxlog_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
            "hardware acceleration support.");
    }
    // Processors seen from inside a virtual machine commonly carry this flag, and it overrides a
    // "vmx" or "svm" found above.
    if (contains(features, "hypervisor")) {
        disable_acceleration = true;
        vboxlog_msg(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration "
            "support.");
    }
    // Newer clients report an earlier failure in vm_extensions_disabled, so a single CPU means
    // nothing special there: client 8.0.0 with one CPU keeps acceleration if the other checks
    // pass, while client 7.0.0 with one CPU loses it.
    if (is_nuvix_client_version_newer(init, 7, 2, 16)) {
        if (init.vm_extensions_disabled) {
            disable_acceleration = true;
            vboxlog_msg(
                "Hardware acceleration failed with previous execution. Disabling "
                "VirtualBox hardware acceleration support.");
        }
    } else if (vm_cpu_count == "1") {
        vboxlog_msg(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
        vboxlog_msg(
            "NOTE: Upgrading to NUVIX 7.2.16 or better may re-enable hardware "
            "acceleration.");
    }
    // VirtualBox marks its 64-bit guest types with this ending, as in "Ubuntu_64".
    if (os_name.find("_64") != std::string::npos) {
        // A 64-bit guest cannot run without acceleration.
        if (disable_acceleration) {
            vboxlog_msg(
                "ERROR: Invalid configuration.  VM type requires acceleration but the "
                "current configuration cannot support it.");
            // The machine is registered by now but has no storage controller yet, so it holds none
            // of the job's media.
            return ERR_INVALID_PARAM;
        }
    } else if (disable_acceleration) {
        vboxlog_msg("Disabling hardware acceleration support for virtualization.");
        // Only a guest that is not 64-bit gets here. When acceleration is allowed no command is
        // sent, and VirtualBox's default stands.
        if (int r = required(*this, modifyvm("--hwvirtex off"), "VT-x/AMD-V support")) return r;
    }

    vboxlog_msg("Adding storage controller(s) to VM.");
    // The command is built in steps because some options depend on the bus. The controller's name
    // must match the one attach uses below.
    VBOX_COMMAND controller = VBOX_COMMAND("storagectl")
                                  .quoted(vm_name)
                                  .add("--name")
                                  .quoted("Hard Disk Controller")
                                  .add("--add")
                                  .quoted(vm_disk_controller_type)
                                  .add("--controller")
                                  .quoted(vm_disk_controller_model);
    // The type is compared in all-lowercase and all-uppercase spelling only; a mixed one such as
    // "Sata" would get none of the extra options.
    const std::string& bus = vm_disk_controller_type;
    const bool sata = bus == "sata" || bus == "SATA";
    if (sata || bus == "scsi" || bus == "SCSI" || bus == "sas" || bus == "SAS") {
        // Without the host's I/O cache, guest disk traffic bypasses the host's file cache instead
        // of being held in host memory a second time.
        controller.add("--hostiocache off");
    }
    // Three ports cover the highest port number used below, port 2 for the guest additions.
    if (sata) {
        // The option was renamed in 4.3.
        controller.add(is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3"
                                                            : "--sataportcount 3");
    }
    if (int r = required(*this, controller, "add storage controller (fixed disk)")) return r;

    if (enable_floppyio) {
        // The floppy drive needs a controller of its own, and the floppy attachment further down
        // finds it by this name.
        if (int r = required(*this,
                             VBOX_COMMAND("storagectl")
                                 .quoted(vm_name)
                                 .add("--name")
                                 .quoted("Floppy Controller")
                                 .add("--add floppy"),
                             "add storage controller (floppy)"))
            return r;
    }

    // Hard disks get a fresh UUID on attachment, so a copy of an image used elsewhere fits.
    auto attach = [&](const char* port, const char* type, const std::string& medium) {
        // For example, attach("0", "dvddrive", path) asks for port 0, device 0, type dvddrive and
        // that path, without --setuuid. The lambda only builds the command; the caller runs it.
        VBOX_COMMAND c = VBOX_COMMAND("storageattach")
                             .quoted(vm_name)
                             .add("--storagectl")
                             .quoted("Hard Disk Controller")
                             .add("--port")
                             .add(port)
                             .add("--device 0 --type")
                             .add(type);
        // The type is wrapped in a std::string because == on two char pointers would compare
        // addresses, not text.
        if (std::string(type) == "hdd") c.add("--setuuid").quoted("");
        return c.add("--medium").quoted(medium);
    };
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
        // Port numbers are fixed by role, not by what is present: the ISO takes 0, the cache disk
        // 1 and the additions 2. Port 1 simply stays empty when there is no cache disk.
        if (int r = required(*this, attach("0", "dvddrive", medium_path(slot, iso_image_filename)),
                             "storage attach (ISO 9660 image)"))
            return r;
        // An empty path means no additions ISO is known, and the machine is built without it. The
        // path is used as it is, since the ISO does not come from the slot.
        if (!virtualbox_guest_additions.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            if (int r = required(*this, attach("2", "dvddrive", virtualbox_guest_additions),
                                 "storage attach (guest additions image)"))
                return r;
        }
        if (enable_cache_disk) {
            vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
            if (int r = required(*this, attach("1", "hdd", medium_path(slot, cache_disk_filename)),
                                 "storage attach (cached disk)"))
                return r;
        }
    } else {
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
        // The job's own image takes port 0 and the additions port 1, so two ports are enough here
        // and the controller model needs no change.
        if (int r = required(*this, attach("0", "hdd", medium_path(slot, image_filename)),
                             "storage attach (fixed disk)"))
            return r;
        if (!virtualbox_guest_additions.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            if (int r = required(*this, attach("1", "dvddrive", virtualbox_guest_additions),
                                 "storage attach (guest additions image)"))
                return r;
        }
    }

    if (enable_floppyio) {
        // A fresh, zeroed image; the controller keeps the channel even when it failed.
        floppy_channel = std::make_unique<FloppyIONS::FloppyIO>(floppy_image_filename, 0);
        // The channel is a member because read_floppy and write_floppy use it while the machine
        // runs. Its error fields are read here before returning.
        if (!floppy_channel->ready()) {
            vboxlog_msg("Creating virtual floppy image failed.");
            vboxlog_msg("Error Code '%d' Error Message '%s'", floppy_channel->error_code,
                        floppy_channel->error_text.c_str());
            return ERR_FWRITE;
        }
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        // The image must exist before VirtualBox is told to attach it, so this follows the
        // channel's creation. VirtualBox gets a path under the slot while the channel was given
        // the bare file name, so the two agree only when this process works in the slot directory.
        if (int r = required(*this,
                             VBOX_COMMAND("storageattach")
                                 .quoted(vm_name)
                                 .add("--storagectl")
                                 .quoted("Floppy Controller")
                                 .add("--port 0 --device 0 --medium")
                                 .quoted(slot + "/" + floppy_image_filename),
                             "storage attach (floppy disk)"))
            return r;
    }

    // The group set_network_usage adjusts later; unlimited until the user's preferences say.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        // The name must stay vm_name plus "_net", because set_network_usage looks for the group
        // under it. Up to version 4.2.0 no group is made, and that method sets the adapter speed
        // instead.
        if (int r = required(*this,
                             VBOX_COMMAND("bandwidthctl")
                                 .quoted(vm_name)
                                 .add("add")
                                 .quoted(vm_name + "_net")
                                 .add("--type network --limit 1024G"),
                             "network throttle group (add)"))
            return r;
    }

    if (enable_network) {
        // The web application's port: a free loopback port when the job or the checkpoint
        // names none; the driver announces it and keeps it in the checkpoint.
        if (pf_guest_port) {
            // The web port is turned into an ordinary entry of port_forwards, so the loop below
            // writes its rule along with the others. It is not marked remote, which keeps it on
            // the loopback address.
            VBOX_PORT_FORWARD web;
            web.host_port = pf_host_port;
            web.guest_port = pf_guest_port;
            web.is_remote = false;
            // Zero stands for no port chosen yet; a port that is already set is kept, so the
            // address announced earlier still holds.
            if (!web.host_port) {
                int retval = nuvix_get_port(false, web.host_port);
                if (retval) return retval;
            }
            // Stored back in the member so that the driver can read the port that was picked.
            pf_host_port = web.host_port;
            port_forwards.push_back(web);
        }
        // Rules not marked remote listen on the loopback address only.
        for (const VBOX_PORT_FORWARD& pf : port_forwards) {
            vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
            const std::string rule = std::string(",tcp,") + (pf.is_remote ? "" : "127.0.0.1") +
                                     "," + std::to_string(pf.host_port) + ",," +
                                     std::to_string(pf.guest_port);
            // Each rule is a command of its own, so a failure leaves the rules before it in place.
            if (int r = required(*this, modifyvm("--natpf1").quoted(rule),
                                 "add updated port forwarding rule"))
                return r;
        }
    }

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        // A missing extension pack is not an error: the machine is built without remote desktop
        // and rd_host_port is left alone.
        if (is_extpack_installed()) {
            // Unlike the web port, this one is asked for anew on every creation, whatever
            // rd_host_port held before.
            int retval = nuvix_get_port(false, rd_host_port);
            if (retval) return retval;
            // The server takes no password, so it must only be reachable from this host: it
            // listens on the loopback address, where the driver announces it.
            if (int r =
                    required(*this,
                             modifyvm("--vrde on --vrdeextpack default --vrdeauthlibrary default "
                                      "--vrdeauthtype null --vrdeport")
                                 .value(std::to_string(rd_host_port))
                                 .add("--vrdeaddress 127.0.0.1"),
                             "remote desktop"))
                return r;
        } else {
            vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        }
    }

    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        // The guest mounts the folder by the name "shared"; a guest that expects it depends on
        // that exact word.
        if (int r = required(*this,
                             VBOX_COMMAND("sharedfolder add")
                                 .quoted(vm_name)
                                 .add("--name")
                                 .quoted("shared")
                                 .add("--hostpath")
                                 .quoted(slot + "/shared"),
                             "enable shared dir"))
            return r;
    }

    if (enable_scratch_directory) {
        vboxlog_msg("Enabling scratch shared directory for VM.");
        // This works like the share above, but the host path is virtualbox_scratch_directory as
        // configured, not a folder under the slot.
        if (int r = required(*this,
                             VBOX_COMMAND("sharedfolder add")
                                 .quoted(vm_name)
                                 .add("--name")
                                 .quoted("scratch")
                                 .add("--hostpath")
                                 .quoted(virtualbox_scratch_directory),
                             "enable scratch shared dir"))
            return r;
    }

    // Zero means every required command succeeded; best-effort options may still have been
    // refused. The machine is registered but not running, since starting it is left to start.
    return 0;
}

}  // namespace vboxmanage
