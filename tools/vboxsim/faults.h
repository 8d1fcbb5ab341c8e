// Fault rules: a way to make the simulator misbehave on purpose. Rules come from
// "$VBOX_USER_HOME/vboxsim/faults" and from the file named by VBOXSIM_FAULTS, one per line:
//
//   PATTERN [machine=NAME] [times=N] EFFECT...
//
// PATTERN is a subcommand ("showvminfo", "--version"), optionally with its action
// ("controlvm:savestate", "list:hostinfo", "snapshot:take"), or "*"; "guest:STEP" matches
// what the VM process does for the guest's step (guest:poweroff, guest:crash,
// guest:hostpause), where only no-state-line has an effect. A rule with times=N
// fires on its first N matching commands (counted in the home, across processes).
#pragma once

#include <string>
#include <vector>

namespace vboxsim {

struct FaultEffects {
    bool answer_set = false;
    std::string answer;               // answer=TEXT: print only this, do nothing else
    double delay = 0;                 // delay=SECONDS: wait before carrying out the command
    std::string prepend;              // prepend=TEXT (and warning=KIND): print before the normal output
    std::vector<std::string> omit;    // omit=TEXT: drop output lines containing TEXT
    std::string marker;               // marker=TEXT: startvm; the VM logs it and fails to power up
    double online_after = 0;          // online-after=SECONDS: startvm; the VM comes online late
    double restore_seconds = -1;      // restore-seconds=SECONDS: startvm; restoring takes this long
    std::string version;              // version=TEXT: the simulated version, "7.2.4r170995"
    bool ignore = false;              // ignore: report success, change nothing
    bool no_state_line = false;       // no-state-line: the change goes unrecorded in VBox.log
    int extpack = -1;                 // extpack=present|absent
    bool guest_additions_set = false;
    std::string guest_additions;      // guest-additions=PATH
};

// Finds the rules that match the command, counts them as used and merges their effects
// (later rules override single-valued effects). A malformed rule line is reported on
// standard error and skipped.
FaultEffects match_faults(const std::string& subcommand, const std::string& action,
                          const std::string& machine);

// Parses one rule line into its pattern, machine, times and effects; false when malformed.
struct FaultRule {
    std::string subcommand, action, machine;
    long times = -1;   // -1: always
    FaultEffects effects;
};
bool parse_fault_rule(const std::string& line, FaultRule& rule, std::string& problem);

}  // namespace vboxsim
