// What kelpmoor does when it is started by a person rather than by the client: print its
// usage or version, or check a job file. None of them touches VirtualBox, the client or any
// file but the job file read.
#pragma once

#include <cstdio>

// The program's own version.
inline constexpr int KELPMOOR_MAJOR = 7;
inline constexpr int KELPMOOR_MINOR = 7;
inline constexpr int KELPMOOR_RELEASE = 26184;

// When the command line holds --help, --version or --check [FILE] (anywhere), does that,
// printing to `out`, and returns the process's exit status: 0, or for --check 1 when the
// job cannot work. Otherwise returns -1: the command line is a task's.
int run_command_line_mode(int argc, char** argv, FILE* out);
