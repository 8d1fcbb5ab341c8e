/*
 * Lookup, persistence and locking for the simulator's machines and media. A caller takes a
 * RegistryLock, loads the registry into memory, changes it through the pointers the find functions
 * hand out, and saves it before letting go of the lock. Machines travel as tab-separated text
 * records, which serve both the shared registry file and, wrapped in XML, each machine's own
 * definition file. Loading remembers each record in g_loaded_records, so saving in the same
 * process can tell which definition files need rewriting. Whether a VM process is alive is read
 * from a file lock, not from the stored state.
 */
#include "registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util.h"

namespace vboxsim {

// Process-wide state: each machine's record as it was loaded, so that saving rewrites only
// the definition files of machines that changed.
static std::map<std::string, std::string> g_loaded_records;

// Needs at least one character between the braces: "{ab}" becomes "ab", while "{}" comes back
// unchanged.
static std::string strip_braces(const std::string& s) {
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
    return s;
}

// UUIDs are tried over the whole list before names, so a machine named like another's UUID loses
// to it. The name is compared with the key as given, braces included. The pointer leads into the
// machines vector, so adding or removing a machine can invalidate it.
Machine* Registry::find_machine(const std::string& key) {
    std::string uuid = strip_braces(key);
    for (auto& m : machines)
        if (m.uuid == uuid) return &m;
    for (auto& m : machines)
        if (m.name == key) return &m;
    return nullptr;
}

// The UUID pass comes first; only when it fails is the key taken as a path and made absolute,
// which matches the form register_medium stores.
Medium* Registry::find_medium(const std::string& key) {
    std::string uuid = strip_braces(key);
    for (auto& md : media)
        if (md.uuid == uuid) return &md;
    std::string path = absolute_path(key);
    for (auto& md : media)
        if (md.path == path) return &md;
    return nullptr;
}

// A medium already known keeps its recorded type, and the type argument is then ignored. The
// reference points into the media vector and can dangle after the next registration.
Medium& Registry::register_medium(const std::string& path, const std::string& type) {
    if (Medium* known = find_medium(path)) return *known;
    media.push_back(Medium{new_uuid(), type, absolute_path(path)});
    return media.back();
}

std::vector<Machine*> Registry::users_of(const std::string& medium_uuid) {
    std::vector<Machine*> users;
    for (auto& m : machines)
        for (const auto& a : m.attachments)
            if (a.medium_uuid == medium_uuid) {
                // Leaving the inner loop at the first match lists a machine once, even if the
                // medium is attached to it twice.
                users.push_back(&m);
                break;
            }
    return users;
}

// An unknown UUID removes nothing. Erasing shifts later machines down, so Machine pointers
// obtained earlier must not be used afterwards.
void Registry::remove_machine(const std::string& uuid) {
    machines.erase(std::remove_if(machines.begin(), machines.end(),
                                  [&](const Machine& m) { return m.uuid == uuid; }),
                   machines.end());
}

// A variable that is set but empty counts as unset, so the lookup moves on to the next choice and
// ends at a fixed directory under /tmp.
std::string home_dir() {
    if (const char* h = getenv("VBOX_USER_HOME"); h && *h) return h;
    if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.VirtualBox";
    return "/tmp/.VirtualBox";
}

std::string sim_dir() { return home_dir() + "/vboxsim"; }
std::string run_dir() { return sim_dir() + "/run"; }

// Creating the run directory also gives the lock file's directory a chance to exist before the
// open. If the lock can't be had, the constructor still returns, so callers must ask held(). These
// fcntl locks belong to the process: a second RegistryLock in the same process would not wait, and
// destroying it would release the first one's lock too.
RegistryLock::RegistryLock(void (*on_interrupt)()) {
    make_dirs(run_dir());
    fd_ = open((sim_dir() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // Zeroed start and length, counted from SEEK_SET, make the lock cover the whole file.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_SETLKW, &fl) != 0) {
        // Only a signal leads to another attempt. Other errors reset fd_ to -1, so held() reports
        // false and the destructor has nothing to close.
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
        if (on_interrupt) on_interrupt();
    }
}

RegistryLock::~RegistryLock() {
    if (fd_ >= 0) close(fd_);   // closing releases the lock
}

// Fields are escaped one by one and the separating tab is added raw, which lets fields_of tell
// separators from data. The two must stay mirror images.
static std::string join(std::initializer_list<std::string> fields) {
    std::string line;
    bool first = true;
    for (const auto& f : fields) {
        if (!first) line += '\t';
        line += escape(f);
        first = false;
    }
    return line + "\n";
}

static std::string b(bool v) { return v ? "1" : "0"; }

// The order of lines is fixed: "machine" opens the record, because load_registry recognises it by
// that line, and "end" closes it. Settings come out in the map's key order, so equal machines give
// equal text, which save_registry relies on when it looks for changes. A new field needs a
// matching branch in parse_machine_at.
std::string serialize_machine(const Machine& m) {
    std::string out = join({"machine", m.uuid, m.name});
    out += join({"ostype", m.os_type});
    out += join({"basefolder", m.base_folder});
    out += join({"description", m.description});
    out += join({"state", m.state, m.state_change});
    for (const auto& [k, v] : m.settings) out += join({"setting", k, v});
    for (const auto& c : m.controllers)
        out += join({"controller", c.name, c.bus, c.model, std::to_string(c.port_count),
                     b(c.host_io_cache)});
    for (const auto& a : m.attachments)
        out += join({"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
                     a.medium_uuid, a.medium_path});
    for (const auto& s : m.shared_folders)
        out += join({"shared", s.name, s.host_path, b(s.read_only), b(s.auto_mount)});
    for (const auto& g : m.bandwidth_groups) out += join({"bandwidth", g.name, g.type, g.limit});
    for (const auto& r : m.nat_rules) out += join({"natpf", r});
    for (const auto& s : m.snapshots)
        out += join({"snapshot", s.uuid, s.name, s.parent, s.time, s.taken_in, s.position});
    out += join({"current", m.current_snapshot});
    out += join({"saved", m.saved_position, m.saved_file});
    out += join({"session", std::to_string(m.session_pid), std::to_string(m.vm_start_wall)});
    out += "end\n";
    return out;
}

// Splitting comes before unescaping; the other way round, a tab inside a value would be taken for
// a separator.
static std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> f = split_tabs(line);
    for (auto& s : f) s = unescape(s);
    return f;
}

// Parses a machine record starting at the "machine" line at pos; advances pos past "end".
static bool parse_machine_at(const std::string& text, size_t& pos, Machine& m) {
    // An "end" with no "machine" line before it makes the parse fail.
    bool started = false;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (line == "end") return started;
        auto f = fields_of(line);
        // Fields missing at the end of a line read as empty strings, and as 0 through num, so a
        // shorter line still parses. Lines of an unknown kind are passed over.
        auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
        auto num = [&](size_t i) { return atoi(at(i).c_str()); };
        const std::string& kind = f[0];
        if (kind == "machine") {
            started = true;
            m.uuid = at(1);
            m.name = at(2);
        } else if (kind == "ostype") m.os_type = at(1);
        else if (kind == "basefolder") m.base_folder = at(1);
        else if (kind == "description") m.description = at(1);
        else if (kind == "state") {
            m.state = at(1);
            m.state_change = at(2);
        } else if (kind == "setting") m.settings[at(1)] = at(2);
        else if (kind == "controller")
            m.controllers.push_back(Controller{at(1), at(2), at(3), num(4), at(5) == "1"});
        else if (kind == "attach")
            m.attachments.push_back(Attachment{at(1), num(2), num(3), at(4), at(5), at(6)});
        else if (kind == "shared")
            m.shared_folders.push_back(SharedFolder{at(1), at(2), at(3) == "1", at(4) == "1"});
        else if (kind == "bandwidth") m.bandwidth_groups.push_back(BandwidthGroup{at(1), at(2), at(3)});
        else if (kind == "natpf") m.nat_rules.push_back(at(1));
        else if (kind == "snapshot")
            m.snapshots.push_back(Snapshot{at(1), at(2), at(3), at(4), at(5), at(6)});
        else if (kind == "current") m.current_snapshot = at(1);
        else if (kind == "saved") {
            m.saved_position = at(1);
            m.saved_file = at(2);
        } else if (kind == "session") {
            m.session_pid = atol(at(1).c_str());
            m.vm_start_wall = atof(at(2).c_str());
        }
    }
    // The text ran out before "end", so the record is incomplete and is refused even if its fields
    // were readable.
    return false;
}

