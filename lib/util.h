// Time, sleeping, averaging, random numbers and whole-file reading.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The current time as seconds since 1970, with microseconds.
double dtime();
// The start of the current UTC day, in the same units as dtime().
double dday();
// Sleeps about `seconds`, sleeping again for what is left when a signal cuts a sleep short;
// stops within 0.01 s of the target. Safe from any thread.
void nuvix_sleep(double seconds);

// Exponentially decaying average of work per day: `avg` is a rate per day whose old values
// lose half their weight every `half_life` seconds; `avg_time` is when it was last updated
// (0 for never) and becomes `now`. All times in seconds.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);

// User plus system CPU seconds of the process so far; 0 or ERR_GETRUSAGE.
int nuvix_calling_thread_cpu_time(double& cpu);
bool nuvix_is_finite(double x);
[[noreturn]] void nuvix_crash();
// A standard normal random number from rand(); keeps one cached value between calls
// (not thread-safe).
double rand_normal();
// Appends `s` to `v` unless it is already there.
void push_unique(std::string s, std::vector<std::string>& v);

// Reads the whole file `path` into a NUL-terminated heap buffer that the caller frees with
// free(). With max_len non-zero and a larger file only max_len bytes are read: the first
// ones, or the last ones with `tail`. Returns 0, ERR_NOT_FOUND, ERR_FOPEN, ERR_MALLOC or
// ERR_FREAD; on failure `buf` is not set and nothing is left to free.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
// The same into `out`, which is emptied first.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);
