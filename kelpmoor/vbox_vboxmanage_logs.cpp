// Log harvesting and failure diagnosis: VirtualBox's log files read whole or by their tail,
// copied into the wrapper's log when a task fails, the guest's own lines relayed while it
// runs, the failure markers the driver chooses its ending by, and the floppy channel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "str_util.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

double vm_log_settle_seconds = 2.0;

namespace {

// A tail that starts within this many bytes of its full size was probably cut inside a
// line; that partial line is dropped.
constexpr unsigned int PARTIAL_LINE_SLACK = 115;

// The tail of the VM log that poll reads guest lines from (the one it keeps for the failure
// markers is VM_LOG_TAIL_SIZE).
constexpr unsigned int GUEST_LOG_TAIL = 16384;

// Reads the last `size` bytes of the file at `path` (all of it when it is shorter) into
// `raw`. False, `raw` untouched, when there is no such file.
bool read_tail(const std::string& path, std::string& raw, unsigned int size) {
    if (!nuvix_file_exists(path.c_str())) return false;
    read_file_string(path.c_str(), raw, size, true);
    return true;
}

// A tail read with `buffer_size` begins with a whole line.
void drop_partial_line(std::string& log, unsigned int buffer_size) {
    if (buffer_size >= PARTIAL_LINE_SLACK && log.size() >= buffer_size - PARTIAL_LINE_SLACK) {
        size_t eol = log.find('\n');
        if (eol != std::string::npos) log.erase(0, eol + 1);
    }
}

// Reads the file at `path` into `log`: the whole file, or with `tail_only` its last
// `buffer_size` bytes beginning with a whole line. False, `log` untouched, when there is no
// such file.
bool read_log(const std::string& path, std::string& log, bool tail_only, unsigned int buffer_size) {
    if (!tail_only) {
        if (!nuvix_file_exists(path.c_str())) return false;
        read_file_string(path.c_str(), log);
        return true;
    }
    if (!read_tail(path, log, buffer_size)) return false;
    drop_partial_line(log, buffer_size);
    return true;
}

std::string vm_log_path(const std::string& vm_master_name) {
    return vm_master_name + "/Logs/VBox.log";
}

bool logged(const std::string& tail, std::initializer_list<const char*> markers) {
    for (const char* marker : markers) {
        if (tail.find(marker) != std::string::npos) return true;
    }
    return false;
}

double seconds_of(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `st` shows the same file, of the same size and times, as `seen`.
bool same_file_state(const VM_LOG_STAMP& seen, const struct stat& st) {
    return seen.device == st.st_dev && seen.inode == st.st_ino && seen.size == st.st_size &&
           same_time(seen.modified, st.st_mtim) && same_time(seen.changed, st.st_ctim);
}

// Takes `st`, seen just before the file was read, as the state of what was read; a state
// too recent to tell a later write from the one read is not kept, so the next pass reads
// again.
void remember_file_state(VM_LOG_STAMP& seen, const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double latest = std::max(seconds_of(st.st_mtim), seconds_of(st.st_ctim));
    seen.known = latest + vm_log_settle_seconds < seconds_of(now);
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = st.st_size;
    seen.modified = st.st_mtim;
    seen.changed = st.st_ctim;
}

// Reads into `raw` the last `limit` bytes of the open file of `size` bytes (all of it when
// it is shorter), stopping at its end: false when a read fails.
bool read_tail_at(int fd, off_t size, std::string& raw, unsigned int limit) {
    off_t from = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    raw.resize(limit);
    size_t got = 0;
    while (got < limit) {
        ssize_t n = pread(fd, raw.data() + got, limit - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    raw.resize(got);
    return true;
}

bool is_later(const VBOX_LOG_TIME& a, const VBOX_LOG_TIME& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

int VBOX_VM::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    // Without a home there is no service log (and "/VBoxSVC.log" is none of ours).
    if (!virtualbox_home_directory.empty()) {
        read_log(virtualbox_home_directory + "/VBoxSVC.log", log, tail_only, buffer_size);
    }
    return 0;
}

int VBOX_VM::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    // Before the machine is named there is no log ("/Logs/VBox.log" is none of ours).
    if (!vm_master_name.empty()) {
        read_log(vm_log_path(vm_master_name), log, tail_only, buffer_size);
    }
    return 0;
}

int VBOX_VM::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    return read_log(TRACELOG_FILENAME, log, tail_only, buffer_size) ? 0 : ERR_NOT_FOUND;
}

int VBOX_VM::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    if (!vm_master_name.empty()) {
        read_log(vm_master_name + "/Logs/VBoxStartup.log", log, tail_only, buffer_size);
    }
    return 0;
}

void VBOX_VM::dump_hypervisor_logs(bool include_vm_logs) {
    std::string system_log, vm_log, trace_log, startup_log;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    unsigned long code = 0;
    get_vm_exit_code(code);

    // Written as they are, without the log's time stamps: the logs carry their own. The VM
    // log holds the guest's lines, so each line is kept one.
    std::string text;
    if (include_vm_logs) {
        text += "\n    Hypervisor System Log:\n\n" + system_log;
        text += "\n    VM Execution Log:\n\n" + vm_log;
        text += "\n    VM Startup Log:\n\n" + startup_log;
        text += "\n    VM Trace Log:\n\n" + trace_log;
    }
    if (code) {
        char line[80];
        snprintf(line, sizeof line, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(code),
                 static_cast<unsigned>(code));
        text += line;
    }
    text = escape_control_characters(text, true);
    fwrite(text.data(), 1, text.size(), stderr);
}

void VBOX_VM::dump_vmguestlog_entries() {
    std::string log;
    get_vm_log(log, true, GUEST_LOG_TAIL);
    relay_guest_lines(log);
}

void VBOX_VM::read_vm_log_tail_and_guest_lines() {
    const std::string path = vm_log_path(vm_master_name);
    // Nothing in the log's directory changed since the last read: the tail and the guest
    // lines are as they were, and the pass need not even look at the file.
    const size_t slash = path.rfind('/');
    const bool may_have_changed =
        vm_log_watch.may_have_changed(slash == std::string::npos ? "." : path.substr(0, slash));
    // The state lines are taken from what was appended, whatever the tail below does.
    if (may_have_changed) vm_log_follower.read(path);
    if (vm_log_read.known && !may_have_changed) return;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        vm_log_read.known = false;
        return;
    }
    // Nothing was written since the last read: the tail and the guest lines are as they were.
    if (vm_log_read.known && same_file_state(vm_log_read, st)) return;
    vm_log_read.known = false;
    std::string raw;
    // O_NONBLOCK: something other than a file in the log's place cannot stall the pass.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &st) != 0 || !read_tail_at(fd, st.st_size, raw, GUEST_LOG_TAIL)) {
        if (fd >= 0) close(fd);
        // A log that exists but cannot be read holds no tail to go by.
        vm_log_tail.clear();
        return;
    }
    close(fd);
    remember_file_state(vm_log_read, st);
    // The shorter tail is the end of the longer one, as a read of its own would give it.
    vm_log_tail.assign(raw, raw.size() - std::min<size_t>(raw.size(), VM_LOG_TAIL_SIZE));
    drop_partial_line(vm_log_tail, VM_LOG_TAIL_SIZE);
    drop_partial_line(raw, GUEST_LOG_TAIL);
    relay_guest_lines(raw);
}

