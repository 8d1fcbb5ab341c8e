#include "vboxlogging.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// The message of one log line; vsnprintf is asked twice only for long messages.
std::string format_message(const char* format, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, n);
    } else {
        out.resize(n + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize(n);
    }
    va_end(again);
    return out;
}

}  // namespace

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;

    char stamp[255];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    va_list ap;
    va_start(ap, format);
    std::string message = format_message(format, ap);
    va_end(ap);

    char prefix[300];
    snprintf(prefix, sizeof prefix, "%s (%d): ", stamp, static_cast<int>(getpid()));
    std::string line = prefix + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    return static_cast<int>(message.size());
}

void sanitize_format(std::string& text) {
    std::string::size_type pos = 0;
    while ((pos = text.find('%', pos)) != std::string::npos) {
        text.insert(pos, 1, '%');
        pos += 2;
    }
}
