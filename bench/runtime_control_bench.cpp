// How long a client's control message takes to reach the application: the delay from
// writing "<suspend/>" or "<resume/>" on the control channel to the change of
// nuvix_status.suspended as the application's main thread sees it. The application is the
// runtime's test application (built with the tests), run in a slot this program plays the
// client for. Prints p50, p99 and the maximum over 200 trials.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/api/runtime/slot_client.h"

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

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

}  // namespace

int main() {
    constexpr int trials = 200;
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
    printf("control message to nuvix_status, %d trials: p50 %.4f s, p99 %.4f s, max %.4f s\n",
           trials, percentile(delays, 0.5), percentile(delays, 0.99),
           *std::max_element(delays.begin(), delays.end()));
    return 0;
}
