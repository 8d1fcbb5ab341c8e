// How long a client's control message takes to reach the application: the delay from
// writing "<suspend/>" or "<resume/>" on the control channel to the change of
// nuvix_status.suspended as the application's main thread sees it. The application is the
// runtime's test application (built with the tests). Two clients write the messages:
//   - this program itself, reading the same clock as the application (exact);
//   - clientsim playing a script, its "played" times taken against the moment it was
//     launched (its own clock starts a little later, so the delays come out a few
//     milliseconds long, never short).
// Prints p50, p99 and the maximum over 200 trials each.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/api/runtime/slot_client.h"
#include "../tests/clientsim/json_reader.h"

#ifndef CLIENTSIM
#define CLIENTSIM KELPMOOR_BINARY_DIR "/bin/clientsim"
#endif

namespace {

// The times the application saw each change, from its report lines "change V T".
std::vector<double> seen_times(const std::string& report) {
    std::vector<double> times;
    size_t at = 0;
    while ((at = report.find("change ", at)) != std::string::npos) {
        int value;
        double t;
        if (sscanf(report.c_str() + at, "change %d %lf", &value, &t) == 2) times.push_back(t);
        at += 7;
    }
    return times;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

void print_figures(const char* client, const std::vector<double>& delays) {
    printf(
        "control message to nuvix_status, written by %s, %zu trials: p50 %.4f s, "
        "p99 %.4f s, max %.4f s\n",
        client, delays.size(), percentile(delays, 0.5), percentile(delays, 0.99),
        *std::max_element(delays.begin(), delays.end()));
}

constexpr int trials = 200;

// clientsim plays suspend and resume by turns; the application reports each change.
int measure_under_clientsim() {
    ScratchDir dir;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> offset(0, 0.1);
    std::string script;
    double when = 1;
    for (int i = 0; i < trials; i++) {
        when += 0.2 + offset(rng);
        char line[64];
        snprintf(line, sizeof line, "%.3f %s\n", when, i % 2 ? "resume" : "suspend");
        script += line;
    }
    dir.write("script", script);
    std::vector<std::string> args = {CLIENTSIM,
                                     "--slot",
                                     dir / "slot",
                                     "--script",
                                     dir / "script",
                                     "--report",
                                     dir / "report.json",
                                     "--quiet",
                                     "--max-restarts",
                                     "0",
                                     "--timeout",
                                     "300",
                                     "--",
                                     RUNTIME_APP,
                                     "main_process=1",
                                     "watch_heartbeat=1",
                                     "obey_control_msgs=1",
                                     "init",
                                     "watch:" + std::to_string(trials),
                                     "exit:0"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    const double launched = dtime();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = read_file(dir / "report.json");
    std::vector<double> delays;
    try {
        const JSON report = JSON_READER(text).parse();
        const std::vector<double> seen = seen_times(read_file(dir / "slot/app_report"));
        const JSON& lines = report["script"];
        for (size_t i = 0; i < lines.size() && i < seen.size(); i++) {
            if (lines[i]["played"].is_null()) continue;
            delays.push_back(seen[i] - (launched + lines[i]["played"].n));
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "clientsim report unreadable: %s\n", e.what());
        return 1;
    }
    if (delays.size() != static_cast<size_t>(trials)) {
        fprintf(stderr, "clientsim session: %zu of %d changes seen (%s)\n", delays.size(), trials,
                CLIENTSIM);
        return 1;
    }
    print_figures("clientsim", delays);
    return 0;
}

}  // namespace

int main() {
    SlotClient client;
    if (!client.prepare_attached()) {
        fprintf(stderr, "cannot prepare the slot\n");
        return 1;
    }
    client.start_heartbeats();
    int pid = client.start({"main_process=1", "watch_heartbeat=1", "obey_control_msgs=1", "init",
                            "watch:" + std::to_string(trials), "exit:0"});
    if (!client.wait_report("init 0", 10)) {
        fprintf(stderr, "the application did not start (%s)\n", RUNTIME_APP);
        return 1;
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> offset(0, 0.1);
    std::vector<double> delays;
    for (int i = 0; i < trials; i++) {
        // Messages arrive at any phase of the timer's 0.1 s tick.
        nuvix_sleep(offset(rng));
        const double sent = dtime();
        if (!client.control(i % 2 ? "<resume/>" : "<suspend/>")) {
            fprintf(stderr, "control channel stuck at trial %d\n", i);
            return 1;
        }
        std::vector<double> seen;
        const double give_up = dtime() + 5;
        while ((seen = seen_times(client.read("app_report"))).size() <= static_cast<size_t>(i)) {
            if (dtime() > give_up) {
                fprintf(stderr, "no change seen at trial %d\n", i);
                return 1;
            }
            nuvix_sleep(0.002);
        }
        delays.push_back(seen[static_cast<size_t>(i)] - sent);
    }
    client.wait_exit(pid, 10);
    print_figures("this program", delays);
    return measure_under_clientsim();
}
