// clientsim's own CPU while it waits on a quiet application: a session of
// `clientsim_bench [SECONDS]` (default 10) runs channel_app, which only reads heartbeats,
// and prints the share of one core clientsim used, as clientsim measures itself.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kClientsim = std::string(KELPMOOR_BINARY_DIR) + "/bin/clientsim";
const std::string kApp = std::string(KELPMOOR_BINARY_DIR) + "/tests/channel_app";

// Finds the first place where the quoted key is followed by a colon and a space, and converts what
// comes next. The added 4 covers two quotes, colon and space: for wall_time (9 characters) the
// number starts 13 past the match. A missing key gives -1.
double report_number(const std::string& report, const std::string& key) {
    const size_t at = report.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atof(report.c_str() + at + key.size() + 4);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 10;
    char templ[] = "/tmp/clientsim_bench_XXXXXX";
    const std::string dir = mkdtemp(templ);
    const std::string report_path = dir + "/report.json";
    const bool have_app = access(kApp.c_str(), X_OK) == 0;
    std::vector<std::string> args = {kClientsim, "--slot", dir + "/slot", "--report",
                                     report_path, "--quiet", "--"};
    // Without an executable channel_app the session runs /bin/sleep, and the printed line names
    // which one was used.
    if (have_app) {
        args.insert(args.end(), {kApp, "sleep:" + std::to_string(seconds), "exit:0"});
    } else {
        args.insert(args.end(), {"/bin/sleep", std::to_string(seconds)});
    }
    // execv needs char pointers ended by a null one. They point into the strings of args, so args
    // must stay unchanged until the exec.
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(report_path);
    std::stringstream text;
    text << in.rdbuf();
    const double cpu = report_number(text.str(), "clientsim_cpu_time");
    const double wall = report_number(text.str(), "wall_time");
    // The report is already in memory, so the directory can go before the check, on both outcomes.
    std::filesystem::remove_all(dir);
    // An absent report leaves both numbers at -1. Zero wall time is refused because it is the
    // divisor below.
    if (cpu < 0 || wall <= 0) {
        fprintf(stderr, "clientsim_bench: no usable report (exit status %d)\n", status);
        return 1;
    }
    printf("clientsim waiting on %s: %.3f s CPU in %.1f s wall = %.3f%% of one core\n",
           have_app ? "channel_app" : "sleep", cpu, wall, 100 * cpu / wall);
    return 0;
}
