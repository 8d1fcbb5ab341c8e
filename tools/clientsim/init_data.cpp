// init_data.xml as the client writes it: from a template and the command line at the
// start, with changed values on a reread, and with the task's progress before a restart.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "record_io.h"
#include "session.h"

namespace fs = std::filesystem;

namespace {

int read_template(CLIENT_SESSION& s) {
    FILE* f = fopen(s.opts.init_data_template.c_str(), "r");
    if (!f) {
        s.setup_error = "cannot open init data template " + s.opts.init_data_template;
        return ERR_FOPEN;
    }
    const int retval = parse_init_data_file(f, s.aid);
    fclose(f);
    if (retval) s.setup_error = "cannot read init data template " + s.opts.init_data_template;
    return retval;
}

int read_prefs(const std::string& path, GLOBAL_PREFS& prefs) {
    bool found_venue = false;
    return prefs.parse_file(path.c_str(), "", found_venue);
}

}  // namespace

int build_init_data(CLIENT_SESSION& s) {
    const CLIENTSIM_OPTIONS& o = s.opts;
    if (!o.init_data_template.empty()) {
        const int retval = read_template(s);
        if (retval) return retval;
    }
    APP_INIT_DATA& aid = s.aid;
    if (o.result_name) set_text(aid.result_name, o.result_name->c_str());
    if (o.wu_name) set_text(aid.wu_name, o.wu_name->c_str());
    if (o.app_name) set_text(aid.app_name, o.app_name->c_str());
    if (o.processor_features) set_text(aid.host_info.p_features, o.processor_features->c_str());
    if (o.slot_number) aid.slot = *o.slot_number;
    if (o.client_version[0]) {
        aid.major_version = *o.client_version[0];
        aid.minor_version = *o.client_version[1];
        aid.release = *o.client_version[2];
    }
    if (o.ncpus) aid.ncpus = *o.ncpus;
    if (o.checkpoint_period) aid.checkpoint_period = *o.checkpoint_period;
    if (o.wu_cpu_time) aid.wu_cpu_time = *o.wu_cpu_time;
    if (o.starting_elapsed_time) aid.starting_elapsed_time = *o.starting_elapsed_time;

    // What any client fills in when neither the template nor the options say.
    if (!aid.result_name[0]) set_text(aid.result_name, "clientsim_result");
    if (!aid.wu_name[0]) set_text(aid.wu_name, "clientsim_wu");
    if (aid.ncpus <= 0) aid.ncpus = 1;
    // A current client on an ordinary host: a version past every fallback for old clients,
    // and a processor with hardware virtualisation, not itself running under a hypervisor.
    // An option given empty ("--processor-features ''") stays empty: a host without them.
    if (!o.client_version[0] && !aid.major_version && !aid.minor_version && !aid.release) {
        aid.major_version = CLIENTSIM_DEFAULT_CLIENT_VERSION[0];
        aid.minor_version = CLIENTSIM_DEFAULT_CLIENT_VERSION[1];
        aid.release = CLIENTSIM_DEFAULT_CLIENT_VERSION[2];
    }
    if (!o.processor_features && !aid.host_info.p_features[0]) {
        set_text(aid.host_info.p_features, CLIENTSIM_DEFAULT_PROCESSOR_FEATURES);
    }
    if (aid.host_info.p_ncpus <= 0) {
        aid.host_info.p_ncpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    }
    if (!o.project_dir.empty()) {
        std::error_code ec;
        set_text(aid.project_dir, fs::absolute(o.project_dir, ec).lexically_normal().c_str());
    }
    // Without a template the task is the whole workunit: its progress maps onto 0..1. A
    // cleared record says 0..0, which would report every fraction as 0.
    if (o.init_data_template.empty()) {
        aid.fraction_done_start = 0;
        aid.fraction_done_end = 1;
    }
    if (!aid.nuvix_dir[0]) {
        set_text(aid.nuvix_dir, fs::path(s.slot).parent_path().parent_path().c_str());
    }
    if (!o.prefs_file.empty()) {
        const int retval = read_prefs(o.prefs_file, aid.global_preferences);
        if (retval) {
            s.setup_error = "cannot read preferences " + o.prefs_file;
            return retval;
        }
    }
    if (!o.http_proxy.empty()) {
        const size_t colon = o.http_proxy.rfind(':');
        aid.proxy_info.present = true;
        aid.proxy_info.use_http_proxy = true;
        set_text(aid.proxy_info.http_server_name, o.http_proxy.substr(0, colon).c_str());
        aid.proxy_info.http_server_port = atoi(o.http_proxy.c_str() + colon + 1);
    }
    aid.app_files.clear();
    for (const auto& f : o.files) aid.app_files.push_back(f.logical);
    aid.shm_key = o.shm_key;
    aid.client_pid = s.stand_in_client_pid;
    return 0;
}

int write_init_data(CLIENT_SESSION& s) {
    const std::string path = s.slot + "/" + INIT_DATA_FILE_NAME;
    const std::string temp = path + ".new";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return ERR_FOPEN;
    write_init_data_file(f, s.aid);
    if (fclose(f) != 0) {
        nuvix_delete_file(temp.c_str());
        return ERR_FWRITE;
    }
    return rename(temp.c_str(), path.c_str()) == 0 ? 0 : ERR_RENAME;
}

std::string apply_reread_changes(CLIENT_SESSION& s, const SCRIPT_EVENT& ev) {
    GLOBAL_PREFS& prefs = s.aid.global_preferences;
    // A preferences file replaces the preferences whole, so it goes first wherever it
    // stands on the line and the single values change what it gave.
    for (const auto& [key, value] : ev.changes) {
        if (key != "prefs") continue;
        GLOBAL_PREFS read;
        if (read_prefs(value, read)) return "cannot read preferences " + value;
        prefs = read;
    }
    for (const auto& [key, value] : ev.changes) {
        const double v = atof(value.c_str());
        if (key == "cpu_usage_limit") {
            prefs.cpu_usage_limit = v;
        } else if (key == "max_ncpus_pct") {
            prefs.max_ncpus_pct = v;
        } else if (key == "max_bytes_sec_up") {
            prefs.max_bytes_sec_up = v;
        } else if (key == "max_bytes_sec_down") {
            prefs.max_bytes_sec_down = v;
        } else if (key == "ncpus") {
            s.aid.ncpus = v;
        } else if (key == "checkpoint_period") {
            s.aid.checkpoint_period = v;
        }
    }
    return "";
}