void VBOX_VM::relay_guest_lines(const std::string& log) {
    // A line without a time stamp of its own counts with the last one read.
    VBOX_LOG_TIME stamp;
    const std::string_view marker = "Guest Log:";
    size_t begin = 0;
    for (size_t end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string_view line(log.data() + begin, end - begin);
        size_t guest = line.find(marker);
        if (guest == std::string_view::npos) continue;
        // The scan stops inside this line: it holds the marker's letters before its end.
        sscanf(line.data(), "%d:%d:%d.%d", &stamp.hours, &stamp.minutes, &stamp.seconds,
               &stamp.fraction);
        if (!is_later(stamp, last_guest_log_time)) continue;
        last_guest_log_time = stamp;
        // The guest's text is an argument, never a format, and stays one line.
        vboxlog_msg("%s", one_line(line.substr(guest)).c_str());
    }
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    return logged(vm_log_tail, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                                "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return logged(vm_log_tail, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return logged(vm_log_tail, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_vm_powerup() {
    // "Power up failed (vrc=VERR_..., rc=NS_ERROR_FAILURE (0X80004005))": 7.x writes "hrc="
    // for "rc=", the Windows build "E_FAIL" for "NS_ERROR_FAILURE"; vrc names the cause.
    static const std::string key = "Power up failed (vrc=";
    for (size_t at = vm_log_tail.find(key); at != std::string::npos;
         at = vm_log_tail.find(key, at + 1)) {
        std::string line = vm_log_tail.substr(at, vm_log_tail.find('\n', at) - at);
        bool result = logged(line, {", rc=", ", hrc="});
        bool generic = logged(line, {"E_FAIL (0X80004005))", "NS_ERROR_FAILURE (0X80004005))",
                                     "E_FAIL (0x80004005))", "NS_ERROR_FAILURE (0x80004005))"});
        if (result && generic) return true;
    }
    return false;
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return logged(vm_log_tail, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return logged(vm_log_tail, {"EXIT_OUT_OF_MEMORY"});
}

int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    data = floppy_channel->receive();
    return 0;
}

int VBOX_VM::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

}  // namespace vboxmanage
