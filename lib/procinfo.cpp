// Building the process table. Process-wide state: the brand number, read once.
#include "procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "error_numbers.h"

namespace {

// -1 until read: which branded edition of the client this machine runs (0 for none).
long brand_number = -1;

const char* const BRANDING_FILE = "/Library/Application Support/NUVIX Data/Branding";
// Client names of the branded editions, indexed by brand number.
const char* const BRANDED_CLIENT_NAMES[] = {nullptr, "harborcompute", "tidalshare", "reefgrid"};

void read_brand_number() {
    brand_number = 0;
    FILE* f = fopen(BRANDING_FILE, "re");
    if (!f) return;
    if (fscanf(f, "BrandId=%ld\n", &brand_number) != 1) brand_number = 0;
    fclose(f);
}

// Whether the lower-case text `lower` holds the lower-case word.
bool contains(const char* lower, const char* word) { return strstr(lower, word) != nullptr; }

bool is_platform_command(const char* command) {
    // One lower-case copy serves every name looked for.
    char lower[sizeof PROCINFO::command];
    size_t i = 0;
    for (; command[i] && i < sizeof lower - 1; i++) {
        lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(command[i])));
    }
    lower[i] = 0;
    if (contains(lower, "nuvix") || contains(lower, "screensaverengine")) return true;
    return brand_number >= 1 && brand_number <= 3 &&
           contains(lower, BRANDED_CLIENT_NAMES[brand_number]);
}

// Marks the platform's processes and links every process to its parent.
void finish_table(PROC_MAP& pm) {
    int self = getpid();
    for (auto& [id, p] : pm) {
        p.is_platform_process = id == self || is_platform_command(p.command);
    }
    for (auto& [id, p] : pm) {
        // The scheduler lists itself as its own parent; that is no family link.
        if (p.parentid == id) continue;
        auto parent = pm.find(p.parentid);
        if (parent != pm.end()) parent->second.children.push_back(id);
    }
}

void copy_command(PROCINFO& p, const char* name, size_t len) {
    len = std::min(len, sizeof p.command - 1);
    memcpy(p.command, name, len);
    p.command[len] = 0;
}

// Reads the decimal field at s (blanks before it skipped; a negative value counts as 0) and
// moves s past it. False when there is no number there.
bool next_field(const char*& s, unsigned long long& value) {
    while (*s == ' ') s++;
    bool negative = *s == '-';
    if (negative) s++;
    const char* digits = s;
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // More digits than a 64-bit value holds: not a field the kernel writes.
        if (s - digits >= 19) return false;
        v = v * 10 + static_cast<unsigned>(*s - '0');
    }
    if (s == digits) return false;
    value = negative ? 0 : v;
    return true;
}

// Parses the text of /proc/<pid>/stat: "pid (name) state ppid ..." where the name may hold
// spaces and parentheses, so it ends at the last ")".
bool parse_proc_stat(const char* text, PROCINFO& p) {
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    static const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
    const char* open = strchr(text, '(');
    const char* close = strrchr(text, ')');
    if (!open || !close || close < open || close[1] != ' ') return false;
    p.id = atoi(text);
    copy_command(p, open + 1, static_cast<size_t>(close - open - 1));
    // Fields from the third on: 3 state, 4 ppid, 12 major faults, 14 utime, 15 stime,
    // 23 vsize (bytes), 24 rss (pages).
    const char* s = close + 2;
    if (!*s) return false;
    s++;  // the state letter
    unsigned long long field[25] = {};
    for (int i = 4; i <= 24; i++) {
        if (!next_field(s, field[i])) return false;
    }
    p.parentid = static_cast<int>(field[4]);
    p.page_fault_count = static_cast<unsigned long>(field[12]);
    p.user_time = static_cast<double>(field[14] + field[15]) / ticks;
    p.swap_size = static_cast<double>(field[23]);
    p.working_set_size = static_cast<double>(field[24]) * page_size;
    return true;
}

