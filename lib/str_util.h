// String, time and quantity helpers shared across the library, the runtime and the wrapper.
// Everything here is re-entrant except the functions that hand back a static buffer
// (nuvixerror for unknown codes, time_to_string, precision_time_to_string): their text is
// overwritten by the next call from any thread, so copy it at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error_numbers.h"

// The text of an error code (or HTTP status); unknown numbers give "Error %d" in a static
// buffer that the next unknown lookup overwrites.
const char* nuvixerror(int code);

// ---- State names of the client platform: constant words, a fallback for unknown values.

const char* network_status_string(int status);
const char* rpc_reason_string(int reason);
// One reason (a single bit value) per call.
const char* suspend_reason_string(int reason);
const char* run_mode_string(int mode);
const char* battery_state_string(int state);
const char* result_client_state_string(int state);
const char* result_scheduler_state_string(int state);
const char* active_task_state_string(int state);
const char* batch_state_string(int state);

// ---- Strings. White space is the C locale's: space, \t, \n, \v, \f, \r; bytes 128-255
// never are.

// Removes leading and trailing white space in place.
void strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Copies src to dst byte by byte from the front, so text can be shifted left inside one
// buffer (dst at or before src).
void strcpy_overlap(char* dst, const char* src);

// Copies haystack to out (out_len bytes), replacing every needle by target. Each step
// needs the output so far plus target to stay below out_len - 1; where it does not, the
// output is cut there and ERR_BUFFER_OVERFLOW returned; otherwise 0. An empty needle
// matches nowhere.
int string_substitute(const char* haystack, char* out, size_t out_len, const char* needle,
                      const char* target);

// The pieces of s between delimiters; a trailing delimiter gives no empty last piece, two
// adjacent ones give an empty piece.
std::vector<std::string> split(const std::string& s, char delim);

// Splits line in place into words separated by white space; a word starting with " or '
// runs to the next same quote (quotes dropped, the closing one overwritten by NUL) or to
// the end of the line. argv gets the words and a null; the caller makes it large enough
// (words + 1). Returns the number of words.
int parse_command_line(char* line, char** argv);

// False if name holds a control character or "..", or starts with '/'.
bool is_valid_filename(const char* name);

// `text` with every control character written as an escape, so that text from outside (the
// guest) cannot start a line of its own where it is written, nor move a terminal's cursor:
// a new line, carriage return and tab as a backslash and n, r or t; the other C0 characters
// and DEL as a backslash, x and two hex digits ("\x1b" for ESC); the C1 characters in UTF-8
// (U+0080 to U+009F) as their two bytes so written ("\xc2\x9b"). Every other byte, a
// backslash and the rest of UTF-8 included, stays as it is, so escaping twice changes
// nothing. With `keep_line_ends`, the new line stays too: text of several lines whose lines
// each stay one.
std::string escape_control_characters(std::string_view text, bool keep_line_ends = false);

// `text` as one line: the line ends at its end (new lines, carriage returns) dropped, then
// every other control character escaped (escape_control_characters).
std::string one_line(std::string_view text);

// Copies n bytes of src into dst (len bytes), fewer if they do not fit, NUL-terminated.
// Nothing happens when len is 0.
void copy_truncated(char* dst, size_t len, const char* src, size_t n);

// Removes every _(" and every ") from s in place.
void strip_translation(char* s);

// s (from malloc) ending in a newline: s itself, else s grown with realloc by a newline.
// If realloc fails, s is freed and nullptr returned.
char* lf_terminate(char* s);

// Splits a serial number "[...][...]..." into its groups (brackets kept): the group
// holding "NUVIX" goes to nuvix_part, one holding "vbox" to vbox_part, the others are
// appended to other_part. Each output holds len bytes and is cut to fit. Parsing stops at
// the first text that is not a complete group.
void parse_serialnum(const char* in, char* nuvix_part, char* vbox_part, char* other_part,
                     size_t len);

// ---- Time and quantities.

// "---" for 0, else local time as "05-Mar-2014 17:02:11". Static buffer.
const char* time_to_string(double t);

// The stamp that begins every line of the log: the local time now and the process id, as
// "2026-12-22 10:00:00 (4242):". `buf` holds LOG_STAMP_SIZE bytes; returns it.
inline constexpr size_t LOG_STAMP_SIZE = 64;
const char* log_stamp(char* buf);

// Local time as "2014-03-05 17:02:11.1234", the fraction truncated to ten-thousandths.
// Static buffer (not the one of time_to_string).
const char* precision_time_to_string(double t);

// Whole seconds as "00:00:59", "00:01:05", "01:00:00", or "1 days 01:01:01".
std::string timediff_format(double secs);

// Local time as "YYYYMMDDhhmmss"; out holds at least 15 bytes.
void mysql_timestamp(double t, char* out);

// "1h02m05s50": hours, minutes, seconds and hundredths (rounded to the nearest
// hundredth; negative durations count as 0). out holds at least 32 bytes.
void secs_to_hmsf(double secs, char* out);

// nbytes in the largest binary unit it reaches ("1.50 KB", "12 bytes"); with a non-zero
// total, the unit chosen by total and both printed ("0.50/2.00 KB"). Cut to len - 1.
void nbytes_to_string(double nbytes, double total, char* out, size_t len);

// A duration in days as "2 yr 3 days 4.50 hr ": smallest_unit 4 years, 3 days, 2 hours,
// 1 minutes, 0 seconds is printed with decimals, larger units as whole numbers when above
// 1. out holds at least NDAYS_STRING_LEN bytes (longer text is cut). ERR_NULL for a
// negative duration or a null out; else 0.
inline constexpr size_t NDAYS_STRING_LEN = 256;
int ndays_to_string(double days, int smallest_unit, char* out);
