// The user's global preferences as the client hands them to a task: when and how hard the
// host may compute, and its disk, memory and network limits.
#pragma once

#include "time_windows.h"

class MIOFILE;
class XML_PARSER;

// Which preferences a reader took from the file: one flag per preference element.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct = false;
    bool battery_max_temperature = false;
    bool confirm_before_connecting = false;
    bool cpu_scheduling_period_minutes = false;
    bool cpu_usage_limit = false;
    bool daily_xfer_limit_mb = false;
    bool daily_xfer_period_days = false;
    bool disk_interval = false;
    bool disk_max_used_gb = false;
    bool disk_max_used_pct = false;
    bool disk_min_free_gb = false;
    bool dont_verify_images = false;
    bool end_hour = false;
    bool hangup_if_dialed = false;
    bool idle_time_to_run = false;
    bool leave_apps_in_memory = false;
    bool max_bytes_sec_down = false;
    bool max_bytes_sec_up = false;
    bool max_cpus = false;
    bool max_ncpus_pct = false;
    bool net_end_hour = false;
    bool net_start_hour = false;
    bool network_wifi_only = false;
    bool ram_max_used_busy_pct = false;
    bool ram_max_used_idle_pct = false;
    bool run_if_user_active = false;
    bool run_gpu_if_user_active = false;
    bool run_on_batteries = false;
    bool start_hour = false;
    bool suspend_cpu_usage = false;
    bool suspend_if_no_recent_input = false;
    bool vm_max_used_pct = false;
    bool work_buf_additional_days = false;
    bool work_buf_min_days = false;

    void clear();
    // Every flag except suspend_cpu_usage.
    void set_all();
    bool are_prefs_set() const;
    // Whether any of the preferences a simple settings view offers was set.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;    // base hours: the start_hour and end_hour elements
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;  // seconds
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;  // minutes
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0: no limit
    double max_bytes_sec_up;    // 0: no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_times;  // base hours: net_start_hour and net_end_hour
    bool network_wifi_only;
    double ram_max_used_busy_pct;  // a fraction; the element holds a percentage
    double ram_max_used_idle_pct;  // a fraction; the element holds a percentage
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;           // percent
    double suspend_if_no_recent_input;  // minutes
    double vm_max_used_pct;             // a fraction; the element holds a percentage
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never read

    GLOBAL_PREFS() { init(); }

    // Every preference to its default; source_project, source_scheduler and host_specific
    // are kept.
    void defaults();
    // defaults() with limits switched on: disk and transfer limits, byte rates and windows.
    void enabled_defaults();
    // defaults() and the fields defaults() keeps emptied.
    void init();
    // The booleans a reader starts from: all false except network_wifi_only, so a flag the
    // file omits reads as false.
    void init_bools();

    // Reads preferences up to </global_preferences> (whether or not its start tag was read
    // already) into a reset record. A <venue> section named `host_venue` (null: "") replaces
    // everything read so far and ends the reading; sections of other venues are ignored.
    // `found_venue` tells whether such a section was read, `mask` which preferences the file set.
    // 0, or ERR_XML_PARSE (input ended before the end tag, or a bad <day_prefs>).
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // parse() without resetting the record first: the file's values override the current ones.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one <day_prefs> element (its start tag already read) into the weekday windows.
    // ERR_XML_PARSE for a weekday outside 0-6 or input ending before </day_prefs>.
    int parse_day(XML_PARSER& xp);
    // parse() of the file `filename`. ERR_FOPEN when it cannot be opened.
    int parse_file(const char* filename, const char* host_venue, bool& found_venue);

    // The whole record as a <global_preferences> element.
    void write(MIOFILE& f) const;
    // A <day_prefs> element for every weekday with a window of its own.
    void write_day_prefs(MIOFILE& f) const;
    // Only the preferences set in `mask` (nothing at all when none is set).
    void write_subset(MIOFILE& f, const GLOBAL_PREFS_MASK& mask) const;
};
