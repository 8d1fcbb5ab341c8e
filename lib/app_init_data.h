// The client's description of a task (init_data.xml in the slot directory): versions,
// project and account, workunit and result, slot, resource limits, host, the user's global
// preferences, proxy settings and how to reach the client's shared memory.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

struct APP_INIT_DATA {
    int major_version;  // of the client that wrote the file
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole <project_preferences> element as read, its own start and end tags included;
    // null when there is none. Heap text from malloc, owned by the record.
    char* project_preferences = nullptr;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char nuvix_dir[1024];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 when unknown
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // seconds spent in earlier runs
    bool using_sandbox;
    bool vm_extensions_disabled;  // hardware virtualisation found unusable
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;  // bytes
    double rsc_disk_bound;    // bytes
    double computation_deadline;  // seconds since the epoch
    // Reported progress is mapped into [fraction_done_start, fraction_done_end].
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;        // -1: none
    int gpu_opencl_dev_index;  // -1: none
    double gpu_usage;
    double ncpus;
    bool vbox_window;  // the user wants the machine's window shown
    std::vector<std::string> app_files;  // written as app_file elements, never read back
    double checkpoint_period;  // seconds between checkpoints the user wants at least
    int shm_key;  // System V key, or -1 for the memory-mapped file
    double wu_cpu_time;  // CPU seconds spent in earlier runs

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& a);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& a);
    ~APP_INIT_DATA();

    // Every field to its cleared value (gpu_device_num and gpu_opencl_dev_index -1), the
    // nested records cleared and the preferences to their defaults; app_files is kept.
    // project_preferences becomes null WITHOUT being freed: release it first when set.
    void clear();
    // Every field of `a`, texts cut to their capacities, with a duplicate of its
    // preferences text (this record's own text is freed first).
    void copy(const APP_INIT_DATA& a);
};

// Reads one <app_init_data> element from `f` into `aid`, which is released and cleared
// first (fraction_done_end then 1). 0, ERR_XML_PARSE (no start tag, or no end tag: the
// record keeps what was read), or the error of reading the preferences.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes `aid` as one <app_init_data> element to `f`. Always 0: write errors are not
// checked.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
