/*
 * Decides, from the arguments alone and the presence of the client's init data, whether a start is
 * a request for help, version or a job check, a mistyped command line, or a task.
 * run_command_line_mode handles the first three and the refusal itself, giving an exit status of 0
 * or more; -1 hands the start back to its caller. read_task_options only collects values and
 * complaints and prints nothing, so it serves both the refusal here and a caller that wants the
 * options. Both the check and the task options read the memory size through one function, so they
 * accept and refuse the same texts.
 */
#include "driver_commands.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "filesys.h"
#include "job_check.h"
#include "vboxjob.h"

#ifndef KELPMOOR_BUILD_ID
// The build can define this beforehand; --version then prints that text in place of the fallback.
#define KELPMOOR_BUILD_ID "unknown"
#endif

namespace {

// The client writes it into the slot before it starts the task; a person does not.
constexpr const char* INIT_DATA_FILENAME = "init_data.xml";

// The synopsis, printed alone under a refused command line.
constexpr const char SYNOPSIS[] =
    "usage: kelpmoor [--trickle S] [--nthreads N] [--memory_size_mb M] [--vmimage N]\n"
    "                [--register_only] [--state_query_interval S]\n"
    "       kelpmoor --check [FILE] [--memory_size_mb M]\n"
    "       kelpmoor --help | --version\n";
constexpr const char DESCRIPTION[] =
    "\n"
    "Runs a volunteer-computing task in a VirtualBox machine. The client starts it in the\n"
    "task's slot directory, which holds the job file vbox_job.xml, the disk image and the\n"
    "client's init data; the log goes to stderr.txt there.\n"
    "\n"
    "  --trickle S         send a trickle-up with the elapsed time every S seconds\n"
    "  --nthreads N        virtual CPUs of the machine (default: the client's CPU count)\n"
    "  --memory_size_mb M  memory of the machine in MB, overriding the job file's\n"
    "  --vmimage N         use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
    "  --register_only     create and register the machine and stop, leaving it\n"
    "                      registered with its media (status -108)\n"
    "  --state_query_interval S\n"
    "                      ask VirtualBox for the machine's state every S seconds while\n"
    "                      nothing says it changed (default 60; 0: every second)\n"
    "  --check [FILE]      check a job file (default vbox_job.xml; link files are followed)\n"
    "                      without VirtualBox or a client: every problem with its line;\n"
    "                      exit status 0 when the job can run, 1 when it cannot\n"
    "  --help              print this and exit\n"
    "  --version           print the version and build id and exit\n";

// Compares whole arguments at every position from 1, so a name standing where another option's
// value belongs counts too.
bool has_argument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], name)) return true;
    }
    return false;
}

// The value of --memory_size_mb: a positive finite number, all of the text. False otherwise.
bool read_memory_size(const char* text, double& mb) {
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a value left by an earlier call
    // would make a good number look out of range.
    errno = 0;
    double value = strtod(text, &end);
    // "2048MB" stops at the M and is refused, as is an empty text, where nothing is read. "1e999"
    // is caught by ERANGE; "inf" and "nan" parse without an error and need the isfinite test,
    // since NaN also passes `value <= 0`.
    if (end == text || *end || errno == ERANGE || !std::isfinite(value) || value <= 0) {
        return false;
    }
    // Written only on success: a refused text leaves the caller's earlier value, or its 0 for "not
    // given", as it was.
    mb = value;
    return true;
}

std::string memory_size_error(const char* text) {
    return std::string("--memory_size_mb '") + text +
           "' is no positive number (the machine's memory in MB)";
}

