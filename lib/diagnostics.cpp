// Diagnostics: log redirection and cycling, the settings from the init-data file, fatal
// signals and trace lines.
#include "diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "crash_backtrace.h"
#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse_lines.h"
#include "str_util.h"

namespace {

// ---- Process-wide state: set at start-up by diagnostics_init and the setters below; the
// log sizes also grow with nuvix_trace.

constexpr int NAME_SIZE = 256;

// One redirected stream and its log.
struct LOG_STREAM {
    char log[NUVIX_PATH_SIZE];
    char archive[NUVIX_PATH_SIZE];
    FILE* file;       // the redirected stream; null when not redirected or the log failed
    double size;      // bytes in the log as last measured, plus trace lines since
    double max_size;  // cycled beyond this
};

bool initialized = false;
int diag_flags = 0;
LOG_STREAM stdout_log{{}, {}, nullptr, 0, DEFAULT_MAX_LOG_SIZE};
LOG_STREAM stderr_log{{}, {}, nullptr, 0, DEFAULT_MAX_LOG_SIZE};
char nuvix_dir[NUVIX_PATH_SIZE];
char symstore[NAME_SIZE];
bool proxy_enabled = false;
char proxy[NAME_SIZE];
// Set by the timer thread; read by the main thread.
std::atomic<bool> aborted_via_gui{false};
// Read by the signal handler on any thread.
std::atomic<int> signal_exit_code{DEFAULT_SIGNAL_EXIT_CODE};

// An alternate signal stack for the thread that installs the handlers, so that a crash by
// stack overflow still gets its report. A stack that someone else set is left alone.
class ALT_SIGNAL_STACK {
  public:
    ~ALT_SIGNAL_STACK() {
        stack_t current;
        if (!memory || sigaltstack(nullptr, &current) != 0) return;
        if (current.ss_sp != memory.get()) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    void ensure() {
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
        memory = std::make_unique<char[]>(SIZE);
        stack_t stack{};
        stack.ss_sp = memory.get();
        stack.ss_size = SIZE;
        if (sigaltstack(&stack, nullptr) != 0) memory.reset();
    }

  private:
    static constexpr size_t SIZE = 65536;
    std::unique_ptr<char[]> memory;
};
thread_local ALT_SIGNAL_STACK alt_signal_stack;

// What the crash handler says for each signal, and whether the process goes on after it.
struct SIGNAL_MESSAGE {
    int sig;
    const char* text;
    bool survived;
};
constexpr SIGNAL_MESSAGE signal_messages[] = {
    {SIGHUP, "SIGHUP: terminal line hangup\n", true},
    {SIGINT, "SIGINT: interrupt program\n", false},
    {SIGILL, "SIGILL: illegal instruction\n", false},
    {SIGTRAP, "SIGTRAP: trace trap\n", false},
    {SIGABRT, "SIGABRT: abort called\n", false},
    {SIGBUS, "SIGBUS: bus error\n", false},
    {SIGFPE, "SIGFPE: floating point exception\n", false},
    {SIGSEGV, "SIGSEGV: segmentation violation\n", false},
    {SIGSYS, "SIGSYS: system call given invalid argument\n", false},
    {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", true},
};

// nuvix_trace's buffers: one thread at a time.
char trace_message[4096];
char trace_time[64];

// ---- Helpers.

void copy_cut(char* dst, size_t size, const char* src) {
    copy_truncated(dst, size, src, strlen(src));
}

// The directory of the logs with DIAG_PER_USER_LOG_DIR, created when missing.
void per_user_dir(char* dir) {
    const char* home = getenv("HOME");
    snprintf(dir, NUVIX_PATH_SIZE, "%s/Library/Application Support/NUVIX", home ? home : "");
    if (!is_dir_follow_symlinks(dir)) nuvix_mkdir(dir);
}

void build_names(LOG_STREAM& s, const char* dir, const char* prefix) {
    if (dir) {
        snprintf(s.log, sizeof s.log, "%s/%s.txt", dir, prefix);
        snprintf(s.archive, sizeof s.archive, "%s/%s.old", dir, prefix);
    } else {
        snprintf(s.log, sizeof s.log, "%s.txt", prefix);
        snprintf(s.archive, sizeof s.archive, "%s.old", prefix);
    }
}

// Says on the process's own standard error that `log` cannot be written: the slot (or the
// log directory) is not writable, and nothing else may ever tell the client's operator.
void report_unwritable_log(const char* log, int error) {
    char cwd[NUVIX_PATH_SIZE] = "";
    if (log[0] != '/' && !getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    fprintf(stderr, "Can't open the log file '%s%s%s': %s\n", cwd, cwd[0] ? "/" : "", log,
            strerror(error));
}

// Points `stream` at the log, appending ("a") or truncating ("w"); stderr is made
// unbuffered. With "a" the size the log already has is counted first. The log is opened
// before the stream's descriptor is replaced, so a log that cannot be opened leaves the
// stream where it was (a failed freopen would close it, and the next file opened would
// receive the process's messages). 0 or ERR_FOPEN, with the reason on standard error.
int redirect(LOG_STREAM& s, FILE* stream, const char* mode) {
    bool append = mode[0] == 'a';
    double size = 0;
    s.size = append && file_size(s.log, size) == 0 ? size : 0;
    fflush(stream);
    // Appending even after truncation, so that writers sharing the descriptor never
    // overwrite each other. A link or FIFO planted at the log's name gives way to the log.
    nuvix_remove_planted(s.log);
    int fd = nuvix_open_slot_file(s.log, O_WRONLY | O_CREAT | O_APPEND | (append ? 0 : O_TRUNC),
                                  0644);
    if (fd < 0) {
        int error = errno;
        s.file = nullptr;
        report_unwritable_log(s.log, error);
        return ERR_FOPEN;
    }
    int retval = dup2(fd, fileno(stream));
    int error = errno;
    close(fd);
    if (retval < 0) {
        s.file = nullptr;
        report_unwritable_log(s.log, error);
        return ERR_FOPEN;
    }
    clearerr(stream);
    s.file = stream;
    if (stream == stderr) setvbuf(s.file, nullptr, _IONBF, 0);
    return 0;
}

// Moves an outgrown log's content to its archive and starts the log empty. Everything
// written to the stream counts, not only trace lines: the program's own log lines are plain
// writes. 0 or ERR_FOPEN; after a failure the stream stays on its old log and is not cycled
// again, so a log that cannot be replaced is not copied to its archive on every call.
int cycle(LOG_STREAM& s, FILE* stream) {
    if (!s.file) return s.size <= s.max_size ? 0 : ERR_FOPEN;
    fflush(s.file);
    struct stat st;
    if (fstat(fileno(s.file), &st) == 0) s.size = static_cast<double>(st.st_size);
    if (s.size <= s.max_size) return 0;
    nuvix_copy(s.log, s.archive);
    return redirect(s, stream, "w");
}

void read_init_data_settings() {
    FILE* f = nuvix_fopen("init_data.xml", "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    char line[256];
    char proxy_host[NAME_SIZE] = "";
    int proxy_port = 0;
    const char* port_tag = "<http_server_port>";
    while (mf.fgets(line, sizeof line)) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<nuvix_dir>", nuvix_dir, sizeof nuvix_dir)) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof symstore)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_host, sizeof proxy_host)) continue;
        if (const char* p = strstr(line, port_tag)) {
            errno = 0;
            long port = strtol(p + strlen(port_tag), nullptr, 0);
            if (errno == 0) proxy_port = static_cast<int>(port);
        }
    }
    fclose(f);
    if (proxy_enabled) {
        // Formatted in full, then cut to what the proxy text holds.
        char text[NAME_SIZE + 16];
        snprintf(text, sizeof text, "%s:%d", proxy_host, proxy_port);
        copy_cut(proxy, sizeof proxy, text);
    }
}

}  // namespace

int nuvix_init_diagnostics(int flags) {
    return diagnostics_init(flags | DIAG_APPLICATION, "stdout", "stderr");
}

int nuvix_init_graphics_diagnostics(int flags) {
    return diagnostics_init(flags | DIAG_APPLICATION, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (initialized) return ERR_INVALID_PARAM;
    initialized = true;
    diag_flags = flags;
    stdout_log.log[0] = stdout_log.archive[0] = 0;
    stderr_log.log[0] = stderr_log.archive[0] = 0;
    nuvix_dir[0] = symstore[0] = proxy[0] = 0;
    proxy_enabled = false;

    if ((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_REDIRECT_STDERR_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }

    char dir[NUVIX_PATH_SIZE];
    bool per_user = flags & DIAG_PER_USER_LOG_DIR;
    if (per_user) per_user_dir(dir);
    build_names(stdout_log, per_user ? dir : nullptr, stdout_prefix);
    build_names(stderr_log, per_user ? dir : nullptr, stderr_prefix);

    if (flags & DIAG_ARCHIVE_STDERR) nuvix_copy(stderr_log.log, stderr_log.archive);
    if (flags & DIAG_ARCHIVE_STDOUT) nuvix_copy(stdout_log.log, stdout_log.archive);
    const struct {
        int flag;
        LOG_STREAM& log;
        FILE* stream;
        const char* mode;
    } redirects[] = {
        {DIAG_REDIRECT_STDERR, stderr_log, stderr, "a"},
        {DIAG_REDIRECT_STDERR_OVERWRITE, stderr_log, stderr, "w"},
        {DIAG_REDIRECT_STDOUT, stdout_log, stdout, "a"},
        {DIAG_REDIRECT_STDOUT_OVERWRITE, stdout_log, stdout, "w"},
    };
    for (const auto& r : redirects) {
        if (!(flags & r.flag)) continue;
        int retval = redirect(r.log, r.stream, r.mode);
        if (retval) return retval;
    }

    nuvix_install_signal_handlers();
    if (flags & DIAG_APPLICATION) read_init_data_settings();
    return 0;
}

int nuvix_finish_diag() {
    initialized = false;
    return 0;
}

int diagnostics_finish() {
    return nuvix_finish_diag();
}

int diagnostics_thread_init() {
    return nuvix_install_signal_handlers();
}

bool diagnostics_is_initialized() {
    return initialized;
}

int diagnostics_is_flag_set(int flag) {
    return diag_flags & flag;
}

const char* diagnostics_get_nuvix_dir() {
    return nuvix_dir;
}
const char* diagnostics_get_nuvix_install_dir() {
    return "";
}
const char* diagnostics_get_symstore() {
    return symstore;
}
const char* diagnostics_get_proxy() {
    return proxy;
}
bool diagnostics_is_proxy_enabled() {
    return proxy_enabled;
}

int diagnostics_set_symstore(const char* text) {
    if (!symstore[0]) copy_cut(symstore, sizeof symstore, text);
    return 0;
}

void diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
}
bool diagnostics_is_aborted_via_gui() {
    return aborted_via_gui;
}

void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr) {
    if (max_stdout) stdout_log.max_size = max_stdout;
    if (max_stderr) stderr_log.max_size = max_stderr;
}

int diagnostics_cycle_logs() {
    if (diag_flags & DIAG_REDIRECT_STDERR) {
        int retval = cycle(stderr_log, stderr);
        if (retval) return retval;
    }
    if (diag_flags & DIAG_REDIRECT_STDOUT) {
        int retval = cycle(stdout_log, stdout);
        if (retval) return retval;
    }
    return 0;
}

// ---- Signals.

int nuvix_install_signal_handlers() {
    // The report after a crash must not be the first backtrace the process takes.
    nuvix_backtrace_init();
    alt_signal_stack.ensure();
    for (int sig : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGPIPE}) {
        nuvix_set_signal_handler(sig, nuvix_catch_signal);
    }
    return 0;
}

int nuvix_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler == SIG_IGN) return 0;
    return nuvix_set_signal_handler_force(sig, handler);
}

