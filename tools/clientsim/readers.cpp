// Readers of what the application writes. They are deliberately written from the formats,
// not with the runtime's own code, so a fault in one side cannot hide in the other.
#include "readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "util.h"

// Finds plain tags only; an opening tag with attributes does not match. The closing tag is
// searched for after the opening one, so an earlier stray closing tag is passed over.
std::optional<std::string> element_text(const std::string& text, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    const size_t start = text.find(open);
    if (start == std::string::npos) return std::nullopt;
    const size_t from = start + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(from, end - from);
}

namespace {

// Wants the whole text to be one number, but allows blanks around it: strtod skips the leading
// ones and the loop below the trailing ones. "1.5\n" gives 1.5, "1.5x" gives nothing.
std::optional<double> whole_double(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(s.c_str(), &end);
    // end still at the start means no digits were found, as in a text of blanks only.
    if (errno == ERANGE || end == s.c_str()) return std::nullopt;
    while (*end == ' ' || *end == '\n' || *end == '\t') end++;
    if (*end) return std::nullopt;
    return v;
}

// Stricter than whole_double at the end of the text: "3 " is refused, so a number line with a
// trailing blank or carriage return counts as a bad format.
std::optional<int> whole_int(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(s.c_str(), &end, 10);
    if (errno == ERANGE || end == s.c_str() || *end || v < INT32_MIN || v > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

std::optional<double> double_element(const std::string& text, const char* name) {
    const auto s = element_text(text, name);
    return s ? whole_double(*s) : std::nullopt;
}

// Reads a small slot file whole: 0, ERR_NOT_FOUND or ERR_FOPEN.
int read_slot_file(const std::string& path, std::string& raw) {
    // Cleared first, so a caller that reuses the string does not see the text of an earlier file
    // when this one cannot be read.
    raw.clear();
    if (!nuvix_file_or_symlink_exists(path.c_str())) return ERR_NOT_FOUND;
    if (!is_file_follow_symlinks(path.c_str())) return ERR_FOPEN;
    const int retval = read_file_string(path.c_str(), raw);
    // A file that disappears after the check above is reported as unreadable, which keeps
    // ERR_NOT_FOUND for a name that was absent from the start.
    return retval == ERR_NOT_FOUND ? ERR_FOPEN : retval;
}

// The file's lines without their line ends; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& raw) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        // With no newline left the line runs to the end, and pos then passes raw.size() and ends
        // the loop. "0\nmsg" and "0\nmsg\n" both give two lines, and an empty file gives none.
        if (nl == std::string::npos) nl = raw.size();
        lines.push_back(raw.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// The number line, then an optional text line, then an optional "notice" line; the
// shape shared by the finish and temporary-exit files.
int read_number_text_notice(const std::string& path, int& number, bool& has_text,
                            std::string& text, bool& notice, std::string& raw) {
    const int retval = read_slot_file(path, raw);
    if (retval) return retval;
    const std::vector<std::string> lines = lines_of(raw);
    if (lines.empty()) return ERR_BAD_FORMAT;
    const auto n = whole_int(lines[0]);
    if (!n) return ERR_BAD_FORMAT;
    number = *n;
    // Keeps an empty text line apart from a missing one: "0\n" has no text, "0\n\n" has an empty
    // text. The notice must be on the third line, so it needs a text line before it, even an empty
    // one.
    has_text = lines.size() > 1;
    text = has_text ? lines[1] : std::string();
    notice = lines.size() > 2 && lines[2] == "notice";
    return 0;
}

}  // namespace

bool parse_status_message(const std::string& text, STATUS_MESSAGE& out) {
    // Clears what an earlier message left in out, so missing elements read as empty.
    out = STATUS_MESSAGE();
    out.current_cpu_time = double_element(text, "current_cpu_time");
    out.checkpoint_cpu_time = double_element(text, "checkpoint_cpu_time");
    out.fraction_done = double_element(text, "fraction_done");
    out.bytes_sent = double_element(text, "bytes_sent");
    out.bytes_received = double_element(text, "bytes_received");
    if (const auto pid = element_text(text, "other_pid")) out.other_pid = whole_int(*pid);
    if (const auto want = element_text(text, "want_network")) {
        const auto v = whole_int(*want);
        // Text that is not a whole number counts as no request for the network.
        out.want_network = v && *v != 0;
    }
    return out.current_cpu_time || out.checkpoint_cpu_time || out.fraction_done ||
           out.bytes_sent || out.bytes_received || out.other_pid || out.want_network;
}

int read_finish_file(const std::string& path, FINISH_FILE& out, std::string& raw) {
    out = FINISH_FILE();
    return read_number_text_notice(path, out.status, out.has_message, out.message, out.notice,
                                   raw);
}

int read_temporary_exit_file(const std::string& path, TEMPORARY_EXIT_FILE& out,
                             std::string& raw) {
    out = TEMPORARY_EXIT_FILE();
    return read_number_text_notice(path, out.delay, out.has_reason, out.reason, out.notice,
                                   raw);
}

// Splits the file at the end of its variety line: "<variety>v</variety>\nhello" gives variety "v"
// and text "hello". On ERR_BAD_FORMAT raw still holds what was read.
int read_trickle_up_file(const std::string& path, TRICKLE_UP_FILE& out, std::string& raw) {
    out = TRICKLE_UP_FILE();
    const int retval = read_slot_file(path, raw);
    if (retval) return retval;
    static const std::string open = "<variety>";
    // The newline belongs to the mark, so the message begins right after it and is kept byte for
    // byte.
    static const std::string close = "</variety>\n";
    if (raw.compare(0, open.size(), open) != 0) return ERR_BAD_FORMAT;
    const size_t end = raw.find(close, open.size());
    if (end == std::string::npos) return ERR_BAD_FORMAT;
    out.variety = raw.substr(open.size(), end - open.size());
    out.text = raw.substr(end + close.size());
    return 0;
}

std::vector<std::string> find_upload_requests(const std::string& slot_dir) {
    std::vector<std::string> names;
    DirScanner scanner(slot_dir);
    std::string name;
    const size_t prefix_len = strlen(UPLOAD_REQUEST_PREFIX);
    while (scanner.scan(name)) {
        // A name that is only the prefix has no logical name, hence the strict comparison;
        // "nuvix_ufr_out1" gives "out1".
        if (name.size() > prefix_len && name.compare(0, prefix_len, UPLOAD_REQUEST_PREFIX) == 0) {
            names.push_back(name.substr(prefix_len));
        }
    }
    // A directory scan promises no order, so sorting makes the result the same for the same set of
    // files.
    std::sort(names.begin(), names.end());
    return names;
}
