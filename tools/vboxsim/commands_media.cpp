// Storage and media commands: storagectl, storageattach, closemedium, showhdinfo, and the
// per-machine sharedfolder and bandwidthctl.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "commands.h"
#include "texts.h"
#include "util.h"

namespace vboxsim {

// Returns the value of the first entry whose key matches, or an empty string when there is none.
// An option given with an empty value therefore looks the same as one left out, and callers that
// must tell the two apart use has_option.
static std::string option(const std::vector<std::pair<std::string, std::string>>& opts, const std::string& key) {
    for (const auto& [k, v] : opts)
        if (k == key) return v;
    return "";
}

// Tests presence alone, whatever the value, which makes it the right check for flags such as
// --remove and --readonly and for values that may be empty, as with --setuuid.
static bool has_option(const std::vector<std::pair<std::string, std::string>>& opts, const std::string& key) {
    return std::any_of(opts.begin(), opts.end(), [&](const auto& o) { return o.first == key; });
}

// Adds, removes or changes one controller of a machine. The --name option picks the controller,
// --remove is handled first and ends the command, --add starts a new record, and with neither the
// existing record is edited. Registry changes reach storage only through the save() before each
// successful return.
int cmd_storagectl(const Args& args, const FaultEffects&) {
    if (args.empty()) return syntax_error("Missing machine name");
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    // parse_options starts at index 1 because args[0] is the machine. When it returns false it has
    // put the exit code to hand back in status.
    if (!parse_options(args, 1, opts, status, {"--remove"})) return status;
    std::string name = option(opts, "--name");
    if (name.empty()) return syntax_error("Storage controller name not specified");
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "storagectl");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    if (!check_mutable(*m, status)) return status;
    // The lookup is by exact name. The iterator serves all three paths: it must be valid to remove
    // or modify and must be end() to add, so nothing may insert into or erase from the controllers
    // before its last use.
    auto ctl = std::find_if(m->controllers.begin(), m->controllers.end(),
                            [&](const Controller& c) { return c.name == name; });
    if (has_option(opts, "--remove")) {
        if (ctl == m->controllers.end())
            return error(E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'",
                         "SessionMachine", "Machine", "RemoveStorageController(Bstr(pszCtl).raw())");
        // Removing a controller detaches its media; they stay registered.
        m->attachments.erase(std::remove_if(m->attachments.begin(), m->attachments.end(),
                                            [&](const Attachment& a) { return a.controller == name; }),
                             m->attachments.end());
        // The attachments go first because they refer to their controller by name. Left behind,
        // they would name a controller that no longer exists and would attach themselves to a
        // later one of the same name.
        m->controllers.erase(ctl);
        s.save();
        return 0;
    }
    // Edits are made on this separate record and stored only after the option loop has accepted
    // everything, so a bad option halfway through leaves the machine's controller as it was.
    Controller c;
    c.name = name;
    bool adding = has_option(opts, "--add");
    if (adding) {
        if (ctl != m->controllers.end())
            return error(E_OBJECT_IN_USE, "Storage controller named '" + name + "' already exists", "SessionMachine",
                         "Machine", "AddStorageController(Bstr(pszCtl).raw(), StorageBus_Null, ctl.asOutParam())");
        c.bus = option(opts, "--add");
        static const std::set<std::string> buses = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"};
        std::string bus_lower = c.bus;
        // The bus is matched without regard to case and kept in lower case, since the defaults
        // below and the slot checks in cmd_storageattach compare it with lower-case names. For
        // example "SATA" is stored as "sata".
        std::transform(bus_lower.begin(), bus_lower.end(), bus_lower.begin(), ::tolower);
        if (!buses.count(bus_lower)) return syntax_error("Invalid --add argument '" + c.bus + "'");
        c.bus = bus_lower;
        // Model and port count are only defaults here, and --controller and --portcount in the
        // loop below may replace them. Buses other than ide, sata and floppy share the last
        // choice, so "scsi" gives LsiLogic with 16 ports, while "ide" gives PIIX4 with 2.
        c.model = bus_lower == "ide" ? "PIIX4" : bus_lower == "sata" ? "IntelAhci" : bus_lower == "floppy" ? "I82078" : "LsiLogic";
        c.port_count = bus_lower == "ide" ? 2 : bus_lower == "sata" ? 30 : bus_lower == "floppy" ? 1 : 16;
    } else {
        if (ctl == m->controllers.end())
            return error(E_OBJECT_NOT_FOUND, "Could not find a storage controller named '" + name + "'",
                         "SessionMachine", "Machine", "GetStorageControllerByName");
        // Starting from a copy of the present record keeps every setting that the options do not
        // mention.
        c = *ctl;
    }
    // Options are applied in the order of the list, so if a key occurs twice the later value wins
    // here, unlike in option(), which takes the first.
    for (const auto& [k, v] : opts) {
        unsigned long long n = 0;
        if (k == "--name" || k == "--add") continue;
        if (k == "--controller") {
            // Model names are compared with case, and the spelling given is the one stored. The
            // model is not checked against the bus.
            static const std::set<std::string> models = {"PIIX3", "PIIX4", "ICH6", "IntelAHCI", "IntelAhci",
                                                         "LSILogic", "LsiLogic", "BusLogic", "LSILogicSAS",
                                                         "I82078", "USB", "NVMe", "VirtIO"};
            if (!models.count(v)) return syntax_error("Invalid --controller argument '" + v + "'");
            c.model = v;
        } else if (k == "--portcount" || k == "--sataportcount") {
            // Accepts 1 to 30 on any bus. The range test comes before the narrowing to int below,
            // so the cast cannot lose anything. Attachments already on higher ports are not looked
            // at when the count shrinks.
            if (!parse_uint(v, n) || n < 1 || n > 30)
                return error(E_INVALIDARG, "Invalid port count " + v, "StorageController", "StorageController",
                             "COMSETTER(PortCount)");
            c.port_count = static_cast<int>(n);
        } else if (k == "--hostiocache") {
            if (v != "on" && v != "off") return syntax_error("Invalid --hostiocache argument '" + v + "'");
            c.host_io_cache = v == "on";
        } else if (k != "--bootable") {
            // --bootable gets past this test but changes nothing in the record. Any other key not
            // handled above ends the command before the machine is touched.
            return syntax_error("Invalid parameter '" + k + "'");
        }
    }
    if (adding) m->controllers.push_back(c);
    else *ctl = c;
    s.save();
    return 0;
}

