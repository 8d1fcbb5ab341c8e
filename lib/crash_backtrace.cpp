// Crash report. It runs after the process has broken, so it touches no heap and no stdio:
// fixed buffers on the stack, raw reads of /proc, write(2). The only process-wide state is
// whether the unwinder has been loaded.
#include "crash_backtrace.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "nuvix_version.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define KELPMOOR_HAVE_BACKTRACE 1
#endif

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <pthread.h>
#endif

#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace {

std::atomic<bool> unwinder_loaded{false};

constexpr int MAX_FRAMES = 128;
constexpr int PATH_BUFFER = 1024;

void write_line(const char* label, const char* value) {
    signal_safe_write(STDERR_FILENO, label);
    signal_safe_write(STDERR_FILENO, value);
    signal_safe_write(STDERR_FILENO, "\n");
}

void write_executable_name() {
    char path[PATH_BUFFER];
#ifdef __APPLE__
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) != 0) strcpy(path, "(unknown executable)");
#else
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, so one byte was held back for it; a failure (-1) becomes length
    // 0 and takes the placeholder below.
    if (n < 0) n = 0;
    path[n] = 0;
    if (n == 0) strcpy(path, "(unknown executable)");
#endif
    write_line("", path);
}

void write_machine() {
    struct utsname u;
    if (uname(&u) != 0) {
        write_line("Machine type: ", "unknown");
        return;
    }
    write_line("Machine type: ", u.machine);
    signal_safe_write(STDERR_FILENO, "OS version: ");
    signal_safe_write(STDERR_FILENO, u.sysname);
    signal_safe_write(STDERR_FILENO, " ");
    signal_safe_write(STDERR_FILENO, u.release);
    write_line(" ", u.version);
}

// The number of threads, or -1 when the system does not tell.
long thread_count() {
#ifdef __linux__
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    // A single read has to reach the Threads line: only the first 4095 bytes are searched, and a
    // count beyond them is reported as unknown.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    const char* p = strstr(buf, "\nThreads:");
    if (!p) return -1;
    p += strlen("\nThreads:");
    while (*p == ' ' || *p == '\t')
        p++;
    // For "\t12" the loop yields 1, then 1 * 10 + 2 = 12; with no digits the result is 0, which
    // write_threads leaves out just as it does -1.
    long count = 0;
    while (*p >= '0' && *p <= '9')
        count = count * 10 + (*p++ - '0');
    return count;
#else
    return -1;
#endif
}

long calling_thread_id() {
#ifdef __linux__
    return syscall(SYS_gettid);
#elif defined(__APPLE__)
    uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<long>(id);
#else
    return -1;
#endif
}

void write_threads() {
    signal_safe_write(STDERR_FILENO, "Backtrace of thread ");
    signal_safe_write_int(STDERR_FILENO, calling_thread_id());
    long count = thread_count();
    if (count > 0) {
        signal_safe_write(STDERR_FILENO, " (");
        signal_safe_write_int(STDERR_FILENO, count);
        signal_safe_write(STDERR_FILENO, count == 1 ? " thread" : " threads");
        signal_safe_write(STDERR_FILENO, " in the process)");
    }
    signal_safe_write(STDERR_FILENO, ":\n");
}

void write_stack() {
#ifdef KELPMOOR_HAVE_BACKTRACE
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    // Prints straight to the descriptor; backtrace_symbols would return its strings in malloc'd
    // memory, which a broken heap may be unable to give.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
#else
    signal_safe_write(STDERR_FILENO, "(no backtrace facility on this system)\n");
#endif
}

#ifdef __linux__
// A line of /proc/self/maps names a loaded image when its mapping is executable and it has
// a path: "start-end r-xp offset dev inode /path".
bool is_executable_image(const char* line) {
    // perms points at the blank before the permissions, so in " r-xp" index 3 is the x; the length
    // test keeps that index inside the line. Names such as [heap] or [vdso] have no slash and are
    // dropped.
    const char* perms = strchr(line, ' ');
    return perms && strlen(perms) > 4 && perms[3] == 'x' && strchr(perms, '/');
}
#endif

#ifdef __APPLE__
void write_hex(int fd, unsigned long n) {
    // Two digits per byte plus "0x" and the terminator: 19 bytes for an 8-byte long. Filled from
    // the end, 255 gives f, f, then x and 0, read as 0xff.
    char digits[2 + 2 * sizeof n + 1];
    char* p = digits + sizeof digits;
    *--p = 0;
    do {
        *--p = "0123456789abcdef"[n % 16];
        n /= 16;
    } while (n);
    *--p = 'x';
    *--p = '0';
    signal_safe_write(fd, p);
}
#endif

void write_images() {
    signal_safe_write(STDERR_FILENO, "Loaded images:\n");
#ifdef __APPLE__
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; i++) {
        const char* name = _dyld_get_image_name(i);
        signal_safe_write(STDERR_FILENO, "  ");
        write_hex(STDERR_FILENO, reinterpret_cast<unsigned long>(_dyld_get_image_header(i)));
        // An image unloaded during the loop can leave the index past the end, where dyld returns a
        // null name.
        write_line(" ", name ? name : "?");
    }
#elif defined(__linux__)
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[4096];
    char line[PATH_BUFFER + 128];
    // Kept outside the read loop, because a line may begin in one chunk and end in the next; only
    // a newline resets it.
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] != '\n') {
                // An overlong line is cut; the address range and most of the path remain.
                if (len < sizeof line - 1) line[len++] = chunk[i];
                continue;
            }
            line[len] = 0;
            if (is_executable_image(line)) write_line("  ", line);
            len = 0;
        }
    }
    close(fd);
#endif
}

}  // namespace

void signal_safe_write(int fd, const char* s) {
    size_t left = strlen(s);
    while (left > 0) {
        ssize_t n = write(fd, s, left);
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or a write that takes nothing, drops the rest of the text, since
        // retrying could hang the crash report.
        if (n <= 0) return;
        s += n;
        left -= static_cast<size_t>(n);
    }
}

void signal_safe_write_int(int fd, long n) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator.
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = 0;
    // Negated digit by digit so that the most negative value needs no special case.
    bool negative = n < 0;
    do {
        // The remainder takes the sign of n: -42 gives -2, then -4, each negated to a digit. Zero
        // still passes once and prints 0.
        long digit = n % 10;
        *--p = static_cast<char>('0' + (negative ? -digit : digit));
        n /= 10;
    } while (n);
    if (negative) *--p = '-';
    signal_safe_write(fd, p);
}

void nuvix_backtrace_init() {
#ifdef KELPMOOR_HAVE_BACKTRACE
    // exchange tests and sets in one step, so of several threads arriving together only one makes
    // the warming call.
    if (unwinder_loaded.exchange(true)) return;
    void* frame[1];
    backtrace(frame, 1);
#endif
}

void nuvix_print_backtrace() {
    // Each part goes out as it is made, with the stack walk late: if unwinding a damaged stack
    // faults again, the name, version, machine and thread lines are already written.
    write_executable_name();
    write_line("built using NUVIX library version ", NUVIX_VERSION_STRING);
    write_machine();
    write_threads();
    write_stack();
    write_images();
}
