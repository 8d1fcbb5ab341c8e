/*
 * Turns values into single-line text and back, reads the clocks, and does file and path work
 * directly on POSIX calls. format_kv and parse_kv rest on escape and unescape, which keep a value
 * with line breaks on one line. Both file writers share write_all, and make_dirs climbs through
 * dir_name. The random generator inside new_uuid is the one piece of state kept between calls.
 */
#include "util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace vboxsim {

// The backslash is escaped as well: otherwise a value holding a backslash followed by n would come
// back from unescape as a line break.
std::string escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// A lone backslash at the very end is kept. An unknown pair loses its backslash, so \x becomes x,
// and the same default branch turns a doubled backslash into one.
std::string unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += c;
        }
    }
    return out;
}

// Empty fields are kept, so the result has one field more than the text has tabs: an empty string
// gives one empty field, "a", tab, tab, "b" gives three.
std::vector<std::string> split_tabs(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t tab = s.find('\t', start);
        if (tab == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, tab - start));
        start = tab + 1;
    }
}

std::string new_uuid() {
    static std::mt19937_64 gen([] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd() ^
               static_cast<unsigned long long>(getpid()) ^
               static_cast<unsigned long long>(mono_now() * 1e9);
    }());
    unsigned long long a = gen(), b = gen();
    // The low 16 bits of a print as the third group, so 0xabcd becomes 4bcd. The top two bits of b
    // are set to binary 10, so a fourth group of 0xf123 becomes b123.
    a = (a & ~0xf000ULL) | 0x4000ULL;                      // version 4
    b = (b & ~(0xc000ULL << 48)) | (0x8000ULL << 48);      // variant 1
    char buf[40];
    snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", a >> 32, (a >> 16) & 0xffff,
             a & 0xffff, b >> 48, b & 0xffffffffffffULL);
    return buf;
}

double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string iso_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
    return buf;
}

std::string log_stamp(double seconds) {
    if (seconds < 0) seconds = 0;
    auto micros = static_cast<unsigned long long>(seconds * 1e6);
    unsigned long long s = micros / 1000000;
    char buf[48];
    snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%06llu", s / 3600, (s / 60) % 60, s % 60,
             micros % 1000000);
    return buf;
}

bool read_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    // Each read asks for no more than what is left of max_bytes, so a longer file is cut exactly
    // there. A read interrupted by a signal is repeated.
    while (out.size() < max_bytes) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// write may take only part of the data, so the loop goes on from the first byte not yet written. A
// result of zero counts as failure, which keeps the loop from spinning.
static bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& data) {
    // The temporary file lies beside the target because rename cannot cross file systems; the pid
    // in its name keeps two writing processes apart.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    // close comes first in the expression so that it runs even after a failed write. Its result
    // counts because some file systems report a write error only there.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool append_file(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    close(fd);
    return ok;
}

bool file_exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Missing parents are made first, by recursion that ends at "/" or ".", where dir_name stops. A
// failed parent needs no check, since mkdir below then fails too. EEXIST covers another process
// making the directory in between.
bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = dir_name(path);
    if (parent != path && !parent.empty() && !is_directory(parent)) make_dirs(parent);
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

void remove_tree(const std::string& path) {
    struct stat st{};
    // lstat looks at a link itself, so a link to a directory goes to unlink below and its target
    // keeps its contents.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".", so the result is never empty.
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With the working directory /srv, "../x//./y" becomes /x/y. A ".." at the root is dropped, and a
// relative path comes back unchanged when the working directory cannot be read.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return path;
        full = std::string(cwd) + "/" + path;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size()) {
        size_t slash = full.find('/', start);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string format_kv(const std::map<std::string, std::string>& kv) {
    std::string out;
    for (const auto& [k, v] : kv) out += k + " " + escape(v) + "\n";
    return out;
}

// A line splits at its first space, so keys must hold neither spaces nor line breaks, while values
// may. A line without a space is a key with an empty value, blank lines are skipped, and the last
// of duplicate keys wins.
std::map<std::string, std::string> parse_kv(const std::string& text) {
    std::map<std::string, std::string> kv;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t space = line.find(' ');
        if (space != std::string::npos) kv[line.substr(0, space)] = unescape(line.substr(space + 1));
        else if (!line.empty()) kv[line] = "";
        start = end + 1;
    }
    return kv;
}

// On a mismatch only the latest star is widened by one character. Pattern "*ab" on "aab" first
// fails at the second a, then restarts behind the star from there and matches.
bool glob_match(const char* p, const char* t) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p == '?' || *p == *t) {
            p++;
            t++;
        } else if (star) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') p++;
    return *p == '\0';
}

bool parse_uint(const std::string& s, unsigned long long& out) {
    // Eighteen digits stay below 2^64, so the sum cannot overflow. Leading zeros count toward the
    // limit, and out is left alone on failure.
    if (s.empty() || s.size() > 18) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace vboxsim