// Whether the file at `path` can be opened as a hard disk or DVD image. An image here is
// the guest script's text; what VirtualBox finds no storage format in is refused as it
// refuses it: a directory, an empty file, and the client's link file (a one-line
// "<soft_link>" text the client leaves in place of a project file).
static bool is_disk_image(const std::string& path) {
    // The order of the tests matters only for directories, which are ruled out before a stream is
    // opened on them.
    if (is_directory(path)) return false;
    std::ifstream in(path, std::ios::binary);
    std::string first_line;
    // getline fails on an empty file, which is how that case is refused. A file holding just a
    // newline gives an empty first line and is accepted.
    if (!in || !std::getline(in, first_line)) return false;
    // The marker counts anywhere in the first line, not only at its start. Later lines are not
    // read, so a script that mentions it further down still passes.
    return first_line.find("<soft_link>") == std::string::npos;
}

// Maps an attachment's --type to the type stored with a medium. Everything but "hdd" and
// "dvddrive" becomes "floppy", so callers must have checked the type first, as cmd_storageattach
// does.
static std::string medium_kind(const std::string& attach_type) {
    return attach_type == "hdd" ? "disk" : attach_type == "dvddrive" ? "dvd" : "floppy";
}

// Fills, replaces or empties one slot, which is identified by controller name, port and device
// together. The checks run from syntax to machine, controller, slot and medium, and the attachment
// list is changed only after all of them, just before save().
int cmd_storageattach(const Args& args, const FaultEffects&) {
    if (args.empty()) return syntax_error("Missing machine name");
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    if (!parse_options(args, 1, opts, status)) return status;
    std::string ctl_name = option(opts, "--storagectl");
    if (ctl_name.empty()) return syntax_error("Storage controller name not specified");
    // Port and device are optional and default to 0, the first slot of the controller.
    unsigned long long port = 0, device = 0;
    if (has_option(opts, "--port") && !parse_uint(option(opts, "--port"), port)) return syntax_error("Invalid port");
    if (has_option(opts, "--device") && !parse_uint(option(opts, "--device"), device)) return syntax_error("Invalid device");
    // Presence is tested rather than the value, because "none" and "emptydrive" are commands in
    // their own right and this option decides which path is taken.
    if (!has_option(opts, "--medium")) return syntax_error("Missing argument to '--medium'");
    // Unknown options are refused before the registry is read. Several of the names in this set
    // are accepted without any effect below; only --setuuid among the extras is acted on.
    for (const auto& [k, v] : opts) {
        static const std::set<std::string> known = {"--storagectl", "--port", "--device", "--type", "--medium",
                                                    "--setuuid", "--setparentuuid", "--mtype", "--nonrotational",
                                                    "--discard", "--hotpluggable", "--passthrough", "--tempeject",
                                                    "--bandwidthgroup", "--comment"};
        if (!known.count(k)) return syntax_error("Invalid parameter '" + k + "'");
    }
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "storageattach");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    if (!check_mutable(*m, status)) return status;
    auto ctl = std::find_if(m->controllers.begin(), m->controllers.end(),
                            [&](const Controller& c) { return c.name == ctl_name; });
    if (ctl == m->controllers.end())
        return error(E_OBJECT_NOT_FOUND, "Could not find a controller named '" + ctl_name + "'", "SessionMachine",
                     "Machine", "GetStorageControllerByName");
    // Only IDE has two devices per port, so an IDE controller with its default 2 ports offers 2 x
    // 2 = 4 slots. On other buses the device number has to be 0.
    int max_devices = ctl->bus == "ide" ? 2 : 1;
    // Both numbers count from zero, so with a port count of 2 the valid ports are 0 and 1.
    if (static_cast<int>(port) >= ctl->port_count || static_cast<int>(device) >= max_devices)
        return error(E_INVALIDARG,
                     "Invalid controller port " + std::to_string(port) + " or device " + std::to_string(device) +
                         " for controller '" + ctl_name + "'",
                     "SessionMachine", "Machine", "AttachDevice");
    std::string type = option(opts, "--type");
    // A floppy controller implies its type. On other buses a missing type stays empty, which the
    // detach path tolerates and the type check after it refuses.
    if (type.empty()) type = ctl->bus == "floppy" ? "fdd" : "";
    std::string medium = option(opts, "--medium");
    // Finds what occupies the slot now. Detaching needs an occupant, while attaching overwrites
    // one if present, so end() is an error only in the first case.
    auto slot = std::find_if(m->attachments.begin(), m->attachments.end(), [&](const Attachment& a) {
        return a.controller == ctl_name && a.port == static_cast<int>(port) && a.device == static_cast<int>(device);
    });
    // Detaching comes before the type check, so it needs no --type. It drops the attachment only,
    // and the medium stays registered until cmd_closemedium takes it out.
    if (medium == "none") {
        if (slot == m->attachments.end())
            return error(E_OBJECT_NOT_FOUND, "No storage device attached to device slot " + std::to_string(device) +
                                                 " on port " + std::to_string(port) + " of controller '" + ctl_name + "'",
                         "SessionMachine", "Machine", "DetachDevice");
        m->attachments.erase(slot);
        s.save();
        return 0;
    }
    if (type != "hdd" && type != "dvddrive" && type != "fdd")
        return syntax_error("Invalid --type argument '" + type + "'");
    // An attachment whose medium UUID and path are both empty stands for a drive with nothing in
    // it. cmd_startvm relies on the empty path to skip such drives when it checks files.
    Attachment a{ctl_name, static_cast<int>(port), static_cast<int>(device), type, "", ""};
    if (medium != "emptydrive") {
        // A registered medium supplies its own stored path. Anything else is taken as a file path
        // and made absolute, so that the stored path does not depend on the directory the command
        // was run from.
        Medium* known = s.reg.find_medium(medium);
        std::string path = known ? known->path : absolute_path(medium);
        if (!file_exists(path))
            return error(E_FILE_ERROR,
                         "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "Medium", "Medium",
                         "OpenMedium(Bstr(pszMedium).raw(), DeviceType_HardDisk, AccessMode_ReadWrite, fForceNewUuidOnOpen, pMedium.asOutParam())");
        // Floppy images skip the content check, so an empty file can be attached as a floppy but
        // not as a disk or DVD.
        if (type != "fdd" && !is_disk_image(path))
            return error(E_IPRT_ERROR,
                         "Could not get the storage format of the medium '" + path + "' (VERR_NOT_SUPPORTED)",
                         "Medium", "Medium",
                         "OpenMedium(Bstr(pszMedium).raw(), DeviceType_HardDisk, AccessMode_ReadWrite, fForceNewUuidOnOpen, pMedium.asOutParam())");
        // A medium keeps the kind it was registered with. One registered as "dvd" cannot be
        // attached with --type hdd until it is closed and registered afresh.
        if (known && known->type != medium_kind(type))
            return error(E_INVALIDARG, "Medium '" + path + "' is not of the type the device needs", "Medium",
                         "Medium", "AttachDevice");
        // Only hard disks are exclusive, and only between machines: DVD and floppy images may be
        // attached to several, and the same machine may already hold this disk, for instance when
        // it is attached again to its own slot.
        if (known && type == "hdd") {
            for (Machine* user : s.reg.users_of(known->uuid))
                if (user->uuid != m->uuid)
                    return error(E_OBJECT_IN_USE,
                                 "Medium '" + path + "' is already attached to the machine '" + user->name +
                                     "' (UUID: " + user->uuid + ")",
                                 "SessionMachine", "Machine", "AttachDevice");
        }
        // From here on the code works through md and no longer through known, which is null for a
        // medium not registered before.
        Medium& md = s.reg.register_medium(path, medium_kind(type));
        // The UUID may change only while no machine uses the medium, because attachments store it
        // and users_of looks them up by it. A changed UUID would leave them pointing at nothing.
        // With users present the option is passed over without an error.
        if (has_option(opts, "--setuuid") && type == "hdd" && s.reg.users_of(md.uuid).empty()) {
            std::string wanted = option(opts, "--setuuid");
            // Giving --setuuid an empty value asks for a fresh UUID.
            md.uuid = wanted.empty() ? new_uuid() : wanted;
        }
        // Copied after the possible UUID change above, so that the attachment carries the final
        // one.
        a.medium_uuid = md.uuid;
        a.medium_path = md.path;
    }
    // An occupied slot is replaced in place, so there is no need to detach first and a slot has at
    // most one attachment.
    if (slot != m->attachments.end()) *slot = a;
    else m->attachments.push_back(a);
    s.save();
    return 0;
}

