// Building the process table. Process-wide state: the brand number, read once.
#include "procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"

namespace {

// -1 until read: which branded edition of the client this machine runs (0 for none).
long brand_number = -1;

const char* const BRANDING_FILE = "/Library/Application Support/NUVIX Data/Branding";
// Client names of the branded editions, indexed by brand number.
const char* const BRANDED_CLIENT_NAMES[] = {nullptr, "harborcompute", "tidalshare", "reefgrid"};

void read_brand_number() {
    brand_number = 0;
    FILE* f = fopen(BRANDING_FILE, "r");
    if (!f) return;
    if (fscanf(f, "BrandId=%ld\n", &brand_number) != 1) brand_number = 0;
    fclose(f);
}

bool contains_no_case(const char* text, const char* word) {
    size_t n = strlen(word);
    for (; *text; text++) {
        if (strncasecmp(text, word, n) == 0) return true;
    }
    return false;
}

bool is_platform_command(const char* command) {
    if (contains_no_case(command, "nuvix") || contains_no_case(command, "screensaverengine")) {
        return true;
    }
    return brand_number >= 1 && brand_number <= 3 &&
           contains_no_case(command, BRANDED_CLIENT_NAMES[brand_number]);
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
        char* end;
        errno = 0;
        long long v = strtoll(s, &end, 10);
        if (end == s || errno) return false;
        field[i] = static_cast<unsigned long long>(v < 0 ? 0 : v);
        s = end;
    }
    p.parentid = static_cast<int>(field[4]);
    p.page_fault_count = static_cast<unsigned long>(field[12]);
    p.user_time = static_cast<double>(field[14] + field[15]) / ticks;
    p.swap_size = static_cast<double>(field[23]);
    p.working_set_size = static_cast<double>(field[24]) * page_size;
    return true;
}

// Reads a small file (relative to the directory dir_fd) into buf; false when it is gone or
// empty.
bool read_small_file(int dir_fd, const char* path, char* buf, size_t size) {
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

// Reads /proc/<pid>/stat, relative to an open /proc when proc_fd is one.
bool read_proc_stat(int pid, PROCINFO& p, int proc_fd = AT_FDCWD) {
    char path[64], buf[1024];
    snprintf(path, sizeof path, proc_fd == AT_FDCWD ? "/proc/%d/stat" : "%d/stat", pid);
    return read_small_file(proc_fd, path, buf, sizeof buf) && parse_proc_stat(buf, p);
}

[[maybe_unused]] int procinfo_setup_proc(PROC_MAP& pm) {
    DIR* dirp = opendir("/proc");
    if (!dirp) return ERR_OPENDIR;
    while (dirent* entry = readdir(dirp)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        PROCINFO p;
        // A process that ends while the table is read is simply not in it.
        if (!read_proc_stat(atoi(entry->d_name), p, dirfd(dirp))) continue;
        pm.emplace(p.id, std::move(p));
    }
    closedir(dirp);
    return 0;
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

double linux_cpu_time(int pid) {
    PROCINFO p;
    return read_proc_stat(pid, p) ? p.user_time : 0;
}
