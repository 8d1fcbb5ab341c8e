// What clientsim reads back from an application: its status messages and the files it
// leaves in the slot. Each reader takes the text or file exactly as the application wrote
// it; the formats are the ones the runtime writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The values of one status message on app_status; an element the message lacks stays empty.
struct STATUS_MESSAGE {
    std::optional<double> current_cpu_time;
    std::optional<double> checkpoint_cpu_time;
    std::optional<double> fraction_done;
    std::optional<double> bytes_sent;
    std::optional<double> bytes_received;
    std::optional<int> other_pid;
    bool want_network = false;
};

// The text between the first <name> and the following </name>; nothing when either is
// missing. The text is taken as it stands, entities included.
std::optional<std::string> element_text(const std::string& text, const char* name);

// Reads the elements of a status message. An element whose text is not wholly a number
// is left empty. False when the text holds none of the status elements.
bool parse_status_message(const std::string& text, STATUS_MESSAGE& out);

// "nuvix_finish_called": the status line, then optionally the message and a notice line.
struct FINISH_FILE {
    int status = 0;
    bool has_message = false;
    std::string message;
    bool notice = false;
};

// "nuvix_temporary_exit": the delay line, then optionally the reason and "notice".
struct TEMPORARY_EXIT_FILE {
    int delay = 0;
    bool has_reason = false;
    std::string reason;
    bool notice = false;
};

// "trickle_up.xml": a variety line, then the message text as it was given.
struct TRICKLE_UP_FILE {
    std::string variety;
    std::string text;
};

// Readers of the slot files: 0, ERR_NOT_FOUND when the file is absent, ERR_FOPEN when it
// cannot be read (a directory in its place, say), ERR_BAD_FORMAT when its first line is
// not what the format asks for. `raw` receives the file's text whenever it was read.
int read_finish_file(const std::string& path, FINISH_FILE& out, std::string& raw);
int read_temporary_exit_file(const std::string& path, TEMPORARY_EXIT_FILE& out,
                             std::string& raw);
int read_trickle_up_file(const std::string& path, TRICKLE_UP_FILE& out, std::string& raw);

// The logical names of the upload requests ("nuvix_ufr_" + name) in the slot, sorted.
std::vector<std::string> find_upload_requests(const std::string& slot_dir);

// The names of the upload request and upload status files of a logical name.
inline constexpr const char* UPLOAD_REQUEST_PREFIX = "nuvix_ufr_";
inline constexpr const char* UPLOAD_STATUS_PREFIX = "nuvix_ufs_";
inline constexpr const char* FINISH_FILE_NAME = "nuvix_finish_called";
inline constexpr const char* TEMPORARY_EXIT_FILE_NAME = "nuvix_temporary_exit";
inline constexpr const char* TRICKLE_UP_FILE_NAME = "trickle_up.xml";
inline constexpr const char* INIT_DATA_FILE_NAME = "init_data.xml";
inline constexpr const char* LOCK_FILE_NAME = "nuvix_lockfile";