// Takes a medium out of the registry and, with --delete, removes its file too. A file that exists
// but is not registered is accepted as well; without --delete nothing about it changes.
int cmd_closemedium(const Args& args, const FaultEffects&) {
    size_t i = 0;
    std::string kind = "disk";
    // The kind is optional and "disk" when left out. Only these three words are taken as a kind,
    // so "closemedium a.vdi" reads a.vdi as the medium.
    if (i < args.size() && (args[i] == "disk" || args[i] == "dvd" || args[i] == "floppy")) kind = args[i++];
    if (i >= args.size()) return syntax_error("Missing medium");
    std::string target = args[i++];
    bool del = false;
    for (; i < args.size(); i++) {
        if (args[i] == "--delete") del = true;
        else return syntax_error("Invalid parameter '" + args[i] + "'");
    }
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "closemedium");
    Medium* md = s.reg.find_medium(target);
    std::string path = md ? md->path : absolute_path(target);
    if (!md && !file_exists(path))
        return error(E_FILE_ERROR, "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                     "Medium", "Medium", "OpenMedium");
    if (md && md->type != kind)
        return error(E_OBJECT_NOT_FOUND, "Could not find a registered " + kind + " medium '" + path + "'",
                     "VirtualBox", "VirtualBox", "OpenMedium");
    if (md) {
        // A medium in use must stay registered, since the attachments of its users hold its UUID.
        // It has to be detached from every machine before it can be closed.
        auto users = s.reg.users_of(md->uuid);
        if (!users.empty())
            return error(E_OBJECT_IN_USE,
                         "Medium '" + path + "' cannot be closed because it is still attached to " +
                             std::to_string(users.size()) + " virtual machines",
                         "Medium", "Medium", "Close()");
        // The UUID is copied because md points into the list that remove_if is about to rearrange;
        // comparing through md would read shifted entries. md must not be used after the erase,
        // which is why path was copied earlier too.
        std::string uuid = md->uuid;
        s.reg.media.erase(std::remove_if(s.reg.media.begin(), s.reg.media.end(),
                                         [&](const Medium& x) { return x.uuid == uuid; }),
                          s.reg.media.end());
    }
    // A failed unlink counts as an error only if the file is still there, so a registered medium
    // whose file has already vanished can be closed with --delete. On a real failure the command
    // returns before save().
    if (del && unlink(path.c_str()) != 0 && file_exists(path))
        return error(E_FILE_ERROR, "Could not delete the medium storage unit '" + path + "'", "Medium", "Medium",
                     "DeleteStorage()");
    s.save();
    if (del) say("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    return 0;
}

// Prints a report on one disk, given by path or by a registered identifier. It is not purely a
// query, as the registration step below can write the registry.
int cmd_showhdinfo(const Args& args, const FaultEffects&) {
    if (args.size() != 1) return syntax_error("Incorrect number of parameters");
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "showhdinfo");
    Medium* md = s.reg.find_medium(args[0]);
    std::string path = md ? md->path : absolute_path(args[0]);
    if (!file_exists(path))
        return error(E_FILE_ERROR,
                     "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", "Medium", "Medium",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, pMedium.asOutParam())");
    if (md && md->type != "disk")
        return error(E_OBJECT_NOT_FOUND, "Could not find an open hard disk with location '" + path + "'",
                     "VirtualBox", "VirtualBox", "OpenMedium");
    // As VirtualBox does, asking about a disk file it does not know opens it, which registers
    // it; it stays registered until closed.
    if (!md) {
        if (!is_disk_image(path))
            return error(E_IPRT_ERROR,
                         "Could not get the storage format of the medium '" + path + "' (VERR_NOT_SUPPORTED)",
                         "Medium", "Medium",
                         "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, pMedium.asOutParam())");
        md = &s.reg.register_medium(path, "disk");
        // Unlike the other commands, this one checks the result of save(), because the UUID about
        // to be printed is of use to the caller only if the registry keeps it.
        if (!s.save()) return error(E_FAIL, "Cannot write the registry", "VirtualBox", "VirtualBox", "OpenMedium");
    }
    // Zeroed first, so that a failing stat call gives a size of 0 instead of an undefined one.
    struct stat st{};
    stat(path.c_str(), &st);
    // Rounds up to whole MiB by adding one less than a MiB before the shift: 0 bytes gives 0, 1
    // byte gives 1, and 1048577 bytes gives 2.
    long long mb = (static_cast<long long>(st.st_size) + (1 << 20) - 1) >> 20;
    // Only the UUID, location, sizes and users vary; the remaining lines are constant text.
    // Capacity and size on disk both come from the length of the file.
    std::string text = "UUID:           " + md->uuid + "\n";
    text += "Parent UUID:    base\n";
    text += "State:          created\n";
    text += "Type:           normal (base)\n";
    text += "Location:       " + path + "\n";
    text += "Storage format: VDI\n";
    text += "Format variant: dynamic default\n";
    text += "Capacity:       " + std::to_string(mb) + " MBytes\n";
    text += "Size on disk:   " + std::to_string(mb) + " MBytes\n";
    text += "Encryption:     disabled\n";
    auto users = s.reg.users_of(md->uuid);
    // The label appears on the first user's line and later lines are indented by the same 16
    // columns. With no users the section is left out altogether.
    for (size_t i = 0; i < users.size(); i++)
        text += std::string(i == 0 ? "In use by VMs:  " : "                ") + users[i]->name + " (UUID: " +
                users[i]->uuid + ")\n";
    say(text);
    return 0;
}

