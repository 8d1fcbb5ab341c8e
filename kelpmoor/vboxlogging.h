// The wrapper's log: one line per call on standard error, which the runtime's diagnostics
// append to the slot's stderr log.
#pragma once

#include <string>

// Writes "YYYY-MM-DD HH:MM:SS (pid): " (local time), the message formatted from `format`
// and its arguments, and a line end, in one write so that lines of other writers cannot
// cut into it. Returns the length of the formatted message; a null format writes nothing
// and returns 0.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Doubles every "%" so that text from outside (a guest log line, command output) can be
// passed to vboxlog_msg as its format and comes out unchanged.
void sanitize_format(std::string& text);