// List entries are appended to m, so pass a fresh Machine. Text after the first "end" is not
// looked at.
bool parse_machine(const std::string& text, Machine& m) {
    size_t pos = 0;
    return parse_machine_at(text, pos, m);
}

// A registry file that can't be read counts as an empty one and succeeds; a machine record cut
// short fails the load, leaving reg partly filled.
bool load_registry(Registry& reg) {
    reg = Registry{};
    g_loaded_records.clear();
    std::string text;
    if (!read_file(sim_dir() + "/registry", text)) return true;   // a fresh home
    size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, 8, "machine\t") == 0) {
            Machine m;
            if (!parse_machine_at(text, pos, m)) return false;
            // The baseline is the parsed machine serialized again, not the file's own text, so the
            // later comparison is between two outputs of the same function.
            g_loaded_records[m.uuid] = serialize_machine(m);
            reg.machines.push_back(std::move(m));
            continue;
        }
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        auto f = fields_of(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (f.size() >= 4 && f[0] == "medium") reg.media.push_back(Medium{f[1], f[2], f[3]});
    }
    return true;
}

bool save_registry(const Registry& reg) {
    std::string text;
    for (const auto& m : reg.machines) {
        std::string record = serialize_machine(m);
        auto it = g_loaded_records.find(m.uuid);
        // A machine without a baseline is new to this registry and gets its definition file
        // written; one whose record is unchanged leaves its file alone.
        if (it == g_loaded_records.end() || it->second != record) write_definition(m);
        text += record;
    }
    for (const auto& md : reg.media) text += join({"medium", md.uuid, md.type, md.path});
    // Resetting the baseline to what was just saved lets a second save in the same process write
    // only the definitions changed since this one.
    g_loaded_records.clear();
    for (const auto& m : reg.machines) g_loaded_records[m.uuid] = serialize_machine(m);
    return write_file_atomic(sim_dir() + "/registry", text);
}