// Reads the file `path` (relative to the directory dir_fd) into buf; false when it is gone
// or empty. One open, one read: the kernel writes a stat file in one piece.
bool read_small_file(int dir_fd, const char* path, char* buf, size_t size) {
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Reads "<pid>/stat" relative to dir_fd (an open /proc, or AT_FDCWD with "/proc/" in front).
bool read_proc_stat(const char* pid, PROCINFO& p, int dir_fd) {
    char path[64], buf[1024];
    size_t n = strlen(pid);
    if (n > sizeof path - 12) return false;
    char* at = path;
    if (dir_fd == AT_FDCWD) at = static_cast<char*>(memcpy(path, "/proc/", 6)) + 6;
    memcpy(at, pid, n);
    memcpy(at + n, "/stat", 6);
    return read_small_file(dir_fd, path, buf, sizeof buf) && parse_proc_stat(buf, p);
}

[[maybe_unused]] int procinfo_setup_proc(PROC_MAP& pm) {
    DIR* dirp = opendir("/proc");
    if (!dirp) return ERR_OPENDIR;
    while (dirent* entry = readdir(dirp)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        // /proc lists processes by rising id, so each record goes in at the end of the map;
        // it is read in place there, and taken out again when the process ended meanwhile.
        const size_t before = pm.size();
        auto it = pm.emplace_hint(pm.end(), atoi(entry->d_name), PROCINFO());
        if (pm.size() == before) continue;  // a pid already present keeps its first record
        if (!read_proc_stat(entry->d_name, it->second, dirfd(dirp)) ||
            it->second.id != it->first) {
            pm.erase(it);
        }
    }
    closedir(dirp);
    return 0;
}

// Adds to kids the ids of pid's children: each thread of pid lists the children it started
// in "<pid>/task/<tid>/children" (relative to proc_fd), blank-separated.
void read_children(int proc_fd, const char* pid, std::vector<int>& kids) {
    char path[64];
    snprintf(path, sizeof path, "%s/task", pid);
    int fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* tasks = fdopendir(fd);
    if (!tasks) {
        close(fd);
        return;
    }
    while (dirent* task = readdir(tasks)) {
        if (!isdigit(static_cast<unsigned char>(task->d_name[0]))) continue;
        snprintf(path, sizeof path, "%.32s/children", task->d_name);
        int list = openat(dirfd(tasks), path, O_RDONLY | O_CLOEXEC);
        if (list < 0) continue;  // the thread ended meanwhile
        // A long list comes in several reads, and an id may be split between two of them.
        char buf[512];
        long id = -1;
        ssize_t n;
        while ((n = read(list, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] >= '0' && buf[i] <= '9') {
                    id = (id < 0 ? 0 : id * 10) + (buf[i] - '0');
                    if (id > INT_MAX) id = INT_MAX;
                } else if (id >= 0) {
                    kids.push_back(static_cast<int>(id));
                    id = -1;
                }
            }
        }
        if (id >= 0) kids.push_back(static_cast<int>(id));
        close(list);
    }
    closedir(tasks);
}

// "[[dd-]hh:]mm:ss[.ff]" in seconds: macOS gives minutes and seconds with a fraction,
// Linux hours, minutes and seconds, with days in front for long runs.
bool parse_cpu_time(const char* s, double& seconds) {
    double days = 0;
    if (const char* dash = strchr(s, '-')) {
        days = atof(s);
        s = dash + 1;
    }
    double total = 0;
    int parts = 0;
    for (;;) {
        char* end;
        double v = strtod(s, &end);
        if (end == s) return false;
        total = total * 60 + v;
        parts++;
        if (*end != ':') break;
        s = end + 1;
    }
    if (parts < 2) return false;
    seconds = days * 86400 + total;
    return true;
}

}  // namespace

int procinfo_read_ps(FILE* f, PROC_MAP& pm) {
    if (brand_number < 0) read_brand_number();
    char line[1024];
    if (!fgets(line, sizeof line, f)) return ERR_FGETS;
    while (fgets(line, sizeof line, f)) {
        PROCINFO p;
        double rss, vsz;
        char time_text[64];
        int consumed = 0;
        if (sscanf(line, "%d %d %lf %lf %lu %63s %n", &p.id, &p.parentid, &rss, &vsz,
                   &p.page_fault_count, time_text, &consumed) < 6 ||
            !parse_cpu_time(time_text, p.user_time)) {
            break;
        }
        p.working_set_size = rss * 1024;
        p.swap_size = vsz * 1024;
        const char* command = line + consumed;
        copy_command(p, command, strcspn(command, "\n"));
        pm.emplace(p.id, std::move(p));
    }
    finish_table(pm);
    return 0;
}

