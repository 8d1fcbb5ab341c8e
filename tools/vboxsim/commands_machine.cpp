// Machine commands: list, createvm, modifyvm, registervm, unregistervm, showvminfo.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "commands.h"
#include "texts.h"
#include "util.h"
#include "vm.h"

namespace vboxsim {

// The lock is declared before the registry, so it is taken first and stays held until the Session
// goes out of scope, which puts a command's load, change and save under one lock. When the lock is
// not held or the load fails, ok stays false and the commands here return an error before touching
// reg. The rest of the constructor brings the recorded states into line with the processes that
// exist, so commands can rely on m.state.
Session::Session() {
    if (!lock.held() || !load_registry(reg)) return;
    ok = true;
    bool changed = false;
    for (auto& m : reg.machines) {
        if (m.state == "onlinesnapshotting") {
            // The call may leave the state as it was, so the registry counts as changed only when
            // the state has moved on. This comes before the process check because the restored
            // state may itself be a running one, which is then tested in the same pass.
            end_abandoned_snapshot(m);
            changed = changed || m.state != "onlinesnapshotting";
        }
        // A machine without a recorded session_pid gets 0 here without a lookup, so a running
        // state with no recorded process is treated the same as one whose process has gone.
        long pid = m.session_pid ? vm_process_of(m.uuid) : 0;
        if (is_running_state(m.state) && pid == 0) {
            m.session_pid = 0;
            changed = true;
            // From 7.0 a machine that dies while restoring keeps the saved state it came from.
            if (version_at_least(7, 0) && !m.saved_file.empty()) {
                vm_log(m, "vboxsim: the VM process has gone; the machine is aborted, its saved state kept");
                set_state(m, "aborted-saved");
                // Skips the plain "aborted" below, which would overwrite the state just set and
                // lose the difference that check_mutable and a later start depend on.
                continue;
            }
            vm_log(m, "vboxsim: the VM process has gone; the machine is aborted");
            set_state(m, "aborted");
        } else if (m.session_pid && pid == 0) {
            // The state is not a running one, so it stays as it is and only the stale process
            // number is cleared, as for a machine recorded "saved" whose process has since ended.
            m.session_pid = 0;
            changed = true;
        }
    }
    // Saves only after a correction, so a command that merely reads, such as list or showvminfo,
    // normally leaves the registry file unwritten.
    if (changed) save();
}

// A running state or a live process behind session_pid locks the machine, which also covers a VM
// whose process exists before its state says it runs. Saved states are refused next, since a
// changed configuration would no longer match the saved memory. On true, status is left untouched.
// The caller must hold a Session, because the answer depends on the states its constructor
// corrected.
bool check_mutable(const Machine& m, int& status) {
    if (is_running_state(m.state) || (m.session_pid && vm_process_of(m.uuid))) {
        status = session_locked(m.name);
        return false;
    }
    if (m.state == "saved" || m.state == "aborted-saved") {
        status = error(E_INVALID_VM_STATE,
                       std::string("The machine is not mutable (state is ") +
                           (m.state == "saved" ? "Saved" : "AbortedSaved") + ")",
                       "SessionMachine",
                       "Machine", "LockMachine(a->session, LockType_Write)");
        return false;
    }
    return true;
}

// Pairs are appended in the order given and keep their leading dashes; repeats are kept too, so
// with callers that assign in turn the last one wins. For example "--memory 512 --cpus=2" gives
// ("--memory", "512") and ("--cpus", "2"). On failure the pairs read so far remain in options, so
// callers must return at once.
bool parse_options(const Args& args, size_t first, std::vector<std::pair<std::string, std::string>>& options,
                   int& status, const std::vector<std::string>& flags) {
    for (size_t i = first; i < args.size(); i++) {
        const std::string& a = args[i];
        // The length test refuses a bare "--", so each accepted argument has at least one
        // character after the dashes.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            status = syntax_error("Invalid parameter '" + a + "'");
            return false;
        }
        size_t eq = a.find('=');
        // The "=" form is tested first, so it works for flags as well and never consumes the next
        // argument. Only the first "=" splits, so "--description=a=b" has the value "a=b".
        if (eq != std::string::npos) {
            options.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            options.emplace_back(a, "");
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with dashes, and the increment keeps the loop from reading it again as an option.
            options.emplace_back(a, args[++i]);
        } else {
            status = syntax_error("Missing argument to '" + a + "'");
            return false;
        }
    }
    return true;
}