static std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One pass from left to right, with each decoded character left out of further matching:
// "&amp;lt;" gives "&lt;" and not "<".
static std::string xml_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '&') {
            static const std::pair<const char*, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
            bool matched = false;
            for (const auto& [ent, ch] : entities) {
                size_t len = std::char_traits<char>::length(ent);
                if (s.compare(i, len, ent) == 0) {
                    out += ch;
                    // Skips the entity except for its last character, which the loop's own
                    // increment passes.
                    i += len - 1;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += s[i];
    }
    return out;
}

bool write_definition(const Machine& m) {
    if (!make_dirs(m.machine_dir())) return false;
    // The session and the saved position belong to the registry's view of a running
    // machine; a definition read back later starts from its recorded state without them.
    Machine stored = m;
    stored.session_pid = 0;
    stored.vm_start_wall = 0;
    // A definition file can't vouch for a live VM process, so a machine stored while "running"
    // reads back as "aborted".
    if (is_running_state(stored.state)) stored.state = "aborted";
    std::string text = "<?xml version=\"1.0\"?>\n<VirtualBox version=\"1.16-vboxsim\">\n  <Machine uuid=\"{" +
                       m.uuid + "}\" name=\"" + xml_escape(m.name) + "\" OSType=\"" + xml_escape(m.os_type) +
                       "\">\n";
    std::string record = serialize_machine(stored);
    size_t pos = 0;
    // The record ends in a newline, so the search for eol succeeds for each line. Every line gets
    // its own Record element, which read_definition joins up again.
    while (pos < record.size()) {
        size_t eol = record.find('\n', pos);
        text += "    <Record>" + xml_escape(record.substr(pos, eol - pos)) + "</Record>\n";
        pos = eol + 1;
    }
    text += "  </Machine>\n</VirtualBox>\n";
    return write_file_atomic(m.settings_file(), text);
}

// Takes the machine from the Record elements alone; the attributes of the Machine element are
// ignored. m is left untouched if the file can't be read or an element isn't closed.
bool read_definition(const std::string& path, Machine& m) {
    std::string text;
    if (!read_file(path, text)) return false;
    std::string record;
    size_t pos = 0;
    while ((pos = text.find("<Record>", pos)) != std::string::npos) {
        pos += 8;
        size_t end = text.find("</Record>", pos);
        if (end == std::string::npos) return false;
        record += xml_unescape(text.substr(pos, end - pos)) + "\n";
        pos = end;
    }
    m = Machine{};
    return parse_machine(record, m) && !m.uuid.empty() && !m.name.empty();
}

// F_GETLK takes no lock; it reports who would block one. A missing alive file or an unlocked one
// gives 0, so a file left behind by a dead process does no harm. Locks held by the calling process
// itself are not reported.
long vm_process_of(const std::string& uuid) {
    int fd = open((run_dir() + "/" + uuid + ".alive").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    long pid = 0;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) pid = fl.l_pid;
    close(fd);
    return pid;
}

// States outside this list, such as "poweroff", "saved" and "aborted", count as having no VM
// process. write_definition uses the answer to decide what to store.
bool is_running_state(const std::string& s) {
    static const char* states[] = {"starting",         "running",          "paused",
                                   "saving",           "restoring",        "stopping",
                                   "livesnapshotting", "onlinesnapshotting", "deletingsnapshotlive",
                                   "gurumeditation"};
    for (const char* r : states)
        if (s == r) return true;
    return false;
}

// The time is renewed even if the state stays the same. Only the Machine in memory changes;
// save_registry makes it last.
void set_state(Machine& m, const std::string& state) {
    m.state = state;
    m.state_change = iso_time_now();
}

}  // namespace vboxsim
