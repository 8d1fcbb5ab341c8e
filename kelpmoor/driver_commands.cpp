#include "driver_commands.h"

#include <cstdlib>
#include <cstring>

#include "job_check.h"
#include "vboxjob.h"

namespace {

constexpr const char USAGE[] =
    "usage: kelpmoor [--trickle S] [--nthreads N] [--memory_size_mb M] [--vmimage N]\n"
    "                [--register_only] [--state_query_interval S]\n"
    "       kelpmoor --check [FILE] [--memory_size_mb M]\n"
    "       kelpmoor --help | --version\n"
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
    "  --version           print the version and exit\n";

bool has_argument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], name)) return true;
    }
    return false;
}

int check(int argc, char** argv, FILE* out) {
    const char* name = JOB_FILENAME;
    double memory_override = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check") && i + 1 < argc && strncmp(argv[i + 1], "--", 2)) {
            name = argv[++i];
        } else if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) {
            memory_override = atof(argv[++i]);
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

int run_command_line_mode(int argc, char** argv, FILE* out) {
    if (has_argument(argc, argv, "--help")) {
        fputs(USAGE, out);
        return 0;
    }
    if (has_argument(argc, argv, "--version")) {
        fprintf(out, "kelpmoor %d.%d.%d\n", KELPMOOR_MAJOR, KELPMOOR_MINOR, KELPMOOR_RELEASE);
        return 0;
    }
    if (has_argument(argc, argv, "--check")) return check(argc, argv, out);
    return -1;
}
