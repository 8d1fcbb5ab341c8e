// Diagnostics: standard error and standard output redirected into log files (kept as
// archives, cycled when they grow too large), fatal signals answered with a message, a
// backtrace and a fixed exit status, time-stamped trace lines, and a few settings taken from
// the client's init-data file at start-up.
//
// All state is written once by diagnostics_init on the main thread before other threads
// start; nuvix_trace is for one thread at a time.
#pragma once

#include <csignal>

// Flag bits of diagnostics_init. Bits 0x1, 0x2 and 0x4 are stored and reported by
// diagnostics_is_flag_set but change nothing.
inline constexpr int DIAG_ARCHIVE_STDERR = 0x0008;             // copy the stderr log to its archive
inline constexpr int DIAG_ARCHIVE_STDOUT = 0x0010;             // copy the stdout log to its archive
inline constexpr int DIAG_REDIRECT_STDERR = 0x0020;            // append, unbuffered
inline constexpr int DIAG_REDIRECT_STDOUT = 0x0040;            // append
inline constexpr int DIAG_REDIRECT_STDERR_OVERWRITE = 0x0080;  // truncate, unbuffered
inline constexpr int DIAG_REDIRECT_STDOUT_OVERWRITE = 0x0100;  // truncate
inline constexpr int DIAG_TRACE_TO_STDERR = 0x0200;
inline constexpr int DIAG_TRACE_TO_STDOUT = 0x0400;
inline constexpr int DIAG_APPLICATION = 0x1000;  // read settings from "init_data.xml"
// Logs in $HOME/Library/Application Support/NUVIX.
inline constexpr int DIAG_PER_USER_LOG_DIR = 0x2000;

// Exit status after a fatal signal unless set_signal_exit_code changes it.
inline constexpr int DEFAULT_SIGNAL_EXIT_CODE = 193;
// Each log may grow to this many bytes before diagnostics_cycle_logs cycles it.
inline constexpr double DEFAULT_MAX_LOG_SIZE = 2097152;

// diagnostics_init with DIAG_APPLICATION added and the base names "stdout" and "stderr".
int nuvix_init_diagnostics(int flags);
// The same with the base names "stdoutgfx" and "stderrgfx".
int nuvix_init_graphics_diagnostics(int flags);
// Archives and redirects the logs "<name>.txt" (archives "<name>.old") as the flags ask,
// installs the signal handlers and, with DIAG_APPLICATION, reads the settings from
// "init_data.xml" in the working directory. 0; ERR_INVALID_PARAM when already initialized
// (nothing changes) or for both the append and the overwrite flag of one stream (the
// process stays initialized); ERR_FOPEN when a log cannot be reopened (set-up stops there).
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// Clear the initialized mark so diagnostics_init may run again; the streams stay. 0.
int nuvix_finish_diag();
int diagnostics_finish();
// Installs the signal handlers again and gives the calling (new) thread its own alternate
// signal stack. 0.
int diagnostics_thread_init();

bool diagnostics_is_initialized();
// The bits of `flag` that were given to diagnostics_init.
int diagnostics_is_flag_set(int flag);

// Settings read from the init-data file; empty when it gave none.
const char* diagnostics_get_nuvix_dir();
const char* diagnostics_get_nuvix_install_dir();  // always empty
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();  // "host:port"
bool diagnostics_is_proxy_enabled();
// Stores the symbol store (cut to 255 characters) only when none is set yet. 0.
int diagnostics_set_symstore(const char* symstore);

// Marks that the client aborted the task; safe from any thread.
void diagnostics_set_aborted_via_gui();
bool diagnostics_is_aborted_via_gui();

// Sets each maximum log size (bytes) that is given as non-zero.
void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr);
// Cycles each redirected-for-appending log that has outgrown its maximum: its content goes
// to the archive and the log starts empty. 0, or ERR_FOPEN when the stream is missing or the
// log cannot be reopened.
int diagnostics_cycle_logs();

// Installs nuvix_catch_signal for SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS
// and SIGPIPE (every fault the program can raise itself),
// leaving ignored signals ignored, and gives the calling thread an alternate signal stack
// (unless it has one) so that a stack overflow is reported too. 0.
int nuvix_install_signal_handlers();
// Installs handler for sig unless the process currently ignores sig. 0, or -1 when the
// signal cannot be asked about or set.
int nuvix_set_signal_handler(int sig, void (*handler)(int));
// Installs handler for sig in every case; the result of sigaction.
int nuvix_set_signal_handler_force(int sig, void (*handler)(int));
// Writes a message for the signal to standard error. SIGHUP and SIGPIPE return; every other
// signal adds a backtrace and "\nExiting...\n" and ends the process at once with the signal
// exit status.
void nuvix_catch_signal(int sig);
// The exit status used after a fatal signal; safe from any thread.
void set_signal_exit_code(int status);

// Writes "[<asctime>] TRACE: <message>\n" to standard error and/or standard output as the
// trace flags ask, and counts it toward that log's size. Does nothing without trace flags.
void nuvix_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does nothing.
void nuvix_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does nothing. 0.
int diagnostics_trace_to_debugger();
