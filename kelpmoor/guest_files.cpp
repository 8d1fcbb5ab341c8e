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
#include <memory>

#include "app_init_data.h"
#include "filesys.h"
#include "str_util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

struct FILE_CLOSER {
    void operator()(FILE* f) const { fclose(f); }
};
using GUEST_FILE = std::unique_ptr<FILE, FILE_CLOSER>;

// Opens a file of "shared" for reading: null unless it is a regular file reached without
// following a final link. O_NONBLOCK keeps a FIFO from stalling the open.
GUEST_FILE open_guest_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return GUEST_FILE(f);
}

// The whole content of a file of "shared" into `content`: false when it cannot be opened as
// open_guest_file allows, or cannot be read to its end.
bool read_guest_file(const std::string& path, std::string& content) {
    GUEST_FILE f = open_guest_file(path);
    if (!f) return false;
    content.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) content.append(buf, n);
    return !ferror(f.get());
}

// A decimal integer as the C library's atoi reads it (leading blanks, a sign, digits up to
// the first other character, 0 without digits), except that a value beyond the range of int
// is held at the nearest end instead of being undefined.
int read_int(const char* line) {
    long value = strtol(line, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// Reads a trigger file of the form: a number, the notice flag, the message. `number` and
// `message` are reset first; an unreadable file leaves them so and `is_notice` untouched.
void read_trigger_file(const std::string& name, int& number, bool& is_notice,
                       std::string& message) {
    number = 0;
    message.clear();
    GUEST_FILE f = open_guest_file(shared_file_path(name));
    if (!f) return;
    // Lines come in pieces of at most 1023 characters; a longer line reads as several.
    char buf[1024];
    if (!fgets(buf, sizeof buf, f.get())) return;
    number = read_int(buf);
    if (!fgets(buf, sizeof buf, f.get())) return;
    is_notice = read_int(buf) != 0;
    while (fgets(buf, sizeof buf, f.get())) message += buf;
}

}  // namespace

std::string shared_file_path(const std::string& name) {
    return std::string(SHARED_DIRECTORY) + "/" + name;
}

bool shared_file_exists(const std::string& name) {
    if (name.empty()) return false;
    return nuvix_file_or_symlink_exists(shared_file_path(name).c_str());
}

bool read_fraction_done(double& fraction_done, const VBOX_JOB& job) {
    GUEST_FILE f = open_guest_file(shared_file_path(job.fraction_done_filename));
    if (!f) return false;
    // The guest may append a number per line; only the tail matters. A file shorter than
    // 32 bytes fails the seek and is read from its start.
    fseek(f.get(), -32, SEEK_END);
    double value = 0;
    char buf[256];
    while (fgets(buf, sizeof buf, f.get())) {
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
}

double last_trickle_report_time = 0;

void check_trickle_triggers(const VBOX_JOB& job, DRIVER_RUNTIME& runtime) {
    for (const std::string& name : job.trickle_trigger_files) {
        if (!shared_file_exists(name)) continue;
        std::string path = shared_file_path(name);
        vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        if (!read_guest_file(path, text)) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            int retval = runtime.send_trickle_up(name.c_str(), text.c_str());
            if (retval) {
                vboxlog_msg("nuvix_send_trickle_up() failed: %s (%d)", nuvixerror(retval),
                            retval);
            }
        }
        nuvix_delete_file(path.c_str());
    }
}

void check_intermediate_uploads(VBOX_JOB& job, DRIVER_RUNTIME& runtime) {
    for (VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
        if (upload.ignore || !shared_file_exists(upload.file)) continue;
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
