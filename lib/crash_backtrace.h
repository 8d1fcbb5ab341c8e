// The crash report written to standard error when the process dies of a fatal signal or is
// aborted by the client. Everything here may be called from a signal handler: it uses only
// async-signal-safe calls and no heap once nuvix_backtrace_init has run.
#pragma once

// Does what cannot be done safely during a crash: the first backtrace of a process loads the
// unwinder, which allocates. Harmless to call again.
void nuvix_backtrace_init();

// Writes to standard error the executable's name, "built using NUVIX library version %s",
// the machine type and operating-system version, the calling thread and the number of
// threads, a symbolic backtrace of the calling thread (where the C library has a backtrace
// facility) and the list of loaded images; then returns.
void nuvix_print_backtrace();

// Writes all of s to fd, going on after partial writes and interruptions.
void signal_safe_write(int fd, const char* s);
// Writes n in decimal to fd.
void signal_safe_write_int(int fd, long n);
