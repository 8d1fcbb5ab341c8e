#include "vboxlogging.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "str_util.h"

namespace {

// ---- State of the warning count: the open counts, and how often each warning format was
// seen while they were open.
struct WARNING_TALLY {
    std::string format;
    long seen;
};
int open_warning_counts = 0;
std::vector<WARNING_TALLY> warning_tallies;

// The message of one log line; vsnprintf is asked twice only for long messages.
std::string format_message(const char* format, va_list ap) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    // n leaves out the terminating NUL: 511 characters fit in small, 512 do not.
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, n);
    } else {
        // The extra place takes the NUL that vsnprintf writes; the second resize drops it again.
        out.resize(n + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize(n);
    }
    va_end(again);
    return out;
}

// One line: "YYYY-MM-DD HH:MM:SS (pid): ", the message, a line end, in one write.
void write_line(const std::string& message) {
    char stamp[LOG_STAMP_SIZE];
    std::string line = log_stamp(stamp) + (" " + message) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;
    va_list ap;
    va_start(ap, format);
    std::string message = format_message(format, ap);
    va_end(ap);
    write_line(message);
    return static_cast<int>(message.size());
}

void vboxlog_warning(const char* format, ...) {
    if (!format) return;
    if (open_warning_counts > 0) {
        WARNING_TALLY* tally = nullptr;
        for (WARNING_TALLY& t : warning_tallies) {
            if (t.format == format) tally = &t;
        }
        if (!tally) tally = &warning_tallies.emplace_back(WARNING_TALLY{format, 0});
        // The increment comes first, so the tenth warning is written and the eleventh is only
        // counted.
        if (++tally->seen > VBOX_REPEATED_WARNING_LIMIT) return;
    }
    va_list ap;
    va_start(ap, format);
    write_line(format_message(format, ap));
    va_end(ap);
}

VBOX_WARNING_COUNT::VBOX_WARNING_COUNT() { ++open_warning_counts; }

VBOX_WARNING_COUNT::~VBOX_WARNING_COUNT() {
    if (--open_warning_counts > 0) return;
    for (const WARNING_TALLY& t : warning_tallies) {
        if (t.seen <= VBOX_REPEATED_WARNING_LIMIT) continue;
        // Without a conversion in the format, find gives npos and the whole text is kept.
        std::string what = t.format.substr(0, t.format.find('%'));
        while (!what.empty() && strchr(" :", what.back())) what.pop_back();
        // A warning seen 25 times was written 10 times, so this reports 15.
        write_line(what + ": " + std::to_string(t.seen - VBOX_REPEATED_WARNING_LIMIT) +
                   " more not logged");
    }
    warning_tallies.clear();
}

void sanitize_format(std::string& text) {
    std::string::size_type pos = 0;
    while ((pos = text.find('%', pos)) != std::string::npos) {
        text.insert(pos, 1, '%');
        // Steps over both signs; otherwise the old one would be found again and the loop would not
        // end.
        pos += 2;
    }
}
