// clientsim's command line. Every option is described in docs/clientsim.md and in the
// usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

// How a task file reaches the slot.
enum class FILE_PLACEMENT { copy, link_file, symlink };

struct TASK_FILE {
    FILE_PLACEMENT placement = FILE_PLACEMENT::copy;
    std::string source;   // copy: any path; link_file and symlink: a name in the project dir
    std::string logical;  // the name in the slot
};

// What the init data says when neither a template nor an option gives it: a current client
// on an ordinary host with hardware virtualisation.
inline constexpr int CLIENTSIM_DEFAULT_CLIENT_VERSION[3] = {7, 20, 2};
inline constexpr const char* CLIENTSIM_DEFAULT_PROCESSOR_FEATURES =
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr "
    "sse sse2 ht syscall nx lm constant_tsc pni vmx ssse3 cx16 sse4_1 sse4_2 popcnt aes avx";

struct CLIENTSIM_OPTIONS {
    std::string slot_dir;
    std::string project_dir;
    std::vector<TASK_FILE> files;

    // Init data: a template read first, then the values given here.
    std::string init_data_template;
    std::optional<std::string> result_name, wu_name, app_name, processor_features;
    std::optional<int> slot_number;
    std::optional<int> client_version[3];
    std::optional<double> ncpus, checkpoint_period, wu_cpu_time, starting_elapsed_time;
    std::string prefs_file;   // a <global_preferences> file
    std::string http_proxy;   // host:port
    bool client_pid = false;  // name a stand-in client process that "die" ends
    int shm_key = -1;         // System V key named in the init data; -1: the mapped file

    // Heartbeats.
    bool heartbeats = true;
    double wss = 0, max_wss = 0;  // 0: not sent

    std::string script_file;
    int max_restarts = 5;
    std::optional<double> restart_delay;  // a ceiling on the delay the application asks for
    double timeout = 600;                 // seconds for the whole session
    std::string report_file = "clientsim_report.json";
    bool quiet = false;

    std::vector<std::string> program;  // the program and its arguments
};

// Reads the command line. 0, or ERR_INVALID_PARAM with `error` saying what is wrong;
// 1 when only the usage text was asked for.
int parse_options(int argc, char** argv, CLIENTSIM_OPTIONS& opts, std::string& error);

// The usage text.
const char* clientsim_usage();
