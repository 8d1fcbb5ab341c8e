// The wrapper's log: one line per call on standard error, which the runtime's diagnostics
// append to the slot's stderr log.
#pragma once

#include <string>

// Writes "YYYY-MM-DD HH:MM:SS (pid): " (local time), the message formatted from `format`
// and its arguments, and a line end, in one write so that lines of other writers cannot
// cut into it. Returns the length of the formatted message; a null format writes nothing
// and returns 0.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many times one warning about a file's content is written before the rest are only
// counted (see VBOX_WARNING_COUNT).
inline constexpr long VBOX_REPEATED_WARNING_LIMIT = 10;

// A warning about a file's content, which the file can repeat without bound (one per
// unknown element, say). While a VBOX_WARNING_COUNT exists, a warning whose format was
// already written VBOX_REPEATED_WARNING_LIMIT times is only counted; otherwise, and
// without a count, it is vboxlog_msg. Main thread only.
void vboxlog_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The span of reading one file. When it ends, each warning that was only counted is summed
// up in one line: the format up to its first conversion, then ": N more not logged"
// ("VBOX_JOB::parse(): unexpected text: 299582 more not logged"). A count made while
// another exists adds to the outer one.
class VBOX_WARNING_COUNT {
  public:
    VBOX_WARNING_COUNT();
    ~VBOX_WARNING_COUNT();
    VBOX_WARNING_COUNT(const VBOX_WARNING_COUNT&) = delete;
    VBOX_WARNING_COUNT& operator=(const VBOX_WARNING_COUNT&) = delete;
};

// Doubles every "%" so that text from outside (a guest log line, command output) can be
// passed to vboxlog_msg as its format and comes out unchanged.
void sanitize_format(std::string& text);
