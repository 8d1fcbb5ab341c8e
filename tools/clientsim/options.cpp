// Command-line reading: a table of options, each with the code that stores its value.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "error_numbers.h"

namespace {

// Accepts the argument only when strtod uses all of it: "1.5" passes, "1.5s" stops at the s and
// fails. v is written even on failure, so callers must look at the result first.
bool to_double(const char* s, double& v) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number look bad.
    errno = 0;
    v = strtod(s, &end);
    // The test of *s is needed for an empty argument: there strtod converts nothing and end
    // already points at the terminating zero.
    return *s && errno == 0 && *end == 0;
}

bool to_int(const char* s, int& v) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(s, &end, 10);
    // long can be wider than int, so the range is checked before the cast: 3000000000 may fit the
    // long without an errno and is still refused.
    if (!*s || errno || *end || n < INT32_MIN || n > INT32_MAX) return false;
    v = static_cast<int>(n);
    return true;
}

// "FILE" or "FILE=LOGICAL"; the logical name defaults to the file's last component.
bool task_file(const char* arg, FILE_PLACEMENT placement, TASK_FILE& f) {
    const std::string s = arg;
    // The first '=' divides the argument: "in=x=y" gives source "in" and logical name "x=y".
    // Without one, eq is npos and substr takes the whole argument as the source.
    const size_t eq = s.find('=');
    f.placement = placement;
    f.source = s.substr(0, eq);
    if (eq != std::string::npos) {
        f.logical = s.substr(eq + 1);
    } else {
        // "data/in.txt" is placed as "in.txt". A source ending in a slash leaves an empty name,
        // which the last check refuses.
        const size_t slash = f.source.rfind('/');
        f.logical = slash == std::string::npos ? f.source : f.source.substr(slash + 1);
    }
    // The logical name must be a single plain component, because it names an entry directly in the
    // slot; a slash, "." or ".." would point elsewhere.
    return !f.source.empty() && !f.logical.empty() && f.logical.find('/') == std::string::npos &&
           f.logical != "." && f.logical != "..";
}

// One row of the option table. When takes_value is false, parse_options hands store an empty
// string and leaves the next argument alone.
struct OPTION {
    const char* name;
    bool takes_value;
    // Stores the value; false when it is not acceptable.
    std::function<bool(CLIENTSIM_OPTIONS&, const char*)> store;
};

// Shared by the optional number options, which must not be negative. out is set only on success,
// so it stays empty unless a good value was given, and build_init_data can tell "not given" from
// 0.
bool store_double(std::optional<double>& out, const char* v) {
    double d = 0;
    if (!to_double(v, d) || d < 0) return false;
    out = d;
    return true;
}

// Each row checks its own value, and parse_options turns a false into the "bad value" error. Plain
// fields are overwritten when an option is repeated, while --copy, --link and --symlink add to one
// list in command-line order. --shm-key refuses -1 because that value stands for the mapped file.
const OPTION OPTIONS[] = {
    {"--slot", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.slot_dir = v; return *v != 0; }},
    {"--project-dir", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { o.project_dir = v; return *v != 0; }},
    {"--copy", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         TASK_FILE f;
         if (!task_file(v, FILE_PLACEMENT::copy, f)) return false;
         o.files.push_back(f);
         return true;
     }},
    {"--link", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         TASK_FILE f;
         if (!task_file(v, FILE_PLACEMENT::link_file, f)) return false;
         o.files.push_back(f);
         return true;
     }},
    {"--symlink", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         TASK_FILE f;
         if (!task_file(v, FILE_PLACEMENT::symlink, f)) return false;
         o.files.push_back(f);
         return true;
     }},
    {"--init-data", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { o.init_data_template = v; return *v != 0; }},
    {"--result-name", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.result_name = v; return true; }},
    {"--wu-name", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.wu_name = v; return true; }},
    {"--app-name", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.app_name = v; return true; }},
    {"--processor-features", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { o.processor_features = v; return true; }},
    {"--slot-number", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         int n = 0;
         if (!to_int(v, n) || n < 0) return false;
         o.slot_number = n;
         return true;
     }},
    {"--client-version", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         int major = 0, minor = 0, release = 0;
         char rest = 0;
         // The extra %c detects trailing text: "7.20.2" fills three items and passes, "7.20.2x"
         // fills four and "7.20" only two, and both are refused.
         if (sscanf(v, "%d.%d.%d%c", &major, &minor, &release, &rest) != 3) return false;
         // The three parts are set together; build_init_data tests only the first before it reads
         // all of them.
         o.client_version[0] = major;
         o.client_version[1] = minor;
         o.client_version[2] = release;
         return true;
     }},
    {"--ncpus", true, [](CLIENTSIM_OPTIONS& o, const char* v) { return store_double(o.ncpus, v); }},
    {"--checkpoint-period", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return store_double(o.checkpoint_period, v); }},
    {"--wu-cpu-time", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return store_double(o.wu_cpu_time, v); }},
    {"--starting-elapsed-time", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return store_double(o.starting_elapsed_time, v); }},
    {"--prefs", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.prefs_file = v; return *v != 0; }},
    {"--http-proxy", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) {
         o.http_proxy = v;
         // The last colon separates the port, as in build_init_data, which splits the string again
         // and relies on this check for a non-empty host and a port from 1 to 65535.
         const char* colon = strrchr(v, ':');
         int port = 0;
         return colon && colon != v && to_int(colon + 1, port) && port > 0 && port < 65536;
     }},
    {"--client-pid", false, [](CLIENTSIM_OPTIONS& o, const char*) { o.client_pid = true; return true; }},
    {"--shm-key", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return to_int(v, o.shm_key) && o.shm_key != -1; }},
    {"--no-heartbeat", false,
     [](CLIENTSIM_OPTIONS& o, const char*) { o.heartbeats = false; return true; }},
    {"--wss", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return to_double(v, o.wss) && o.wss >= 0; }},
    {"--max-wss", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return to_double(v, o.max_wss) && o.max_wss >= 0; }},
    {"--script", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.script_file = v; return *v != 0; }},
    {"--max-restarts", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return to_int(v, o.max_restarts) && o.max_restarts >= 0; }},
    {"--restart-delay", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return store_double(o.restart_delay, v); }},
    {"--timeout", true,
     [](CLIENTSIM_OPTIONS& o, const char* v) { return to_double(v, o.timeout) && o.timeout > 0; }},
    {"--report", true, [](CLIENTSIM_OPTIONS& o, const char* v) { o.report_file = v; return *v != 0; }},
    {"--quiet", false, [](CLIENTSIM_OPTIONS& o, const char*) { o.quiet = true; return true; }},
};

}  // namespace

