// Words for the client platform's state numbers, as the client's own messages print them.
#include "str_util.h"

// One case a line reads as the table it is.
// clang-format off

const char* network_status_string(int status) {
    // Matches exact numbers, so a new state needs its own case here. The result is a string
    // literal: it stays valid for the whole run and must not be freed or changed.
    switch (status) {
        case 0: return "online";
        case 1: return "need connection";
        case 2: return "don't need connection";
        case 3: return "reference site lookup pending";
    }
    return "unknown";
}

const char* rpc_reason_string(int reason) {
    // The numbering starts at 1, so a reason of 0 gets the fallback text.
    switch (reason) {
        case 1: return "Requested by user";
        case 2: return "To report completed tasks";
        case 3: return "To fetch work";
        case 4: return "To send trickle-up message";
        case 5: return "Requested by account manager";
        case 6: return "Project initialization";
        case 7: return "Requested by project";
    }
    return "Unknown reason";
}

const char* suspend_reason_string(int reason) {
    // The whole number is compared, not its bits: 3, which is 1 and 2 together, gives the
    // fallback, so a caller holding several reasons must ask for each one separately. From 4096 on
    // the values are consecutive numbers rather than bits, so 4097 must not be taken apart into
    // 4096 and 1.
    switch (reason) {
        case 1: return "on batteries";
        case 2: return "computer is in use";
        case 4: return "user request";
        case 8: return "time of day";
        case 16: return "CPU benchmarks in progress";
        case 32: return "need disk space - check preferences";
        case 128: return "no recent user activity";
        case 256: return "initial delay";
        case 512: return "an exclusive app is running";
        case 1024: return "CPU is busy";
        case 2048: return "network transfer limit exceeded";
        case 4096: return "requested by operating system";
        case 4097: return "not connected to WiFi network";
        case 4098: return "battery low";
        case 4099: return "battery thermal protection";
        case 4100: return "GUI not active";
    }
    return "unknown reason";
}

const char* run_mode_string(int mode) {
    // 0 is not a mode here and gives the fallback.
    switch (mode) {
        case 1: return "always";
        case 2: return "according to prefs";
        case 3: return "never";
    }
    return "unknown";
}

const char* battery_state_string(int state) {
    // As with the run modes, 0 has no word of its own.
    switch (state) {
        case 1: return "discharging";
        case 2: return "charging";
        case 3: return "full";
        case 4: return "overheated";
    }
    return "unknown";
}

const char* result_client_state_string(int state) {
    // 0 is a real state, so a zeroed record prints "new" and not the fallback. The error and abort
    // states sit between the normal ones, so the numbers cannot be compared as a measure of
    // progress.
    switch (state) {
        case 0: return "new";
        case 1: return "downloading";
        case 2: return "downloaded";
        case 3: return "compute error";
        case 4: return "uploading";
        case 5: return "uploaded";
        case 6: return "aborted";
        case 7: return "upload failed";
    }
    return "unknown";
}

const char* result_scheduler_state_string(int state) {
    // 0 has its own word, which keeps a state that was never set apart from a number that is not
    // known.
    switch (state) {
        case 0: return "uninitialized";
        case 1: return "preempted";
        case 2: return "scheduled";
    }
    return "unknown";
}

const char* active_task_state_string(int state) {
    // These words are in capitals with underscores, and the fallback is "Unknown" with a capital,
    // unlike the lower-case "unknown" of the neighbouring tables; a text comparison must allow for
    // that.
    switch (state) {
        case 0: return "UNINITIALIZED";
        case 1: return "EXECUTING";
        case 2: return "EXITED";
        case 3: return "WAS_SIGNALED";
        case 4: return "EXIT_UNKNOWN";
        case 5: return "ABORT_PENDING";
        case 6: return "ABORTED";
        case 7: return "COULDNT_START";
        case 8: return "QUIT_PENDING";
        case 9: return "SUSPENDED";
        case 10: return "COPY_PENDING";
    }
    return "Unknown";
}

const char* batch_state_string(int state) {
    // Both 2 and 3 are end states of the work, while 4 is a separate state with its own word.
    switch (state) {
        case 0: return "uninitialized";
        case 1: return "in progress";
        case 2: return "completed";
        case 3: return "aborted";
        case 4: return "retired";
    }
    return "unknown";
}
// clang-format on