void svc_log(const std::string& text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char stamp[32];
    // Nanoseconds are cut to microseconds and padded to six digits, so 4250000 ns after 09:05:03
    // local time prints as 09:05:03.004250. Without the padding the fraction would read as a
    // larger one.
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
    append_file(home_dir() + "/VBoxSVC.log", std::string(stamp) + " VBoxSVC[" + std::to_string(getpid()) +
                                                 "]: " + text + "\n");
}

// The folder is made before the file because nothing here guarantees that the machine already has
// one. The name alone decides the path, so writing twice under one name replaces the earlier
// position.
std::string write_state_file(const Machine& m, const std::string& name, const std::string& position) {
    make_dirs(m.snapshot_dir());
    std::string path = m.snapshot_dir() + "/" + name + ".sav";
    write_file_atomic(path, position);
    return path;
}

// Creates a small placeholder the first time, so that the path reported by "list systemproperties"
// names a file that exists. A file already there is kept with its contents.
static std::string default_guest_additions() {
    std::string path = sim_dir() + "/VBoxGuestAdditions.iso";
    if (!file_exists(path)) {
        make_dirs(sim_dir());
        write_file_atomic(path, "vboxsim guest additions image\n");
    }
    return path;
}

// A Session is opened only in the branches that read the registry, so hostinfo, systemproperties,
// extpacks and bridgedifs answer without waiting for the lock. For systemproperties the separate
// guest_additions_set flag lets a fault supply even an empty path, which a test for an empty
// string would mistake for no fault.
int cmd_list(const Args& args, const FaultEffects& faults) {
    if (args.empty()) return syntax_error("Missing argument to 'list'");
    const std::string& what = args[0];
    if (what == "hostinfo") say(hostinfo_text());
    else if (what == "systemproperties")
        say(systemproperties_text(faults.guest_additions_set ? faults.guest_additions : default_guest_additions()));
    else if (what == "extpacks") say(extpacks_text(faults.extpack == 1));
    else if (what == "bridgedifs") say(bridgedifs_text());
    else if (what == "vms" || what == "runningvms") {
        Session s;
        if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "list");
        // Opening the Session has already marked machines with dead processes as aborted, so
        // runningvms does not list a VM that crashed.
        for (const auto& m : s.reg.machines)
            if (what == "vms" || is_running_state(m.state)) say("\"" + m.name + "\" {" + m.uuid + "}\n");
    } else if (what == "hdds" || what == "dvds" || what == "floppies") {
        // One block per registered medium of the kind, blank-line separated, as VBoxManage
        // lists its media registry.
        const std::string kind = what == "hdds" ? "disk" : what == "dvds" ? "dvd" : "floppy";
        Session s;
        if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "list");
        bool first = true;
        for (const auto& md : s.reg.media) {
            if (md.type != kind) continue;
            // The blank line goes before each block except the first, which separates the blocks
            // without leaving an empty line at the end.
            std::string text = first ? "" : "\n";
            first = false;
            text += "UUID:           " + md.uuid + "\n";
            if (kind == "disk") text += "Parent UUID:    base\n";
            text += "State:          created\n";
            if (kind == "disk") text += "Type:           normal (base)\n";
            text += "Location:       " + md.path + "\n";
            if (kind == "disk") text += "Storage format: VDI\n";
            say(text);
        }
    } else {
        return syntax_error("Unknown subcommand: '" + what + "'");
    }
    return 0;
}