// Adds or removes a shared folder. The action comes first and the machine second here, the reverse
// of cmd_bandwidthctl, so options start at index 2 and the machine is args[1].
int cmd_sharedfolder(const Args& args, const FaultEffects&) {
    if (args.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = args[0];
    if (action != "add" && action != "remove") return syntax_error("Invalid parameter '" + action + "'");
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    if (!parse_options(args, 2, opts, status, {"--readonly", "--automount", "--transient"})) return status;
    std::string name = option(opts, "--name");
    if (name.empty()) return syntax_error("Shared folder name (--name) is required");
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "sharedfolder");
    Machine* m = s.reg.find_machine(args[1]);
    if (!m) return machine_not_found(args[1]);
    if (!check_mutable(*m, status)) return status;
    auto it = std::find_if(m->shared_folders.begin(), m->shared_folders.end(),
                           [&](const SharedFolder& f) { return f.name == name; });
    // Removal needs only the name and is finished before --hostpath is asked for.
    if (action == "remove") {
        if (it == m->shared_folders.end())
            return error(E_OBJECT_NOT_FOUND, "Could not find a shared folder named '" + name + "'.", "SessionMachine",
                         "Machine", "RemoveSharedFolder(Bstr(pszName).raw())");
        m->shared_folders.erase(it);
        s.save();
        return 0;
    }
    std::string host = option(opts, "--hostpath");
    if (host.empty()) return syntax_error("Shared folder host path (--hostpath) is required");
    // The empty test above makes reading host[0] meaningful. A relative path is refused, not
    // resolved, and whether the folder exists on the host is not checked.
    if (host[0] != '/')
        return error(E_INVALIDARG, "Shared folder path '" + host + "' is not absolute", "SharedFolder",
                     "SharedFolder", "CreateSharedFolder");
    // Adding never overwrites: to change a folder's path or flags it must be removed and added
    // again.
    if (it != m->shared_folders.end())
        return error(E_OBJECT_IN_USE,
                     "Shared folder named '" + name + "' already exists", "SessionMachine", "Machine",
                     "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)");
    // The flags are stored by presence alone. --transient is accepted by the parser but leaves no
    // trace in the record.
    m->shared_folders.push_back(SharedFolder{name, absolute_path(host), has_option(opts, "--readonly"),
                                             has_option(opts, "--automount")});
    s.save();
    return 0;
}

