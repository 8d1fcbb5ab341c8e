// The guest script: what the simulated guest does, read from the machine's boot medium.
// One step per line; blank lines and lines starting with '#' are skipped. The steps and
// their arguments are listed in docs/vboxsim.md.
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct Step {
    int line = 0;
    std::string op;
    std::string file;     // the shared-folder file of write, append, touch, heartbeat, progress, floppy
    std::string text;     // the text of log, vmlog, write, append; the state of crash
    double seconds = 0;   // sleep, burn, heartbeat interval, progress duration, floppy timeout
    double every = 1;     // progress: seconds between two writes
    long long count = -1; // loop count (-1: for ever), bytes of send/receive
    size_t match = 0;     // loop: index of its "end"; end: index of its "loop"
};

// Parses a script. On a malformed line returns false with a message naming the line.
bool parse_guest_script(const std::string& text, std::vector<Step>& steps, std::string& problem);

// Where the guest is: enough to continue after a saved state or a restored snapshot.
struct GuestPosition {
    size_t pc = 0;              // the step being executed
    double clock = 0;           // guest uptime in seconds (stands still while paused)
    double step_elapsed = 0;    // guest seconds spent in the current step
    std::vector<std::pair<size_t, long long>> loops;   // open loops: step index, passes left
    std::string heartbeat_file;
    double heartbeat_interval = 0;
    double heartbeat_since = 0;  // guest seconds since the last heartbeat touch
    long long tx_bytes = 0, rx_bytes = 0;
    long long request = 0;       // the last checkpoint request answered
};

std::string format_position(const GuestPosition& p);
GuestPosition parse_position(const std::string& text);

}  // namespace vboxsim