const char* clientsim_usage() {
    return "usage: clientsim --slot DIR [options] [--] PROGRAM [ARGUMENTS...]\n"
           "slot:      --project-dir DIR  --copy FILE[=NAME]  --link FILE[=NAME]\n"
           "           --symlink FILE[=NAME]\n"
           "init data: --init-data TEMPLATE  --result-name S  --wu-name S  --app-name S\n"
           "           --slot-number N  --client-version X.Y.Z  --processor-features S\n"
           "           --ncpus N  --checkpoint-period S  --wu-cpu-time S\n"
           "           --starting-elapsed-time S  --prefs FILE  --http-proxy HOST:PORT\n"
           "           --client-pid  --shm-key KEY\n"
           "heartbeat: --no-heartbeat  --wss BYTES  --max-wss BYTES\n"
           "session:   --script FILE  --max-restarts N  --restart-delay S  --timeout S\n"
           "           --report FILE  --quiet\n";
}

// Reads options up to the program, takes the rest as the program and its arguments, then checks
// what depends on several options. opts is filled along the way, so after an error it holds the
// options read so far.
int parse_options(int argc, char** argv, CLIENTSIM_OPTIONS& opts, std::string& error) {
    int i = 1;
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--")) {
            // Steps over the "--" itself, so that a program whose name begins with two dashes can
            // follow it.
            i++;
            break;
        }
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) return 1;
        // The first argument without two leading dashes is the program. In "--slot d prog --quiet"
        // the --quiet therefore goes to prog and not to clientsim.
        if (strncmp(arg, "--", 2) != 0) break;
        const OPTION* found = nullptr;
        for (const auto& o : OPTIONS) {
            if (!strcmp(arg, o.name)) found = &o;
        }
        if (!found) {
            error = std::string("unknown option ") + arg;
            return ERR_INVALID_PARAM;
        }
        const char* value = "";
        if (found->takes_value) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return ERR_INVALID_PARAM;
            }
            // Taken whatever it looks like, even with leading dashes; the increment keeps the loop
            // from reading it again as an option.
            value = argv[++i];
        }
        if (!found->store(opts, value)) {
            error = std::string("bad value for ") + arg + ": '" + value + "'";
            return ERR_INVALID_PARAM;
        }
    }
    for (; i < argc; i++) opts.program.push_back(argv[i]);
    if (opts.slot_dir.empty()) {
        error = "--slot is required";
        return ERR_INVALID_PARAM;
    }
    if (opts.program.empty()) {
        error = "no program to run";
        return ERR_INVALID_PARAM;
    }
    // Checked after the whole line is read, so --project-dir may stand before or after the --link
    // or --symlink that needs it.
    for (const auto& f : opts.files) {
        if (f.placement != FILE_PLACEMENT::copy && opts.project_dir.empty()) {
            error = "--link and --symlink need --project-dir";
            return ERR_INVALID_PARAM;
        }
    }
    return 0;
}
