// What the guardian costs while kelpmoor lives, and how soon it has saved the machine once
// kelpmoor is killed. kelpmoor runs between clientsim and vboxsim in a scratch slot and
// VirtualBox home of its own; this program finds kelpmoor's guardian (its child that leads
// a session of its own) and prints figures. It never passes or fails on them.
//
//   guardian_bench [--quick] [RUNS]
//
// For each run (default 3, --quick 1): the guardian's resident memory (all, anonymous,
// file-backed, peak; proportional and private from smaps_rollup) once the machine runs; its wake-ups (context
// switches) and CPU time over a window of steady running (20 s, --quick 5 s); then
// kelpmoor is killed with SIGKILL and the time until the guardian's line is in the log,
// with the line and the machine's state after it.
//
// Measure on the plain build: under a sanitizer the fork carries the sanitizer's shadow
// and allocator pages too.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/lib/scratch_dir.h"

extern char** environ;

namespace {

const std::string KELPMOOR = KELPMOOR_BINARY_DIR "/bin/kelpmoor";
const std::string CLIENTSIM = KELPMOOR_BINARY_DIR "/bin/clientsim";
const std::string VBOXSIM = KELPMOOR_BINARY_DIR "/bin/vboxsim";
const std::string VBOXSIM_PATH = KELPMOOR_BINARY_DIR "/vboxsim-path";

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) { usleep(static_cast<useconds_t>(seconds * 1e6)); }

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A field of /proc/PID/status ("VmRSS:"), or of another file of the process's, in its own
// unit (kB for sizes); -1 when absent.
long status_field(pid_t pid, const char* name, const char* file = "status") {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return atol(line.c_str() + strlen(name));
    }
    return -1;
}

// The fields of /proc/PID/stat after the command's name; empty when it cannot be read.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos) return fields;
    std::istringstream in(stat.substr(end + 2));
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

// CPU seconds (user and system) of pid.
double cpu_seconds(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 13) return 0;
    return (atof(f[11].c_str()) + atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The children of `parent` whose executable's name is `name`, or that lead a session of
// their own (`name` empty).
std::vector<pid_t> children(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atol(e->d_name));
        if (pid <= 0) continue;
        std::vector<std::string> f = stat_fields(pid);
        if (f.size() < 4 || atol(f[1].c_str()) != parent) continue;
        if (name.empty() ? atol(f[3].c_str()) == pid
                         : read_text("/proc/" + std::to_string(pid) + "/comm") == name + "\n") {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// One run: false when the task did not get as far as a running machine with a guardian.
bool run_once(int run, double window) {
    ScratchDir work;
    const std::string dir = work.path(), slot = dir + "/slot", home = dir + "/vbox";
    write_text(dir + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
               "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
               "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
               "<enable_shared_directory/>\n"
               "<completion_trigger_file>completion</completion_trigger_file>\n</vbox_job>\n");
    write_text(dir + "/vm_image.vdi", "idle\n");
    const std::vector<std::string> env = {"PATH=" + VBOXSIM_PATH + ":" + getenv("PATH"),
                                          "VBOX_USER_HOME=" + home};
    pid_t client = start({CLIENTSIM, "--slot", slot, "--copy", dir + "/vbox_job.xml", "--copy",
                          dir + "/vm_image.vdi", "--timeout", "600", "--report",
                          dir + "/report.json", "--quiet", "--", KELPMOOR},
                         env, dir + "/clientsim.out");
    if (client < 0) return false;
    bool ok = false;
    pid_t kelpmoor = 0, guardian = 0;
    for (double until = now() + 60; now() < until && !guardian; sleep_for(0.1)) {
        if (read_text(slot + "/stderr.txt").find("Successfully started VM.") == std::string::npos)
            continue;
        std::vector<pid_t> k = children(client, "kelpmoor");
        if (k.empty()) continue;
        kelpmoor = k[0];
        std::vector<pid_t> g = children(kelpmoor, "");
        if (!g.empty()) guardian = g[0];
    }
    if (guardian) {
        sleep_for(2);  // the machine settles into its steady running
        const long switches = status_field(guardian, "voluntary_ctxt_switches:") +
                              status_field(guardian, "nonvoluntary_ctxt_switches:");
        const double cpu = cpu_seconds(guardian);
        // Resident counts every page it maps, the C library's shared by every process too;
        // the proportional and private sizes are what it adds to the machine.
        printf("run %d: guardian %d of kelpmoor %d: resident %ld kB (anonymous %ld, file %ld), "
               "peak %ld kB; proportional %ld kB, private %ld kB\n",
               run, guardian, kelpmoor, status_field(guardian, "VmRSS:"),
               status_field(guardian, "RssAnon:"), status_field(guardian, "RssFile:"),
               status_field(guardian, "VmHWM:"), status_field(guardian, "Pss:", "smaps_rollup"),
               status_field(guardian, "Private_Clean:", "smaps_rollup") +
                   status_field(guardian, "Private_Dirty:", "smaps_rollup"));
        sleep_for(window);
        printf("run %d: over %.0f s of running: %ld wake-ups, %.3f s CPU\n", run, window,
               status_field(guardian, "voluntary_ctxt_switches:") +
                   status_field(guardian, "nonvoluntary_ctxt_switches:") - switches,
               cpu_seconds(guardian) - cpu);
        const double killed = now();
        kill(kelpmoor, SIGKILL);
        std::string line;
        for (double until = killed + 30; now() < until; sleep_for(0.01)) {
            std::string log = read_text(slot + "/stderr.txt");
            size_t at = log.find("Guardian: ");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
                line = log.substr(at, log.find('\n', at) - at);
                break;
            }
        }
        printf("run %d: SIGKILL to the guardian's line: %.2f s: %s\n", run, now() - killed,
               line.c_str());
        ok = !line.empty();
    }
    kill(client, SIGTERM);
    waitpid(client, nullptr, 0);
    // Nothing of the run may outlive it: the machine is powered off and removed.
    std::string vms = dir + "/vms.out";
    pid_t list = start({VBOXSIM, "-q", "list", "runningvms"}, {"VBOX_USER_HOME=" + home}, vms);
    waitpid(list, nullptr, 0);
    std::istringstream running(read_text(vms));
    for (std::string l; std::getline(running, l);) {
        size_t q = l.find('"'), e = l.find('"', q + 1);
        if (q == std::string::npos || e == std::string::npos) continue;
        pid_t off = start({VBOXSIM, "-q", "controlvm", l.substr(q + 1, e - q - 1), "poweroff"},
                          {"VBOX_USER_HOME=" + home}, "/dev/null");
        waitpid(off, nullptr, 0);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick")) {
            quick = true;
        } else {
            runs = atoi(argv[i]);
        }
    }
    if (runs <= 0) runs = quick ? 1 : 3;
    int failed = 0;
    for (int run = 1; run <= runs; run++) {
        if (!run_once(run, quick ? 5 : 20)) {
            printf("run %d: no running machine with a guardian within a minute\n", run);
            failed++;
        }
    }
    return failed ? 1 : 0;
}