// Arguments are checked and defaults filled in before the Session is opened, so a bad command line
// never takes the lock. --default and --groups are accepted without effect, --groups taking a
// value and --default none.
int cmd_createvm(const Args& args, const FaultEffects&) {
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    if (!parse_options(args, 0, opts, status, {"--register", "--default"})) return status;
    Machine m;
    bool do_register = false;
    for (const auto& [k, v] : opts) {
        if (k == "--name") m.name = v;
        else if (k == "--basefolder") m.base_folder = absolute_path(v);
        else if (k == "--ostype") m.os_type = v;
        else if (k == "--register") do_register = true;
        else if (k == "--uuid") m.uuid = v;
        else if (k != "--default" && k != "--groups") return syntax_error("Invalid parameter '" + k + "'");
    }
    if (m.name.empty()) return syntax_error("Parameter --name is required");
    if (m.name.find('/') != std::string::npos)
        return error(E_INVALIDARG, "Invalid machine name '" + m.name + "'", "VirtualBox", "VirtualBox", "CreateMachine");
    if (m.base_folder.empty()) m.base_folder = home_dir() + "/VirtualBox VMs";
    if (m.os_type.empty()) m.os_type = "Other";
    if (m.uuid.empty()) m.uuid = new_uuid();
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "CreateMachine");
    // This applies with or without --register, since both write the settings file. The name and
    // UUID clash below matters only when registering; an unregistered machine meets the same
    // checks later in registervm.
    if (file_exists(m.settings_file()))
        return error(E_FILE_ERROR, "Machine settings file '" + m.settings_file() + "' already exists", "Machine",
                     "Machine", "CreateMachine");
    if (do_register && (s.reg.find_machine(m.name) || s.reg.find_machine(m.uuid)))
        return error(E_OBJECT_IN_USE, "A machine named '" + m.name + "' is already registered", "VirtualBox",
                     "VirtualBox", "RegisterMachine(machine)");
    m.controllers.clear();
    m.settings["memory"] = "128";
    m.settings["cpus"] = "1";
    m.settings["nic1"] = "nat";
    m.settings["cableconnected1"] = "on";
    set_state(m, "poweroff");
    // The definition is written before the machine enters the registry, so a failed write returns
    // with no registry entry that points to a missing settings file.
    if (!write_definition(m))
        return error(E_FILE_ERROR, "Could not create the machine settings file '" + m.settings_file() + "'",
                     "Machine", "Machine", "SaveSettings()");
    if (do_register) {
        s.reg.machines.push_back(m);
        s.save();
        svc_log("registered machine '" + m.name + "' {" + m.uuid + "}");
        say("Virtual machine '" + m.name + "' is created and registered.\n");
    } else {
        say("Virtual machine '" + m.name + "' is created.\n");
    }
    say("UUID: " + m.uuid + "\nSettings file: '" + m.settings_file() + "'\n");
    return 0;
}

// Options that take on/off.
static bool is_switch_option(const std::string& k) {
    // Names are held without their dashes, as apply_modify strips them before asking. A name added
    // here is accepted with the values "on" and "off" alone and is stored under the same key in
    // settings.
    static const std::set<std::string> switches = {
        "acpi", "ioapic", "usb", "usbehci", "usbxhci", "hwvirtex", "nestedpaging", "pae", "longmode",
        "natdnsproxy1", "natdnshostresolver1", "cableconnected1", "vrde", "largepages", "vtxvpid"};
    return switches.count(k) > 0;
}