// Converts a limit to bytes per second, or returns -1 if it cannot be read. Capital suffixes are
// powers of 1024 bytes, small ones are decimal bits divided by 8, and a bare number means MiB. So
// "10M" is 10485760, "8m" is 8 x 125000 = 1000000, and "5" is 5242880.
long long bandwidth_limit_bytes(const std::string& limit) {
    if (limit.empty()) return -1;
    std::string digits = limit;
    long long multiplier = 1024 * 1024;
    // back() needs a non-empty string, which the return above ensures.
    switch (digits.back()) {
    case 'G': multiplier = 1024LL * 1024 * 1024; break;
    case 'M': multiplier = 1024 * 1024; break;
    case 'K': multiplier = 1024; break;
    case 'g': multiplier = 125000000; break;
    case 'm': multiplier = 125000; break;
    case 'k': multiplier = 125; break;
    // Zero marks that there was no suffix, so the last character is kept as a digit and the MiB
    // factor is restored below. An unknown letter also stays in and is left for parse_uint to
    // judge.
    default: multiplier = 0;
    }
    if (multiplier) digits.pop_back();
    else multiplier = 1024 * 1024;
    unsigned long long n = 0;
    // Dividing the maximum by the factor tests for overflow before multiplying. For "G" the
    // largest number allowed is 8589934591; one more would pass the signed 64-bit range and gives
    // -1.
    if (!parse_uint(digits, n) || n > static_cast<unsigned long long>(INT64_MAX / multiplier)) return -1;
    return static_cast<long long>(n) * multiplier;
}

