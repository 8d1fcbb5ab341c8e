// The timed script: what clientsim does to the application, and when. One action per line:
//
//     <when> <action> [arguments]       # comment
//
// <when> is seconds since clientsim started ("2.5") or since the start of run N of the
// program ("r2+1.5"). The language is described in docs/clientsim.md.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class SCRIPT_ACTION {
    suspend,            // <suspend/> on control_request
    resume,             // <resume/>
    quit,               // <quit/>
    abort,              // <abort/>
    reread,             // rewrite init_data.xml with changed values, then <reread_app_info/>
    network_available,  // <network_available/>
    suspend_network,    // heartbeats carry <suspend_network> on (flag) or off
    heartbeats,         // heartbeats on (flag) or off
    wss,                // working-set size sent with every heartbeat from now on (number)
    max_wss,            // the largest allowed working set, likewise
    trickle_down,       // write a trickle-down file (name, text), then <have_trickle_down/>
    upload_status,      // write nuvix_ufs_<name> with a status, then <upload_file_status/>
    upload_status_line, // write nuvix_ufs_<name> holding the text as given, the same notice
    kill,               // send a signal (number) to the program
    die,                // the client crashes: nothing is sent or read any more
};

struct SCRIPT_EVENT {
    int line = 0;          // line of the script, for the report
    int run = 0;           // 0: `offset` counts from clientsim's start; N: from run N's start
    double offset = 0;     // seconds
    SCRIPT_ACTION action = SCRIPT_ACTION::suspend;
    std::string text;      // the line as written, without comment
    bool flag = false;     // suspend_network, heartbeats
    double number = 0;     // wss, max_wss, kill (the signal), upload_status (the status)
    std::string name;      // trickle_down file name, upload_status(_line) logical name
    std::string body;      // trickle_down and upload_status_line file content
    std::vector<std::pair<std::string, std::string>> changes;  // reread: key=value
};

// The init-data values a reread may change, by key.
inline constexpr const char* REREAD_KEYS[] = {
    "prefs", "cpu_usage_limit", "max_ncpus_pct", "max_bytes_sec_up", "max_bytes_sec_down",
    "ncpus", "checkpoint_period",
};

// Parses a whole script. 0, or ERR_BAD_FORMAT with `error` naming the line and the fault.
// Events keep the order of the lines.
int parse_script(const std::string& text, std::vector<SCRIPT_EVENT>& events, std::string& error);

// The action's word as written in scripts and reports.
const char* script_action_name(SCRIPT_ACTION action);

// A signal by name ("TERM", "SIGTERM") or number; 0 when it is neither.
int signal_by_name(const std::string& name);