// Checks one modifyvm option and applies it; false with status set when it is refused.
static bool apply_modify(Machine& m, const std::string& option, const std::string& v, int& status) {
    // Dropping two characters is sound because parse_options lets through only options that begin
    // with "--". The rest serves as the settings key, which is the key showvminfo looks up.
    std::string k = option.substr(2);
    unsigned long long n = 0;
    auto invalid = [&](const std::string& why) {
        status = error(E_INVALIDARG, why, "Machine", "Machine", "modifyvm --" + k);
        return false;
    };
    if (k == "name") {
        m.name = v;
    } else if (k == "description") {
        m.description = v;
    } else if (k == "ostype") {
        m.os_type = v;
    } else if (k == "memory" || k == "vram") {
        if (!parse_uint(v, n) || n < 4 || n > 2097152) return invalid("Invalid RAM size: " + v + " MB");
        // The parsed number is stored rather than the typed text, so settings hold a plain
        // decimal. The branch serves vram as well, with the same limits of 4 to 2097152.
        m.settings[k] = std::to_string(n);
    } else if (k == "cpus") {
        if (!parse_uint(v, n) || n < 1 || n > 32) return invalid("Invalid CPU count " + v);
        m.settings[k] = std::to_string(n);
    } else if (k == "cpuexecutioncap") {
        if (!parse_uint(v, n) || n < 1 || n > 100) return invalid("Invalid CPU execution cap value: " + v);
        m.settings[k] = std::to_string(n);
    } else if (is_switch_option(k)) {
        if (v != "on" && v != "off") {
            status = syntax_error("Invalid --" + k + " argument '" + v + "'");
            return false;
        }
        // Exactly boot1 to boot4 match the next test; "boot" or "boot5" falls through to the
        // unknown option error at the end.
        m.settings[k] = v;
    } else if (k.compare(0, 4, "boot") == 0 && k.size() == 5 && k[4] >= '1' && k[4] <= '4') {
        if (v != "none" && v != "floppy" && v != "dvd" && v != "disk" && v != "net") {
            status = syntax_error("Invalid boot device '" + v + "'");
            return false;
        }
        m.settings[k] = v;
    } else if (k == "nic1" || k == "nic2" || k == "nic3" || k == "nic4") {
        static const std::set<std::string> kinds = {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"};
        if (!kinds.count(v)) {
            status = syntax_error("Invalid type '" + v + "' specfied for NIC " + k.substr(3));
            return false;
        }
        m.settings[k] = v;
    } else if (k == "natpf1") {
        // The word "delete" and the rule name must arrive as one argument. The name is compared
        // with the text before a rule's first comma, so "delete ssh" removes "ssh,tcp,,2222,,22".
        if (v.compare(0, 7, "delete ") == 0) {
            std::string name = v.substr(7);
            auto it = std::find_if(m.nat_rules.begin(), m.nat_rules.end(),
                                   [&](const std::string& r) { return r.substr(0, r.find(',')) == name; });
            if (it == m.nat_rules.end()) return invalid("A NAT rule of this name does not exist");
            m.nat_rules.erase(it);
            return true;
        }
        // Splits at every comma and keeps empty fields, because the two address fields may be
        // blank. "ssh,tcp,,2222,,22" becomes ssh, tcp, blank, 2222, blank, 22, the six fields
        // required below.
        std::vector<std::string> f;
        size_t start = 0;
        while (true) {
            size_t comma = v.find(',', start);
            f.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        unsigned long long host_port = 0, guest_port = 0;
        // The field count is tested first, which makes the later indexing valid. A host port of 0
        // passes, whereas the guest port must be 1 to 65535.
        if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !parse_uint(f[3], host_port) ||
            !parse_uint(f[5], guest_port) || host_port > 65535 || guest_port == 0 || guest_port > 65535) {
            status = syntax_error("Invalid NAT rule '" + v + "'");
            return false;
        }
        for (const auto& r : m.nat_rules) {
            // Cuts the name off an old rule and compares its protocol and host address, then looks
            // for the host port between commas. With "ssh,tcp,,2222,,22" stored,
            // "web,tcp,,2222,,80" is refused, while "dns,udp,,2222,,53" is accepted because the
            // protocol differs.
            auto rf = r.substr(r.find(',') + 1);
            if (rf.substr(0, rf.find(',', rf.find(',') + 1)) == f[1] + "," + f[2] &&
                r.find("," + f[3] + ",") != std::string::npos)
                return invalid("A NAT rule for this host port and this host IP already exists");
        }
        m.nat_rules.push_back(v);
    } else if (k == "vrdeport" || k == "nicspeed1") {
        if (!parse_uint(v, n) || n > 4000000000ULL) return invalid("Invalid value '" + v + "' for --" + k);
        m.settings[k] = v;
    } else if (k == "bridgeadapter1" || k == "vrdeextpack" || k == "vrdeauthlibrary" || k == "vrdeauthtype" ||
               k == "vrdeaddress" || k == "audio" || k == "clipboard" || k == "clipboard-mode" ||
               k == "draganddrop" || k == "uart1" || k == "uart2" || k == "lpt1" || k == "lpt2" ||
               k == "graphicscontroller" || k == "firmware" || k == "chipset" || k == "nictype1" ||
               k == "bandwidthgroup1" || k == "nicpromisc1" || k == "macaddress1") {
        m.settings[k] = v;
    } else {
        status = syntax_error("Unknown option: " + option);
        return false;
    }
    return true;
}

int cmd_modifyvm(const Args& args, const FaultEffects&) {
    if (args.empty()) return syntax_error("Missing machine name");
    // The values of --uartN and --lptN can be two words ("0x3f8 4"); the wrapper passes "off".
    std::vector<std::pair<std::string, std::string>> opts;
    int status = 0;
    if (!parse_options(args, 1, opts, status)) return status;
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "modifyvm");
    Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    if (!check_mutable(*m, status)) return status;
    // Options are applied to a copy, so the command takes effect whole or not at all. With
    // "--memory 512 --cpus 99" the memory is set in the copy, the CPU count is refused, and the
    // registered machine keeps its old memory.
    Machine changed = *m;
    for (const auto& [k, v] : opts)
        if (!apply_modify(changed, k, v, status)) return status;
    // The lookup is made only for a new name; otherwise the machine would find itself and every
    // change would be refused.
    if (changed.name != m->name && s.reg.find_machine(changed.name))
        return error(E_OBJECT_IN_USE, "A machine named '" + changed.name + "' is already registered", "Machine",
                     "Machine", "COMSETTER(Name)");
    *m = changed;
    s.save();
    return 0;
}

