// Small helpers shared by every part of the simulator: text escaping, time stamps, files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vboxsim {

// Escapes backslash, line end, carriage return and tab so a value fits on one line (and in
// one tab-separated field); unescape reverses it.
std::string escape(const std::string& s);
std::string unescape(const std::string& s);

// Splits on tabs (fields of a registry line).
std::vector<std::string> split_tabs(const std::string& s);

// A fresh random UUID in the usual 8-4-4-4-12 lowercase form.
std::string new_uuid();

// Seconds on the monotonic clock.
double mono_now();

// The wall clock as "2026-12-21T23:40:00.123456789Z" (UTC).
std::string iso_time_now();

// "HH:MM:SS.ffffff" for a number of seconds.
std::string log_stamp(double seconds);

// Whole-file read; false when the file cannot be opened. At most max_bytes are read.
bool read_file(const std::string& path, std::string& out, size_t max_bytes = 64u << 20);

// Writes a file through a temporary name and rename, so readers see old or new, never half.
bool write_file_atomic(const std::string& path, const std::string& data);

// Appends text to a file (created when missing).
bool append_file(const std::string& path, const std::string& data);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool make_dirs(const std::string& path);

// Removes a directory tree (no symbolic link is followed).
void remove_tree(const std::string& path);

// Directory part and last component of a path.
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);

// Makes a path absolute against the working directory and removes "." components and
// doubled slashes (".." is resolved textually).
std::string absolute_path(const std::string& path);

// Key/value text: "key value" lines, the value escaped. Used for launch and position files.
std::string format_kv(const std::map<std::string, std::string>& kv);
std::map<std::string, std::string> parse_kv(const std::string& text);

// Case-sensitive glob with '*' and '?'.
bool glob_match(const char* pattern, const char* text);

// Parses a non-negative decimal integer; false on anything else.
bool parse_uint(const std::string& s, unsigned long long& out);

}  // namespace vboxsim