int procinfo_setup_ps(PROC_MAP& pm) {
    int fds[2];
    if (pipe(fds) != 0) return ERR_FOPEN;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
#ifdef __APPLE__
    const char* columns = "-axcopid,ppid,rss,vsz,pagein,time,command";
#else
    const char* columns = "-axcopid,ppid,rss,vsz,maj_flt,time,command";
#endif
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>(columns), nullptr};
    char* no_environment[] = {nullptr};
    pid_t pid;
    int spawned = posix_spawn(&pid, "/bin/ps", &actions, nullptr, argv, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return ERR_FOPEN;
    }
    FILE* f = fdopen(fds[0], "r");
    int retval = f ? procinfo_read_ps(f, pm) : ERR_FOPEN;
    if (f) {
        fclose(f);
    } else {
        close(fds[0]);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return retval;
}

int procinfo_setup(PROC_MAP& pm) {
#ifdef __linux__
    if (brand_number < 0) read_brand_number();
    int retval = procinfo_setup_proc(pm);
    if (retval) return retval;
    finish_table(pm);
    return 0;
#else
    return procinfo_setup_ps(pm);
#endif
}

bool procinfo_tree_readable() {
#ifdef __linux__
    static const bool readable = access("/proc/thread-self/children", R_OK) == 0;
    return readable;
#else
    return false;
#endif
}

int procinfo_setup_tree(int pid, PROC_MAP& pm) {
    if (brand_number < 0) read_brand_number();
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return ERR_OPENDIR;
    std::vector<int> pending{pid}, kids;
    while (!pending.empty()) {
        int id = pending.back();
        pending.pop_back();
        if (id <= 0) continue;
        // A process listed twice (a loop, or a child seen under two threads) is read once.
        auto [it, added] = pm.try_emplace(id);
        if (!added) continue;
        char name[16];
        snprintf(name, sizeof name, "%d", id);
        if (!read_proc_stat(name, it->second, proc_fd) || it->second.id != id) {
            pm.erase(it);  // ended meanwhile
            continue;
        }
        kids.clear();
        read_children(proc_fd, name, kids);
        pending.insert(pending.end(), kids.begin(), kids.end());
    }
    close(proc_fd);
    // The links come from the parent fields, as for the whole table: a child that was
    // handed to another parent between the two readings is not counted in the tree.
    finish_table(pm);
    return 0;
}

namespace {

// The whole of a /proc file, whose size reads as 0 until it is read: false when it cannot
// be opened.
bool read_proc_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

}  // namespace

bool process_start_and_arguments(int pid, double& start_time, std::vector<std::string>& args) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat, cmdline, system;
    if (pid <= 0 || !read_proc_file(dir + "/stat", stat) || !read_proc_file("/proc/stat", system) ||
        !read_proc_file(dir + "/cmdline", cmdline)) {
        return false;
    }
    // The fields after the command's name, which may hold blanks and parentheses itself;
    // the start time (clock ticks after boot) is the 22nd field of the line.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    unsigned long long ticks = 0;
    const char* p = stat.c_str() + name_end + 1;
    for (int field = 3; field <= 22; field++) {
        char* end = nullptr;
        while (*p == ' ') p++;
        if (field == 22) {
            ticks = strtoull(p, &end, 10);
            if (end == p) return false;
            break;
        }
        p = strchr(p, ' ');
        if (!p) return false;
    }
    const char* btime = strstr(system.c_str(), "\nbtime ");
    long hertz = sysconf(_SC_CLK_TCK);
    if (!btime || hertz <= 0) return false;
    start_time = strtod(btime + 7, nullptr) + static_cast<double>(ticks) / static_cast<double>(hertz);
    args.clear();
    for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(at, end - at));
        at = end + 1;
    }
    return !args.empty();
}

bool process_has_ended(int pid) {
    if (pid <= 0 || (kill(pid, 0) == -1 && errno == ESRCH)) return true;
    std::string stat;
    if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat)) {
        return access("/proc/self/stat", R_OK) == 0;
    }
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    char state = stat[name_end + 2];
    return state == 'Z' || state == 'X';
}

double linux_cpu_time(int pid) {
    PROCINFO p;
    char id[16];
    snprintf(id, sizeof id, "%d", pid);
    return read_proc_stat(id, p, AT_FDCWD) ? p.user_time : 0;
}