int cmd_registervm(const Args& args, const FaultEffects&) {
    if (args.size() != 1) return syntax_error("Incorrect number of parameters");
    std::string path = absolute_path(args[0]);
    Machine m;
    if (!file_exists(path))
        return error(E_FILE_ERROR, "Could not find file for the machine settings '" + path + "' (VERR_FILE_NOT_FOUND)",
                     "Machine", "Machine", "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    if (!read_definition(path, m))
        return error(E_FILE_ERROR, "Invalid machine settings file '" + path + "'", "Machine", "Machine",
                     "OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())");
    // The definition lives where it was found: its folder is the machine folder.
    m.base_folder = dir_name(dir_name(path));
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "RegisterMachine");
    if (s.reg.find_machine(m.uuid))
        return error(E_OBJECT_IN_USE,
                     "Trying to open a VM config '" + path + "' which has the same UUID as an existing virtual machine",
                     "VirtualBox", "VirtualBox", "RegisterMachine(machine)");
    if (s.reg.find_machine(m.name))
        return error(E_OBJECT_IN_USE, "A machine named '" + m.name + "' is already registered", "VirtualBox",
                     "VirtualBox", "RegisterMachine(machine)");
    for (auto& a : m.attachments) {
        if (a.medium_path.empty()) continue;
        std::string type = a.type == "hdd" ? "disk" : a.type == "dvddrive" ? "dvd" : "floppy";
        // The reference points into the registry's media, so it must be used up before another
        // medium is registered, which may move them.
        Medium& md = s.reg.register_medium(a.medium_path, type);
        // The UUID from the definition is kept when no registered medium has it. If it is already
        // in use, the medium keeps its own, and the attachment takes that UUID on the next line,
        // so the two always agree.
        if (!a.medium_uuid.empty() && !s.reg.find_medium(a.medium_uuid)) md.uuid = a.medium_uuid;
        a.medium_uuid = md.uuid;
    }
    m.session_pid = 0;
    // The process number read from the definition has just been dropped, so a running state would
    // have nothing behind it. A state such as "saved" or "poweroff" is kept.
    if (m.state.empty() || is_running_state(m.state)) set_state(m, "aborted");
    s.reg.machines.push_back(m);
    s.save();
    svc_log("registered machine '" + m.name + "' {" + m.uuid + "} from " + path);
    return 0;
}