// Lists, adds, changes or removes a machine's bandwidth groups. Adding and removing require
// check_mutable to agree, while listing and setting a limit do not.
int cmd_bandwidthctl(const Args& args, const FaultEffects&) {
    if (args.size() < 2) return syntax_error("Not enough parameters");
    const std::string& action = args[1];
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "bandwidthctl");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    if (action == "list") {
        // The limit is printed as it was typed, suffix included, because the registry keeps the
        // text and not the byte count.
        for (const auto& g : m->bandwidth_groups)
            say("Name: '" + g.name + "', Type: " + g.type + ", Limit: " + g.limit + "\n");
        return 0;
    }
    if (args.size() < 3) return syntax_error("Bandwidth group name is required");
    const std::string& group = args[2];
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    if (!parse_options(args, 3, opts, status)) return status;
    auto it = std::find_if(m->bandwidth_groups.begin(), m->bandwidth_groups.end(),
                           [&](const BandwidthGroup& g) { return g.name == group; });
    std::string limit = option(opts, "--limit");
    // The conversion serves only as a check here. It runs for every action past "list", so a
    // malformed limit is refused even with "remove".
    if (!limit.empty() && bandwidth_limit_bytes(limit) < 0) return syntax_error("Invalid --limit argument '" + limit + "'");
    if (action == "add") {
        if (!check_mutable(*m, status)) return status;
        std::string type = option(opts, "--type");
        if (type != "disk" && type != "network") return syntax_error("Invalid bandwidth group type '" + type + "'");
        if (it != m->bandwidth_groups.end())
            return error(E_OBJECT_IN_USE, "Bandwidth group named '" + group + "' already exists", "BandwidthControl",
                         "BandwidthControl", "CreateBandwidthGroup(name.raw(), enmType, cMaxBytesPerSec)");
        // A group created without --limit stores "0", so the field is not left empty.
        m->bandwidth_groups.push_back(BandwidthGroup{group, type, limit.empty() ? "0" : limit});
    } else if (action == "set" || action == "remove") {
        if (it == m->bandwidth_groups.end())
            return error(E_OBJECT_NOT_FOUND, "Could not find a bandwidth group named '" + group + "'",
                         "BandwidthControl", "BandwidthControl", "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())");
        if (action == "set") {
            if (limit.empty()) return syntax_error("Missing argument to '--limit'");
            it->limit = limit;   // a limit may change while the machine runs
        } else {
            if (!check_mutable(*m, status)) return status;
            m->bandwidth_groups.erase(it);
        }
    } else {
        return syntax_error("Invalid parameter '" + action + "'");
    }
    s.save();
    return 0;
}

}  // namespace vboxsim
