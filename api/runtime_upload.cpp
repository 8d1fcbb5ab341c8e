// Intermediate uploads: the request files the client reads, and the results it reports in
// status files, which the timer thread collects when the client says there are new ones.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "error_numbers.h"
#include "file_names.h"
#include "filesys.h"
#include "nuvix_trickle.h"
#include "runtime_state.h"

using namespace nuvix_runtime;

namespace {

// Request file names are kept in a name buffer of 256 bytes.
constexpr size_t UPLOAD_REQUEST_NAME_SIZE = 256;
// Logical names and status lines are read up to this many characters.
constexpr size_t UPLOAD_STATUS_TEXT_MAX = 255;

// The status in the first line of an upload status file: the integer (decimal, 0x
// hexadecimal or 0 octal) after "<status>". False when there is none or it does not fit.
bool parse_upload_status_line(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    char* end = nullptr;
    errno = 0;
    const long value = strtol(p, &end, 0);
    if (end == p || errno || value < INT_MIN || value > INT_MAX) return false;
    status = static_cast<int>(value);
    return true;
}

}  // namespace

int nuvix_upload_file(const std::string& name) {
    std::string physical_name;
    int retval = nuvix_resolve_filename_s(name.c_str(), physical_name);
    if (retval) return retval;
    const std::string request = UPLOAD_FILE_REQ_PREFIX + name;
    // A cut name would ask for another file's upload.
    if (request.size() >= UPLOAD_REQUEST_NAME_SIZE) return ERR_BUFFER_OVERFLOW;
    FILE_REPLACEMENT out(request.c_str());
    if (out.commit()) return ERR_FOPEN;
    have_new_upload_file = true;
    handle_trickle_downs = true;
    return 0;
}

int nuvix_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    auto it = std::find_if(upload_file_status.begin(), upload_file_status.end(),
                           [&](const UPLOAD_FILE_STATUS& u) { return u.name == name; });
    return it == upload_file_status.end() ? ERR_NOT_FOUND : it->status;
}

namespace nuvix_runtime {

void handle_upload_file_status() {
    char prefix[256];
    char path[NUVIX_PATH_SIZE];
    relative_to_absolute("", path);
    DirScanner dir(path);
    const size_t prefix_len = strlen(UPLOAD_FILE_STATUS_PREFIX);
    std::string name;
    while (dir.scan(name)) {
        if (name.compare(0, prefix_len, UPLOAD_FILE_STATUS_PREFIX)) continue;
        FILE* f = nuvix_fopen(name.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    nuvix_msg_prefix(prefix, sizeof prefix), name.c_str());
            continue;
        }
        char line[UPLOAD_STATUS_TEXT_MAX + 1] = "";
        const bool have_line = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        int status;
        if (!have_line || !parse_upload_status_line(line, status)) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    nuvix_msg_prefix(prefix, sizeof prefix), line);
            continue;
        }
        std::lock_guard<std::mutex> lock(upload_status_mutex);
        upload_file_status.push_back({name.substr(prefix_len, UPLOAD_STATUS_TEXT_MAX), status});
    }
}

}  // namespace nuvix_runtime