int cmd_unregistervm(const Args& args, const FaultEffects&) {
    if (args.empty()) return syntax_error("Missing machine name");
    bool del = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--delete") del = true;
        else return syntax_error("Invalid parameter '" + args[i] + "'");
    }
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "unregistervm");
    Machine* found = s.reg.find_machine(args[0]);
    if (!found) return machine_not_found(args[0]);
    if (is_running_state(found->state)) return session_locked(found->name);
    // A full copy, because remove_machine takes the entry out of the registry and found can no
    // longer be used. The paths, attachments and UUID needed below all come from the copy.
    Machine m = *found;
    if (long pid = vm_process_of(m.uuid)) kill_vm(m.uuid, pid);   // a VM not yet online
    s.reg.remove_machine(m.uuid);
    if (del) {
        // As VirtualBox does with --delete: hard disks used by this machine alone are closed
        // and their files deleted; DVD and floppy images are only detached.
        for (const auto& a : m.attachments) {
            // users_of is asked after the machine has been removed, so it reports other machines
            // only. Asked earlier, it would count this one and no disk would ever be deleted.
            if (a.type != "hdd" || a.medium_uuid.empty() || !s.reg.users_of(a.medium_uuid).empty()) continue;
            if (Medium* md = s.reg.find_medium(a.medium_uuid)) {
                unlink(md->path.c_str());
                // The UUID is copied because remove_if shifts elements within the vector md points
                // into, which could change md->uuid in the middle of the search.
                std::string uuid = md->uuid;
                s.reg.media.erase(std::remove_if(s.reg.media.begin(), s.reg.media.end(),
                                                 [&](const Medium& x) { return x.uuid == uuid; }),
                                  s.reg.media.end());
            }
        }
        unlink(m.settings_file().c_str());
        unlink((m.settings_file() + "-prev").c_str());
        remove_tree(m.log_dir());
        remove_tree(m.snapshot_dir());
        // rmdir removes only an empty directory, so it comes after the other deletions, and a
        // folder that still holds other files stays.
        rmdir(m.machine_dir().c_str());
    }
    // These go even without --delete. They are named by UUID, and registervm keeps the UUID of a
    // definition, so leftovers would be taken for those of the machine if it were registered
    // again. Files that do not exist are no error.
    unlink((run_dir() + "/" + m.uuid + ".launch").c_str());
    unlink((run_dir() + "/" + m.uuid + ".alive").c_str());
    unlink((run_dir() + "/" + m.uuid + ".cap").c_str());
    s.save();
    svc_log("unregistered machine '" + m.name + "' {" + m.uuid + "}" + (del ? " and deleted its files" : ""));
    return 0;
}

static std::string q(const std::string& v) { return "\"" + v + "\""; }

