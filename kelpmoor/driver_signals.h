// What ends the task from outside while it waits on VirtualBox: the terminating signals
// (SIGTERM, SIGINT, SIGHUP and every other signal that would end the process and is not a
// fault of its own: SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, the real-time signals ...),
// which count as the client's quit, and the client's own quit,
// abort or lost heartbeat. Each is only recorded where it arrives (a signal handler, the
// runtime's timer thread); the machine start and the supervision loop act on it, and a
// VBoxManage query that hangs meanwhile is cut short (VBOX_COMMAND::interrupt).
#pragma once

#include <string>

// Installs the handlers of the terminating signals. A signal that arrives records its
// number (the first one counts) and interrupts the commands.
void driver_install_quit_signals();
// Gives the terminating signals their default action again (a child of kelpmoor's that
// carries on without its loop).
void driver_reset_quit_signals();
// The terminating signal that asked the task to quit, 0 while none has arrived.
int driver_quit_signal();
// Its name for the log ("SIGTERM", "SIGRTMIN+6"), or "signal N" for another number.
std::string driver_quit_signal_name(int sig);
// Has the runtime's timer thread interrupt the commands, once a second at most, as soon as
// the client has asked to quit or abort or stopped its heartbeat.
void driver_watch_client_endings();