int nuvix_set_signal_handler_force(int sig, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    return sigaction(sig, &action, nullptr);
}

void nuvix_catch_signal(int sig) {
    const SIGNAL_MESSAGE* known = nullptr;
    for (const auto& m : signal_messages) {
        if (m.sig == sig) known = &m;
    }
    if (known) {
        signal_safe_write(STDERR_FILENO, known->text);
        if (known->survived) return;
    } else {
        signal_safe_write(STDERR_FILENO, "unknown signal ");
        signal_safe_write_int(STDERR_FILENO, sig);
        signal_safe_write(STDERR_FILENO, "\n");
    }
    nuvix_print_backtrace();
    signal_safe_write(STDERR_FILENO, "\nExiting...\n");
    _exit(signal_exit_code);
}

void set_signal_exit_code(int status) {
    signal_exit_code = status;
}

// ---- Trace lines.

void nuvix_trace(const char* format, ...) {
    bool to_stderr = diag_flags & DIAG_TRACE_TO_STDERR;
    bool to_stdout = diag_flags & DIAG_TRACE_TO_STDOUT;
    if (!to_stderr && !to_stdout) return;

    va_list args;
    va_start(args, format);
    vsnprintf(trace_message, sizeof trace_message, format, args);
    va_end(args);

    time_t now = time(nullptr);
    struct tm local;
    char stamp[64] = "";
    if (localtime_r(&now, &local) && asctime_r(&local, stamp)) {
        stamp[strcspn(stamp, "\n")] = 0;
    }
    copy_cut(trace_time, sizeof trace_time, stamp);

    if (to_stderr) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", trace_time, trace_message);
        if (n > 0) stderr_log.size += n;
    }
    if (to_stdout) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", trace_time, trace_message);
        if (n > 0) stdout_log.size += n;
    }
}

void nuvix_info(const char*, ...) {}

int diagnostics_trace_to_debugger() {
    return 0;
}
