// The command runner: every conversation with VirtualBox is one VBoxManage command run
// here, its result code read from what it prints, retried, explained and traced.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "vbox_command_text.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// ---- State of the runner: the search path under which VBoxManage was last found missing
// (main thread only; empty while it is found). Retrying under the same path cannot find it,
// and saying so once is enough.
std::string path_without_vboxmanage;
bool vboxmanage_missing = false;

// The search path commands start under, as the shell reads a missing one.
std::string search_path() {
    const char* path = getenv("PATH");
    return path ? path : "/bin:/usr/bin";
}

// The hexadecimal number after the "(0x" at `open`, up to the next ")". Wider than 32 bits
// never comes from VirtualBox; the low word is kept like a 32-bit read.
int hex_code_at(const std::string& output, size_t open) {
    size_t start = open + 1;
    size_t end = output.find(')', start);
    std::string hex = output.substr(start, end == std::string::npos ? end : end - start);
    return static_cast<int>(static_cast<unsigned int>(strtoull(hex.c_str(), nullptr, 16)));
}

// Where VirtualBox names its result: "code NAME (0x...)" on its "Details:" line, or 7.2's
// "Code NAME (0x...)", NAME being an upper-case identifier such as NS_ERROR_FAILURE. The
// position of that "(0x", or npos. "exit code 1 (0x1)" is no such line: 1 is no name.
size_t named_code_at(const std::string& output) {
    for (size_t at = output.find("ode ", 1); at != std::string::npos;
         at = output.find("ode ", at + 1)) {
        if (output[at - 1] != 'c' && output[at - 1] != 'C') continue;
        size_t name = at + 4;
        size_t end = name;
        while (end < output.size() && (isupper(static_cast<unsigned char>(output[end])) ||
                                       isdigit(static_cast<unsigned char>(output[end])) ||
                                       output[end] == '_')) {
            end++;
        }
        if (end > name && isupper(static_cast<unsigned char>(output[name])) &&
            output.compare(end, 4, " (0x") == 0) {
            return end + 1;
        }
    }
    return std::string::npos;
}

// The result of one command from what it printed and how it exited: the code VirtualBox
// names for its failure, else the first "(0x...)" in the text, else 0 for a tool that
// exited 0 and VBOX_RESULT_FAILED for one that failed without printing any code ("Machine
// '...' is not currently running").
int result_code_in(const std::string& output, int exit_status) {
    size_t open = named_code_at(output);
    if (open == std::string::npos) open = output.find("(0x");
    if (open != std::string::npos) return hex_code_at(output, open);
    return exit_status == 0 ? 0 : VBOX_RESULT_FAILED;
}

// Appends text to a file of the slot directory in one write; a file that cannot be opened
// is skipped, since tracing must never stop the command it records. A link there is never
// followed.
void append_to(const char* filename, const std::string& text) {
    int fd = nuvix_open_slot_file(filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void add_note_once(std::string& notes, const char* marker, const char* text) {
    if (notes.find(marker) == std::string::npos) notes += text;
}

}  // namespace

int VBOX_BASE::vbm_popen(const VBOX_COMMAND& command, std::string& output, const char* item,
                         bool log_error, bool retry_failures, bool log_trace) {
    double retry_delay = 1.0;
    int attempts = 0;
    std::string notes;

    for (;;) {
        int retval = vbm_popen_raw(command, output);
        if (log_trace) vbm_trace(command, output, retval);
        if (retval == 0) return 0;

        bool service_problem = false;
        if (retval == VBOX_RESULT_SESSION_LOCKED) {
            add_note_once(notes, "Another VirtualBox management",
                          "Another VirtualBox management application has locked the session for\n"
                          "this VM. NUVIX cannot properly monitor this VM\n"
                          "and so this job will be aborted.\n\n");
            service_problem = true;
        } else if (retval == VBOX_RESULT_SERVICE_UNREACHABLE) {
            add_note_once(notes, "Unable to communicate with VirtualBox",
                          "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                          "be reinstalled.\n\n");
            service_problem = true;
        }
        // The service problems wait longer each time; other failures keep the last delay.
        if (service_problem && attempts > 0) retry_delay *= 2;

        // A command that hung once would hang again, and a tool missing from the search
        // path stays missing: the caller hears of either at once.
        if ((retry_failures || service_problem) && attempts <= 4 && retval != ERR_TIMEOUT &&
            !vboxmanage_missing) {
            vbox_clock.sleep(retry_delay);
            attempts++;
            continue;
        }

        if (log_error) {
            if (!notes.empty()) output += "\nNotes:\n\n" + notes;
            vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, retval,
                        command.text().c_str(), output.c_str());
        }
        return retval;
    }
}

int VBOX_BASE::vbm_popen_raw(const VBOX_COMMAND& command, std::string& output) {
    int retval;
    VBOX_COMMAND_END end;
    output.clear();
    int err = vboxmanage_path.empty() ? VBOX_COMMAND::find_program(vboxmanage_path) : 0;
    if (!err) err = command.execute(vboxmanage_path, output, end);
    vboxmanage_missing = err == ENOENT;
    if (vboxmanage_missing) {
        std::string path = search_path();
        if (path != path_without_vboxmanage) {
            vboxlog_msg("ERROR: VBoxManage was not found in the search path (PATH=%s).",
                        path.c_str());
            path_without_vboxmanage = path;
        }
        retval = ERR_FOPEN;
    } else if (err) {
        vboxlog_msg("vbm_popen popen failed! (%d).", err);
        retval = ERR_FOPEN;
    } else if (end.timed_out) {
        vboxlog_msg("VBoxManage gave no answer in time and was ended: %s", command.text().c_str());
        retval = ERR_TIMEOUT;
    } else {
        retval = result_code_in(output, end.exit_status);
    }
    if (end.dropped) {
        vboxlog_msg("VBoxManage printed %zu bytes more than the %zu kept; they were dropped: %s",
                    end.dropped, VBOX_COMMAND::OUTPUT_LIMIT, command.text().c_str());
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        retval = VBOX_RESULT_SERVER_UNAVAILABLE;
    }
    return retval;
}

void VBOX_BASE::vbm_trace(const VBOX_COMMAND& command, const std::string& output, int retval) {
    vbm_replay(command);

    char stamp[LOG_STAMP_SIZE];
    char code[32];
    snprintf(code, sizeof code, "%d", retval);
    append_to(TRACELOG_FILENAME, std::string(log_stamp(stamp)) + " \nCommand: " +
                                     escape_control_characters(command.text()) + "\nExit Code: " +
                                     code + "\nOutput:\n" + escape_control_characters(output, true) + "\n");
}

void VBOX_BASE::vbm_replay(const VBOX_COMMAND& command) {
    append_to(REPLAYLOG_FILENAME, replay_line(command) + "\n");
}
