// Time, sleeping, averaging, random numbers and whole-file reading. Process-wide state: the
// second value of rand_normal's last pair, waiting to be returned.
#include "util.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "error_numbers.h"
#include "filesys.h"

namespace {

constexpr double LN2 = 0.6931471805599453;
constexpr double SECONDS_PER_DAY = 86400;

bool normal_cached = false;
double normal_cached_value = 0;

// One sleep: the whole seconds of a request of 1 s or more, else its fraction. A signal may
// end it early; nuvix_sleep's loop makes up the difference.
void sleep_once(double seconds) {
    timespec ts{};
    if (seconds >= 1) {
        ts.tv_sec = static_cast<time_t>(seconds);
    } else {
        ts.tv_nsec = static_cast<long>(seconds * 1e6) * 1000;
    }
    nanosleep(&ts, nullptr);
}

}  // namespace

double dtime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double dday() {
    double now = dtime();
    return now - fmod(now, SECONDS_PER_DAY);
}

void nuvix_sleep(double seconds) {
    if (!(seconds > 0)) return;
    double end_time = dtime() + seconds - 0.01;
    sleep_once(seconds);
    for (double left = end_time - dtime(); left > 0; left = end_time - dtime()) {
        sleep_once(left);
    }
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    if (avg_time != 0) {
        double diff = std::max(now - avg_time, 0.0);
        double weight = exp(-diff * LN2 / half_life);
        avg *= weight;
        if (1 - weight > 1e-6) {
            avg += (1 - weight) * work / (diff / SECONDS_PER_DAY);
        } else {
            // Too little time has passed to divide by it; this is the limit of the above.
            avg += work * LN2 * SECONDS_PER_DAY / half_life;
        }
    } else if (work != 0) {
        avg = work / ((now - work_start_time) / SECONDS_PER_DAY);
    }
    avg_time = now;
}

int nuvix_calling_thread_cpu_time(double& cpu) {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return ERR_GETRUSAGE;
    cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
    return 0;
}

bool nuvix_is_finite(double x) { return std::isfinite(x); }

void nuvix_crash() { abort(); }

double rand_normal() {
    if (normal_cached) {
        normal_cached = false;
        return normal_cached_value;
    }
    // u1 is kept away from 0: log(0) would make the result infinite.
    double u1 = (rand() + 1.0) / (static_cast<double>(RAND_MAX) + 1.0);
    double u2 = static_cast<double>(rand()) / RAND_MAX;
    double r = sqrt(-2 * log(u1));
    double angle = u2 * 6.2831852;
    normal_cached_value = r * sin(angle);
    normal_cached = true;
    return r * cos(angle);
}

void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

namespace {

// Reads the file (or its first or last max_len bytes) into a NUL-terminated heap buffer;
// `len` is the number of bytes read, which may hold NULs.
int read_file(const char* path, char*& buf, size_t& len, size_t max_len, bool tail) {
    double size_d;
    if (file_size(path, size_d)) return ERR_NOT_FOUND;
    size_t size = static_cast<size_t>(size_d);
    FILE* f = nuvix_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    if (max_len && size > max_len) {
        if (tail && fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET) != 0) {
            fclose(f);
            return ERR_FREAD;
        }
        size = max_len;
    }
    char* b = static_cast<char*>(malloc(size + 1));
    if (!b) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(b, 1, size, f);
    bool failed = ferror(f);
    fclose(f);
    if (failed) {
        free(b);
        return ERR_FREAD;
    }
    b[n] = 0;
    buf = b;
    len = n;
    return 0;
}

}  // namespace

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    size_t len;
    return read_file(path, buf, len, max_len, tail);
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
    out.clear();
    char* buf;
    size_t len;
    int retval = read_file(path, buf, len, max_len, tail);
    if (retval) return retval;
    out.assign(buf, len);
    free(buf);
    return 0;
}