int check(int argc, char** argv, FILE* out) {
    const char* name = JOB_FILENAME;
    double memory_override = 0;
    for (int i = 1; i < argc; i++) {
        // A following argument that begins with "--" is taken as the next option, not as the file:
        // `--check --memory_size_mb 4096` checks the default job file with an override of 4096.
        if (!strcmp(argv[i], "--check") && i + 1 < argc && strncmp(argv[i + 1], "--", 2)) {
            name = argv[++i];
        } else if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) {
            const char* value = argv[++i];
            // A bad size ends the check with status 1 before the job file is looked at.
            if (!read_memory_size(value, memory_override)) {
                fprintf(out, "error: %s\n", memory_size_error(value).c_str());
                return 1;
            }
        }
    }
    JOB_CHECK result = check_job_file(name, memory_override);
    int errors = 0, warnings = 0;
    for (const JOB_PROBLEM& p : result.problems) {
        fprintf(out, "%s\n", result.text_of(p).c_str());
        (p.error ? errors : warnings)++;
    }
    auto count = [](int n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    // Warnings alone don't change the exit status; one error does. With one error and two warnings
    // the line ends "(1 error, 2 warnings)".
    if (errors) {
        fprintf(out, "%s: the job cannot work (%s, %s)\n", result.path.c_str(),
                count(errors, "error").c_str(), count(warnings, "warning").c_str());
        return 1;
    }
    fprintf(out, "%s: the job can run (%s)\n", result.path.c_str(),
            count(warnings, "warning").c_str());
    return 0;
}

}  // namespace

TASK_OPTIONS read_task_options(int argc, char** argv) {
    TASK_OPTIONS o;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--register_only")) {
            o.register_only = true;
            continue;
        }
        bool takes_value = !strcmp(arg, "--trickle") || !strcmp(arg, "--nthreads") ||
                           !strcmp(arg, "--memory_size_mb") || !strcmp(arg, "--vmimage") ||
                           !strcmp(arg, "--state_query_interval");
        if (!takes_value) {
            o.ignored.push_back(std::string("Command line argument '") + arg +
                                "' is not an option of kelpmoor");
            continue;
        }
        if (i + 1 >= argc) {
            o.ignored.push_back(std::string("Command line option '") + arg + "' has no value");
            break;
        }
        // The next argument is consumed whatever it looks like, so it is never examined as an
        // option itself.
        const char* value = argv[++i];
        if (!strcmp(arg, "--trickle")) {
            o.trickle_period = atof(value);
        } else if (!strcmp(arg, "--nthreads")) {
            o.nthreads = atof(value);
        } else if (!strcmp(arg, "--memory_size_mb")) {
            // The first bad size is the one reported; a later valid one still sets the value but
            // doesn't clear the error.
            if (!read_memory_size(value, o.memory_size_mb) && o.error.empty()) {
                o.error = memory_size_error(value);
            }
        } else if (!strcmp(arg, "--state_query_interval")) {
            o.state_query_interval = atof(value);
        } else {
            o.vmimage = atoi(value);
        }
    }
    return o;
}

int run_command_line_mode(int argc, char** argv, FILE* out, FILE* err) {
    // The order of these tests sets the precedence: help wins over version, and version over a
    // check.
    if (has_argument(argc, argv, "--help")) {
        fputs(SYNOPSIS, out);
        fputs(DESCRIPTION, out);
        return 0;
    }
    if (has_argument(argc, argv, "--version")) {
        fprintf(out, "kelpmoor %d.%d.%d\nbuild: %s\n", KELPMOOR_MAJOR, KELPMOOR_MINOR,
                KELPMOOR_RELEASE, KELPMOOR_BUILD_ID);
        return 0;
    }
    if (has_argument(argc, argv, "--check")) return check(argc, argv, out);
    // Under a client the app version's own arguments are no mistake: the task logs them.
    // By hand, a slip of the keyboard must not start a machine in the directory.
    if (nuvix_file_or_symlink_exists(INIT_DATA_FILENAME)) return -1;
    // Parsed here only to judge the command line; the values are dropped on return.
    TASK_OPTIONS options = read_task_options(argc, argv);
    if (options.ignored.empty() && options.error.empty()) return -1;
    for (const std::string& problem : options.ignored) {
        fprintf(err, "kelpmoor: %s\n", problem.c_str());
    }
    if (!options.error.empty()) fprintf(err, "kelpmoor: %s\n", options.error.c_str());
    fputs(SYNOPSIS, err);
    return 2;
}
