// What kelpmoor does when it is started by a person rather than by the client: print its
// usage or version, or check a job file. None of them touches VirtualBox, the client or any
// file but the job file read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The program's own version.
inline constexpr int KELPMOOR_MAJOR = 7;
inline constexpr int KELPMOOR_MINOR = 7;
inline constexpr int KELPMOOR_RELEASE = 26184;

// The options of a task's command line, anywhere on it, the value of one the next argument.
struct TASK_OPTIONS {
    double trickle_period = 0;  // non-numeric text reads as 0
    double nthreads = 0;
    double memory_size_mb = 0;  // 0: not given
    int vmimage = 0;
    double state_query_interval = -1;  // -1: not given
    bool register_only = false;
    // Arguments that are no option of kelpmoor, and options at the end without their value,
    // each as a sentence naming it; they are ignored.
    std::vector<std::string> ignored;
    // A value no task can run with (a --memory_size_mb that is no positive number), as a
    // sentence naming it; empty when there is none.
    std::string error;
};
TASK_OPTIONS read_task_options(int argc, char** argv);

// When the command line holds --help, --version or --check [FILE] (anywhere), does that,
// printing to `out`, and returns the process's exit status: 0, or for --check 1 when the
// job cannot work. Started by hand (no init data in the working directory), a command line
// with anything but a task's options is refused before anything is written or run: what is
// wrong and the usage go to `err`, and the status is 2. Otherwise returns -1: the command
// line is a task's.
int run_command_line_mode(int argc, char** argv, FILE* out, FILE* err);