int cmd_showvminfo(const Args& args, const FaultEffects&) {
    if (args.empty()) return syntax_error("Missing machine name");
    bool machine_readable = false;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--machinereadable") machine_readable = true;
        else if (args[i] != "--details") return syntax_error("Invalid parameter '" + args[i] + "'");
    }
    Session s;
    if (!s.ok) return error(E_FAIL, "Cannot read the registry", "VirtualBox", "VirtualBox", "showvminfo");
    const Machine* m = s.reg.find_machine(args[0]);
    if (!m) return machine_not_found(args[0]);
    // Supplies the default for a setting that was never stored. createvm does not store
    // cpuexecutioncap, for example, so 100 is printed until modifyvm sets it.
    auto setting = [&](const std::string& k, const std::string& dflt) {
        auto it = m->settings.find(k);
        return it == m->settings.end() ? dflt : it->second;
    };
    std::string text;
    if (machine_readable) {
        text += "name=" + q(m->name) + "\n";
        text += "groups=\"/\"\n";
        text += "ostype=" + q(m->os_type) + "\n";
        text += "UUID=" + q(m->uuid) + "\n";
        text += "CfgFile=" + q(m->settings_file()) + "\n";
        text += "SnapFldr=" + q(m->snapshot_dir()) + "\n";
        text += "LogFldr=" + q(m->log_dir()) + "\n";
        text += "memory=" + setting("memory", "128") + "\n";
        text += "cpus=" + setting("cpus", "1") + "\n";
        text += "cpuexecutioncap=" + setting("cpuexecutioncap", "100") + "\n";
        text += "hwvirtex=" + q(setting("hwvirtex", "on")) + "\n";
        text += "acpi=" + q(setting("acpi", "on")) + "\n";
        text += "ioapic=" + q(setting("ioapic", "on")) + "\n";
        for (int i = 1; i <= 4; i++) text += "boot" + std::to_string(i) + "=" + q(setting("boot" + std::to_string(i), "none")) + "\n";
        text += "VMState=" + q(m->state) + "\n";
        text += "VMStateChangeTime=" + q(m->state_change) + "\n";
        text += "description=" + q(m->description) + "\n";
        if (!m->saved_file.empty()) text += "VMStateFile=" + q(m->saved_file) + "\n";
        for (size_t i = 0; i < m->controllers.size(); i++) {
            const Controller& c = m->controllers[i];
            std::string n = std::to_string(i);
            text += "storagecontrollername" + n + "=" + q(c.name) + "\n";
            text += "storagecontrollertype" + n + "=" + q(c.model) + "\n";
            text += "storagecontrollerportcount" + n + "=" + q(std::to_string(c.port_count)) + "\n";
            text += "storagecontrollerbootable" + n + "=\"on\"\n";
            // Attachments are matched to their controller by name and printed beneath it. On a
            // controller "IDE", port 1, device 0 without a medium gives "IDE-1-0"="emptydrive";
            // with a medium it gives the path, and a second line "IDE-ImageUUID-1-0" when the UUID
            // is known.
            for (const auto& a : m->attachments) {
                if (a.controller != c.name) continue;
                std::string slot = std::to_string(a.port) + "-" + std::to_string(a.device);
                text += q(c.name + "-" + slot) + "=" + q(a.medium_path.empty() ? "emptydrive" : a.medium_path) + "\n";
                if (!a.medium_uuid.empty()) text += q(c.name + "-ImageUUID-" + slot) + "=" + q(a.medium_uuid) + "\n";
            }
        }
        text += "nic1=" + q(setting("nic1", "nat")) + "\n";
        text += "cableconnected1=" + q(setting("cableconnected1", "on")) + "\n";
        if (setting("nic1", "nat") == "bridged") text += "bridgeadapter1=" + q(setting("bridgeadapter1", "")) + "\n";
        for (size_t i = 0; i < m->nat_rules.size(); i++)
            text += "Forwarding(" + std::to_string(i) + ")=" + q(m->nat_rules[i]) + "\n";
        text += "vrde=" + q(setting("vrde", "off")) + "\n";
        if (setting("vrde", "off") == "on") {
            text += "vrdeport=" + setting("vrdeport", "3389") + "\n";
            text += "vrdeaddress=" + q(setting("vrdeaddress", "0.0.0.0")) + "\n";
        }
        // As VBoxManage prints them: unquoted, the type capitalised, the limit in bytes per second.
        for (size_t i = 0; i < m->bandwidth_groups.size(); i++) {
            const auto& g = m->bandwidth_groups[i];
            // Any type other than "disk" is shown as Network. The stored limit text is converted
            // on output, so a disk group g1 with limit "1k" prints as g1,Disk,125.
            std::string type = g.type == "disk" ? "Disk" : "Network";
            text += "BandwidthGroup" + std::to_string(i) + "=" + g.name + "," + type + "," +
                    std::to_string(bandwidth_limit_bytes(g.limit)) + "\n";
        }
        for (size_t i = 0; i < m->shared_folders.size(); i++) {
            // Shared folders are numbered from 1, whereas controllers, forwarding rules and
            // bandwidth groups start at 0. Each number is just the position in the list, so it can
            // change when an earlier entry is removed.
            std::string n = std::to_string(i + 1);
            text += "SharedFolderNameMachineMapping" + n + "=" + q(m->shared_folders[i].name) + "\n";
            text += "SharedFolderPathMachineMapping" + n + "=" + q(m->shared_folders[i].host_path) + "\n";
        }
        for (const auto& snap : m->snapshots)
            if (snap.uuid == m->current_snapshot) {
                text += "CurrentSnapshotName=" + q(snap.name) + "\n";
                text += "CurrentSnapshotUUID=" + q(snap.uuid) + "\n";
            }
    } else {
        text += "Name:                        " + m->name + "\n";
        text += "Guest OS:                    " + m->os_type + "\n";
        text += "UUID:                        " + m->uuid + "\n";
        text += "Config file:                 " + m->settings_file() + "\n";
        text += "Memory size:                 " + setting("memory", "128") + "MB\n";
        text += "Number of CPUs:              " + setting("cpus", "1") + "\n";
        text += "State:                       " + m->state + " (since " + m->state_change + ")\n";
        for (const auto& a : m->attachments)
            text += a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) + "): " +
                    (a.medium_path.empty() ? "Empty" : a.medium_path + " (UUID: " + a.medium_uuid + ")") + "\n";
        for (const auto& sf : m->shared_folders)
            text += "Name: '" + sf.name + "', Host path: '" + sf.host_path + "' (machine mapping), writable\n";
    }
    // The answer is printed in one piece once it is complete, so the error returns above leave no
    // partial listing in the output.
    say(text);
    return 0;
}

}  // namespace vboxsim
