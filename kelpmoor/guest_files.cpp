// Readers of the guest's files in "shared".
#include "guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "app_init_data.h"
#include "error_numbers.h"
#include "fd.h"
#include "filesys.h"
#include "str_util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// Opens a directory below `parent` (or the working directory) without following a link.
FD open_directory_at(int parent, const char* name) {
    return FD(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether a SHARED_DIRECTORY_VISIT is alive, and the descriptor of "shared" it holds once a
// file was looked for (-1 before, or when "shared" cannot be opened so). The files of
// "shared" are read on the main thread only.
bool visit_alive = false;
int visited_shared_directory = -1;

// The place of "shared/" + name: the directory that holds the entry, reached from "shared"
// one component at a time without following any link, and the entry's own name in it.
// `dir` is -1 when a component is missing, a link or no directory, or when the name is
// empty or has an empty, "." or ".." component (which could climb out of "shared").
struct SHARED_ENTRY {
    explicit SHARED_ENTRY(const std::string& name) {
        if (name.empty()) return;
        if (visit_alive && visited_shared_directory < 0) {
            visited_shared_directory = open_directory_at(AT_FDCWD, SHARED_DIRECTORY).release();
        }
        int at = visited_shared_directory;
        if (at < 0) {
            owned = open_directory_at(AT_FDCWD, SHARED_DIRECTORY);
            at = owned.get();
        }
        size_t begin = 0;
        while (at >= 0) {
            size_t slash = name.find('/', begin);
            std::string part = name.substr(begin, slash - begin);
            if (part.empty() || part == "." || part == "..") return;
            if (slash == std::string::npos) {
                leaf = part;
                dir = at;
                return;
            }
            owned = open_directory_at(at, part.c_str());
            at = owned.get();
            begin = slash + 1;
        }
    }
    bool reachable() const { return dir >= 0; }

    FD owned;  // the directory opened for this entry, if it is not the visit's
    int dir = -1;
    std::string leaf;
};

// Opens a file of "shared" for reading: closed unless it is the guest's own file
// (is_guest_own_file) reached without following any link. O_NONBLOCK keeps a FIFO from
// stalling the open.
FD open_guest_file(const std::string& name, struct stat& st) {
    SHARED_ENTRY entry(name);
    if (!entry.reachable()) return FD();
    FD fd(openat(entry.dir, entry.leaf.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !is_guest_own_file(st)) return FD();
    return fd;
}

void log_oversized(const std::string& name) {
    vboxlog_msg("ERROR: guest file '%s' is larger than %zu bytes; it is not read.", name.c_str(),
                GUEST_FILE_SIZE_LIMIT);
}

// The whole content of a file of "shared" into `content`: false when it cannot be opened as
// open_guest_file allows, cannot be read to its end, or holds more than
// GUEST_FILE_SIZE_LIMIT bytes (logged; a file that grows while it is read counts too).
bool read_guest_file(const std::string& name, std::string& content) {
    struct stat st;
    FD fd = open_guest_file(name, st);
    if (fd.get() < 0) return false;
    if (static_cast<unsigned long long>(st.st_size) > GUEST_FILE_SIZE_LIMIT) {
        log_oversized(name);
        return false;
    }
    content.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > GUEST_FILE_SIZE_LIMIT) {
            log_oversized(name);
            return false;
        }
    }
}

// A decimal integer as the C library's atoi reads it (leading blanks, a sign, digits up to
// the first other character, 0 without digits), except that a value beyond the range of int
// is held at the nearest end instead of being undefined.
int read_int(const char* line) {
    long value = strtol(line, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The next line of `text` from `pos`, as fgets into a buffer of 1024 bytes gives it: at
// most 1023 characters, the line end included, and as a C string (up to a zero byte).
bool next_line(const std::string& text, size_t& pos, std::string& line) {
    if (pos >= text.size()) return false;
    size_t end = std::min(text.find('\n', pos), text.size() - 1) + 1;
    end = std::min(end, pos + 1023);
    line.assign(text.c_str() + pos, strnlen(text.c_str() + pos, end - pos));
    pos = end;
    return true;
}

// Reads a trigger file of the form: a number, the notice flag, the message. `number` and
// `message` are reset first; an unreadable file leaves them so and `is_notice` untouched.
void read_trigger_file(const std::string& name, int& number, bool& is_notice,
                       std::string& message) {
    number = 0;
    message.clear();
    std::string text;
    if (!read_guest_file(name, text)) return;
    // Lines come in pieces of at most 1023 characters; a longer line reads as several.
    size_t pos = 0;
    std::string line;
    if (!next_line(text, pos, line)) return;
    number = read_int(line.c_str());
    if (!next_line(text, pos, line)) return;
    is_notice = read_int(line.c_str()) != 0;
    while (next_line(text, pos, line)) message += line;
}

// A name for a copy being made in `dir` beside `leaf`, which no entry has yet.
std::string temporary_name(const std::string& leaf) {
    return "." + leaf + ".copy" + std::to_string(getpid());
}

}  // namespace

SHARED_DIRECTORY_VISIT::SHARED_DIRECTORY_VISIT() {
    if (visit_alive) return;
    visit_alive = true;
    owner = true;
}

SHARED_DIRECTORY_VISIT::~SHARED_DIRECTORY_VISIT() {
    if (!owner) return;
    visit_alive = false;
    if (visited_shared_directory >= 0) close(visited_shared_directory);
    visited_shared_directory = -1;
}

std::string shared_file_path(const std::string& name) {
    return std::string(SHARED_DIRECTORY) + "/" + name;
}

bool is_shared_directory() {
    return open_directory_at(AT_FDCWD, SHARED_DIRECTORY).get() >= 0;
}

int shared_file_status(const std::string& name, struct stat& st) {
    SHARED_ENTRY entry(name);
    if (!entry.reachable()) return ENOENT;
    if (fstatat(entry.dir, entry.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return 0;
}

bool is_guest_own_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool shared_file_exists(const std::string& name) {
    struct stat st;
    return shared_file_status(name, st) == 0;
}

bool delete_shared_file(const std::string& name) {
    SHARED_ENTRY entry(name);
    if (!entry.reachable()) return false;
    return unlinkat(entry.dir, entry.leaf.c_str(), 0) == 0 || errno == ENOENT;
}

int copy_to_shared_file(const std::string& source, const std::string& name) {
    SHARED_ENTRY entry(name);
    if (!entry.reachable()) return ERR_FOPEN;
    FILE* in = nuvix_fopen(source.c_str(), "rb");
    if (!in) return ERR_FOPEN;
    const std::string temporary = temporary_name(entry.leaf);
    unlinkat(entry.dir, temporary.c_str(), 0);
    FD out(openat(entry.dir, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    int retval = out.get() < 0 ? ERR_FOPEN : 0;
    char buf[65536];
    size_t n;
    while (!retval && (n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (write(out.get(), buf, n) != static_cast<ssize_t>(n)) retval = ERR_FWRITE;
    }
    if (!retval && ferror(in)) retval = ERR_FREAD;
    fclose(in);
    if (out.get() < 0) return retval;
    out.reset();
    // The rename replaces a link at the destination itself; it never follows it.
    if (!retval && renameat(entry.dir, temporary.c_str(), entry.dir,
                            entry.leaf.c_str()) != 0) {
        retval = ERR_RENAME;
    }
    if (retval) unlinkat(entry.dir, temporary.c_str(), 0);
    return retval;
}

bool read_fraction_done(double& fraction_done, const VBOX_JOB& job) {
    struct stat st;
    FD fd = open_guest_file(job.fraction_done_filename, st);
    if (fd.get() < 0) return false;
    // The guest may append a number per line; only the tail matters. A file shorter than
    // 32 bytes is read from its start.
    char tail[33];
    off_t from = st.st_size > 32 ? st.st_size - 32 : 0;
    ssize_t got = pread(fd.get(), tail, 32, from);
    size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    // Lines as fgets gives them into a buffer of 256 bytes: up to a line end, a zero byte
    // ending the text read.
    std::string text(tail, size);
    double value = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find('\n', pos), text.size() - 1) + 1;
        std::string piece = text.substr(pos, end - pos);
        pos = end;
        const char* buf = piece.c_str();
        double number;
        // "nan" converts too, but is no progress; such a line counts as text.
        if (sscanf(buf, "%lf", &number) == 1 && !std::isnan(number)) value = number;
    }
    fraction_done = std::clamp(value, 0.0, 1.0);
    return true;
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               const VBOX_JOB& job) {
    int status;
    read_trigger_file(job.completion_trigger_file, status, is_notice, message);
    // Stored as the C library's conversion would store a negative status.
    exit_code = static_cast<unsigned long>(static_cast<long>(status));
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   const VBOX_JOB& job) {
    read_trigger_file(job.temporary_exit_trigger_file, delay, is_notice, message);
    const int held = std::clamp(delay, 0, GUEST_TEMPORARY_EXIT_DELAY_LIMIT);
    if (held != delay) {
        vboxlog_msg("WARNING: the guest's temporary-exit delay (%d seconds) is outside 0 to %d "
                    "seconds; %d is used.",
                    delay, GUEST_TEMPORARY_EXIT_DELAY_LIMIT, held);
        delay = held;
    }
}

double last_trickle_report_time = 0;

void check_trickle_triggers(const VBOX_JOB& job, DRIVER_RUNTIME& runtime) {
    for (const std::string& name : job.trickle_trigger_files) {
        if (!shared_file_exists(name)) continue;
        vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        if (!read_guest_file(name, text)) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            int retval = runtime.send_trickle_up(name.c_str(), text.c_str());
            if (retval) {
                vboxlog_msg("nuvix_send_trickle_up() failed: %s (%d)", nuvixerror(retval),
                            retval);
            }
        }
        delete_shared_file(name);
    }
}

void check_intermediate_uploads(VBOX_JOB& job, DRIVER_RUNTIME& runtime) {
    for (VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        struct stat st;
        if (upload.ignore || shared_file_status(upload.file, st) != 0) continue;
        // The client would upload whatever a link leads to, and a host file's other name.
        if (!is_guest_own_file(st)) {
            vboxlog_msg(S_ISREG(st.st_mode)
                            ? "ERROR: intermediate upload file %s has more than one link; it "
                              "is not uploaded."
                            : "ERROR: intermediate upload file %s is not a regular file; it is "
                              "not uploaded.",
                        upload.file.c_str());
            upload.ignore = true;
            continue;
        }
        if (!upload.reported) {
            vboxlog_msg("Reporting an intermediate file. (%s)", upload.file.c_str());
            int retval = runtime.upload_file(upload.file);
            if (retval) {
                vboxlog_msg("nuvix_upload_file() failed: %s", nuvixerror(retval));
                upload.ignore = true;
            } else {
                upload.reported = true;
            }
        } else if (runtime.upload_status(upload.file) == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", upload.file.c_str());
            upload.ignore = true;
        }
    }
}

void check_trickle_period(double& elapsed_time, double& trickle_period,
                          DRIVER_RUNTIME& runtime) {
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char text[256];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", elapsed_time);
    int retval = runtime.send_trickle_up("cpu_time", text);
    if (retval) vboxlog_msg("Sending Trickle-Up Event failed (%d).", retval);
}

void set_throttles(const APP_INIT_DATA& init_data, VBOX_VM& vm) {
    const GLOBAL_PREFS& prefs = init_data.global_preferences;
    double cpu_limit = prefs.cpu_usage_limit;
    int percent;
    if (cpu_limit == 0) {
        percent = 100;
    } else if (cpu_limit < 1) {
        percent = 1;
    } else {
        percent = static_cast<int>(std::min(cpu_limit, double(INT_MAX)));
    }
    vm.set_cpu_usage(percent);

    double down = prefs.max_bytes_sec_down;
    double up = prefs.max_bytes_sec_up;
    double limit = (down != 0 && (up == 0 || up > down)) ? down : up;
    if (limit > 0) {
        // The controller reads 0 KB/s as "no limit": a limit below 1 KB/s must not become
        // that, so it is held at 1 KB/s.
        double kilobytes = std::clamp(std::floor(limit / 1024), 1.0, double(INT_MAX));
        vm.set_network_usage(static_cast<int>(kilobytes));
    }
}
