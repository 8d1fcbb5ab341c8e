// Median time of "VBoxManage -q showvminfo NAME --machinereadable" against a running
// simulated VM: the state query the wrapper issues on every pass of its loop.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSim = std::string(KELPMOOR_BINARY_DIR) + "/bin/vboxsim";

// Runs the simulator with its output discarded; returns the exit status.
int run(const std::vector<std::string>& args) {
    // Both sides go on from here: the child execs the simulator and the parent blocks in waitpid,
    // so run() returns only once the command has ended.
    pid_t pid = fork();
    if (pid == 0) {
        FILE* null = fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        // Entry 0 is the program name the simulator sees, not its path. The pointers borrow from
        // args, which stays alive until execv replaces the process.
        std::vector<const char*> argv = {"VBoxManage", "-q"};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(kSim.c_str(), const_cast<char* const*>(argv.data()));
        // Reached only when execv fails. _exit skips exit handlers and the flushing of stdio
        // buffers copied from the parent, which could print pending text twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which callers comparing with 0
    // also take as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU seconds of a process (Linux /proc), -1 when unknown.
double cpu_seconds(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself hold spaces or a ')', so fields are
    // counted from the last one. An unreadable file gives an empty string and ends in -1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string skip;
    // The first word after the name is field 3, the state; skipping 11 words passes fields 3 to 13
    // and leaves utime (14) and stime (15) next.
    for (int i = 0; i < 11; i++) rest >> skip;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    // Both are in clock ticks: at 100 ticks per second, 120 + 30 ticks make 1.5 seconds.
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
    if (access(kSim.c_str(), X_OK) != 0) {
        fprintf(stderr, "vboxsim_bench: %s is not built\n", kSim.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/vboxsim_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    // Set before the first run(), because each child inherits the environment at its fork.
    setenv("VBOX_USER_HOME", (dir + "/home").c_str(), 1);
    // The temporary stream closes at the end of this statement, so the script is in the file
    // before any command reads it.
    std::ofstream(dir + "/disk.vdi") << "heartbeat hb 1\nidle\n";
    run({"createvm", "--name", "bench", "--basefolder", dir, "--register"});
    run({"storagectl", "bench", "--name", "Hard Disk Controller", "--add", "sata"});
    run({"storageattach", "bench", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
         "hdd", "--medium", dir + "/disk.vdi"});
    run({"sharedfolder", "add", "bench", "--name", "shared", "--hostpath", dir});
    if (run({"startvm", "bench", "--type", "headless"}) != 0) {
        fprintf(stderr, "vboxsim_bench: startvm failed\n");
        return 1;
    }
    constexpr int kRuns = 300;
    std::vector<double> ms;
    for (int i = 0; i < kRuns; i++) {
        // The time spans fork, exec and wait, so process start-up counts as well as the query
        // itself.
        auto t0 = std::chrono::steady_clock::now();
        run({"showvminfo", "bench", "--machinereadable"});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 300 sorted samples the indexes are 150 for the median and 270 for p90.
    printf("vboxsim showvminfo --machinereadable (running VM), %d runs: median %.3f ms, p90 %.3f ms, max %.3f ms\n",
           kRuns, ms[kRuns / 2], ms[kRuns * 9 / 10], ms.back());
    std::ifstream log(dir + "/bench/Logs/VBox.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    size_t at = text.find("Process ID: ");
    // 12 is the length of "Process ID: ". Without that text the pid is 0, which has no /proc
    // entry, so cpu_seconds gives -1 and the line below is not printed.
    long vm_pid = at == std::string::npos ? 0 : atol(text.c_str() + at + 12);
    double before = cpu_seconds(vm_pid);
    sleep(2);
    double after = cpu_seconds(vm_pid);
    if (before >= 0 && after >= 0)
        printf("vboxsim idle VM process (heartbeat every second): %.3f CPU seconds over 2 s\n", after - before);
    run({"controlvm", "bench", "poweroff"});
    run({"unregistervm", "bench", "--delete"});
    // Built before the fork so that the child has its own copy; with no shell involved, the path
    // stays a single argument.
    std::vector<const char*> rm = {"rm", "-rf", dir.c_str(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execvp("rm", const_cast<char* const*>(rm.data()));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return 0;
}
