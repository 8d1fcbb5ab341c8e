// What supervising a task costs and how fast kelpmoor answers the client: kelpmoor runs
// between clientsim (the client) and vboxsim (VirtualBox) in a scratch slot and VirtualBox
// home of its own, and this program prints figures from what the three leave behind. It
// never passes or fails on speed.
//
//   supervision_bench [--quick] [overhead [SECONDS]] [reaction[:suspend|:quit|:abort] [TRIALS]]
//                     [detection[:poweroff|:guru] [TRIALS]] [startup [RUNS]] [floor [SECONDS]]
//
// overhead  kelpmoor's own CPU seconds (user + system of its threads, sampled from
//           /proc/PID/stat while it runs, so the VBoxManage children it reaps are apart)
//           per hour of steady supervision, the total with those children, VBoxManage calls
//           per hour by subcommand (from VBoxSVC.log) and kelpmoor's peak resident memory;
//           per thread, its CPU and wake-ups beside the floor's, measured in the same
//           window by two threads of this program (see floor), and the ratio of the two.
//           Beside it, in the same window, a second task whose kelpmoor asks for the
//           machine's state on every pass (--state_query_interval 0), for comparison.
//           Default 300 s of steady running after a 20 s warm-up; --quick 30 s.
// detection from a change kelpmoor did not make (a power-off by another VBoxManage, a Guru
//           Meditation of the guest) to kelpmoor's next state query, p50/p99/max over TRIALS
//           tasks of each (default 40, --quick 8), four at a time.
// reaction  from clientsim placing suspend, resume, quit or abort on the control channel to
//           the matching VBoxManage command starting (VBoxSVC.log), p50/p99/max over TRIALS
//           trials of each (default 100, --quick 10); reaction:quit and so on measure one
//           kind, so that the three can run at once.
// startup   VBoxManage calls and kelpmoor's own time from its exec to `startvm`, for a fresh
//           task and for a restart from a snapshot (default 3 runs of each, --quick 1).
// floor     what the loop's required work costs on this machine without kelpmoor: a thread
//           that starts and reaps one program a second (the state query of each pass) and
//           a thread that wakes once a second (the runtime's timer thread); for comparison
//           also a thread that wakes ten times a second (default 120 s, --quick 20).
// With no scenario named, all five run.
//
// clientsim's report counts seconds from its own start; this program takes the moment it
// launched clientsim for that start, so client-side times are late by clientsim's exec (a
// millisecond or two) and reaction times come out that much long, never short.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/clientsim/json_reader.h"
#include "../tests/lib/scratch_dir.h"
#include "vbox_command.h"

namespace {

const std::string KELPMOOR = KELPMOOR_BINARY_DIR "/bin/kelpmoor";
const std::string CLIENTSIM = KELPMOOR_BINARY_DIR "/bin/clientsim";
const std::string VBOXSIM_PATH = KELPMOOR_BINARY_DIR "/vboxsim-path";

double now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string read_text(const std::string& path) {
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

// One VBoxManage command as vboxsim logged it: when it started (seconds since 1970) and its
// arguments after "VBoxManage -q".
struct COMMAND {
    double time;
    std::vector<std::string> args;
    std::string sub() const { return args.empty() ? "" : args[0]; }
    // "controlvm pause", "snapshot take", "showvminfo": the subcommand and, where the
    // machine comes second, the action after it.
    std::string kind() const {
        if (args.size() >= 3 && (args[0] == "controlvm" || args[0] == "snapshot"))
            return args[0] + " " + args[2];
        return sub();
    }
};

// VBoxSVC.log stamps are local times of day; `reference` (a time of the same session) tells
// which day they belong to.
std::vector<COMMAND> read_commands(const std::string& home, double reference) {
    time_t ref = static_cast<time_t>(reference);
    tm day{};
    localtime_r(&ref, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    const double midnight = static_cast<double>(mktime(&day));
    std::vector<COMMAND> commands;
    std::istringstream in(read_text(home + "/VBoxSVC.log"));
    std::string line;
    while (std::getline(in, line)) {
        int h, m;
        double s;
        if (sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) continue;
        size_t at = line.find("]: command: VBoxManage");
        if (at == std::string::npos) continue;
        COMMAND c;
        c.time = midnight + h * 3600 + m * 60 + s;
        if (c.time < reference - 43200) c.time += 86400;
        std::istringstream words(line.substr(at + 22));
        for (std::string w; words >> w;) {
            if (w != "-q") c.args.push_back(w);
        }
        commands.push_back(std::move(c));
    }
    return commands;
}

// CPU and memory of one process from /proc: its own user and system seconds, those of the
// children it has reaped, and its peak resident size.
struct PROCESS_SAMPLE {
    double time = 0;
    double own = 0;
    double children = 0;
    long peak_rss_kib = 0;
    // Per thread (by thread id, the main thread's being the process id): nanoseconds run and
    // times scheduled in, from /proc/PID/task/TID/schedstat, exact where stat counts ticks.
    std::map<int, std::pair<double, long>> threads;
    bool valid = false;
};

PROCESS_SAMPLE sample_process(int pid) {
    PROCESS_SAMPLE s;
    s.time = now();
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // From the state (field 3) on: utime is field 14, stime 15, cutime 16, cstime 17.
    if (f.size() < 15) return s;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.own = (atof(f[11].c_str()) + atof(f[12].c_str())) / ticks;
    s.children = (atof(f[13].c_str()) + atof(f[14].c_str())) / ticks;
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) s.peak_rss_kib = atol(line.c_str() + 6);
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::istringstream sched(read_text(tasks + "/" + e->d_name + "/schedstat"));
            double run_ns = 0, wait_ns = 0;
            long slices = 0;
            if (sched >> run_ns >> wait_ns >> slices) s.threads[atoi(e->d_name)] = {run_ns, slices};
        }
        closedir(d);
    }
    s.valid = true;
    return s;
}

// The kelpmoor that clientsim `parent` runs now, or 0.
int find_kelpmoor(int parent) {
    int found = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = atoi(stat.c_str() + close + 4);
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == "kelpmoor") {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

constexpr const char* BASE_JOB = R"(
  <os_name>Linux26</os_name>
  <memory_size_mb>128</memory_size_mb>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>
  <enable_shared_directory/>
  <completion_trigger_file>completion</completion_trigger_file>
  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>
)";

// One clientsim session running kelpmoor, in a scratch slot and VirtualBox home.
class SESSION {
public:
    SESSION(const std::string& extra_job, const std::string& guest, const std::string& script,
            const std::string& faults = "", std::vector<std::string> options = {},
            std::vector<std::string> kelpmoor_options = {}) {
        home = work / "vbox";
        slot = work / "data/slots/0";
        mkdir_all(home + "/vboxsim");
        work.write("vbox_job.xml", "<vbox_job>" + std::string(BASE_JOB) + extra_job + "</vbox_job>\n");
        work.write("vm_image.vdi", guest);
        work.write("client.script", script);
        work.write("vbox/vboxsim/faults", faults);
        argv = {CLIENTSIM,          "--slot",        slot,
                "--result-name",    "bench_task_1_0", "--copy",
                work / "vbox_job.xml", "--copy",      work / "vm_image.vdi",
                "--script",         work / "client.script", "--restart-delay",
                "0",                "--timeout",     "7200",
                "--report",         work / "report.json", "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(KELPMOOR);
        argv.insert(argv.end(), kelpmoor_options.begin(), kelpmoor_options.end());
    }

    // Starts clientsim with its output in the work directory.
    void start() {
        std::vector<std::string> env = {"PATH=" + VBOXSIM_PATH + ":/usr/bin:/bin",
                                        "VBOX_USER_HOME=" + home, "HOME=" + work.path()};
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string out = work / "clientsim.out";
        fflush(nullptr);
        launched = now();
        pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    // Waits for the session to end and reads what it left: false when there is no report.
    bool finish() {
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = 0;
        try {
            report = JSON_READER(read_text(work / "report.json")).parse();
        } catch (const std::exception& e) {
            fprintf(stderr, "clientsim report unreadable (%s): %s\n", work.path().c_str(),
                    e.what());
            return false;
        }
        commands = read_commands(home, launched);
        return true;
    }
    // A time of clientsim's report as seconds since 1970.
    double at(const JSON& t) const { return launched + t.n; }
    std::string outcome() const { return report["outcome"].s; }

    ScratchDir work;
    std::string home, slot;
    std::vector<std::string> argv;
    double launched = 0;
    int pid = 0;
    JSON report;
    std::vector<COMMAND> commands;

private:
    static void mkdir_all(const std::string& path) {
        for (size_t p = path.find('/', 1);; p = path.find('/', p + 1)) {
            mkdir(path.substr(0, p).c_str(), 0755);
            if (p == std::string::npos) break;
        }
    }
};

// --- the floor's threads -------------------------------------------------------------

// CPU seconds the calling thread has used.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts and reaps /bin/true: the least a state query can cost.
void start_and_reap_true() {
    char true_name[] = "true";
    char* argv[] = {true_name, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
        waitpid(pid, nullptr, 0);
    }
}

// The loop's required work with no kelpmoor code around it, each part in a thread of its
// own: one starts and reaps a program a second, the other wakes every `tick` seconds. Both
// run until stop(), counting their rounds and their own CPU; their thread ids let /proc
// show their wake-ups. For comparison a third thread makes one query a second the way
// kelpmoor's loop starts and waits for it (VBOX_COMMAND, with /bin/true as VBoxManage):
// posix_spawn like the floor's query thread, plus the output pipe, the process descriptor
// and the wait on them; this shows how much of the main thread's cost is the pass's work
// beyond its query.
class FLOOR_THREADS {
public:
    explicit FLOOR_THREADS(double tick, bool with_comparison = true) {
        if (with_comparison) start_comparison();
        query_ = std::thread([this] {
            query_tid = static_cast<int>(gettid());
            const double start = thread_cpu();
            while (!stopping_) {
                start_and_reap_true();
                sleep_for(1);
                query_cpu = thread_cpu() - start;
                ++queries;
            }
        });
        ticker_ = std::thread([this, tick] {
            ticker_tid = static_cast<int>(gettid());
            const double start = thread_cpu();
            while (!stopping_) {
                sleep_for(tick);
                ticker_cpu = thread_cpu() - start;
                ++ticks;
            }
        });
    }
    ~FLOOR_THREADS() { stop(); }
    void stop() {
        stopping_ = true;
        if (query_.joinable()) query_.join();
        if (ticker_.joinable()) ticker_.join();
        if (direct_.joinable()) direct_.join();
    }

    std::atomic<int> query_tid{0}, ticker_tid{0}, direct_tid{0};
    std::atomic<double> query_cpu{0}, ticker_cpu{0}, direct_cpu{0};
    std::atomic<int> queries{0}, ticks{0}, directs{0};

private:
    void start_comparison() {
        const std::string program = bin / "VBoxManage";
        if (symlink("/bin/true", program.c_str()) != 0) perror("symlink");
        direct_ = std::thread([this, program] {
            direct_tid = static_cast<int>(gettid());
            const double start = thread_cpu();
            while (!stopping_) {
                VBOX_COMMAND command("showvminfo");
                command.quoted("floor").add("--machinereadable");
                std::string output;
                command.execute(program, output);
                sleep_for(1);
                direct_cpu = thread_cpu() - start;
                ++directs;
            }
        });
    }
    ScratchDir bin;  // where the comparison's VBoxManage lies
    std::atomic<bool> stopping_{false};
    std::thread query_, ticker_, direct_;
};

// --- overhead -------------------------------------------------------------------------

constexpr double WARM_UP = 20;

int overhead(double seconds) {
    printf("== supervision overhead: %.0f s of steady running after %.0f s of warm-up\n",
           seconds, WARM_UP);
    // A guest that keeps a heartbeat, reports progress and logs: the loop then reads the
    // progress file every pass and relays guest lines, as with a real task.
    const std::string job =
        "<heartbeat_filename>heartbeat</heartbeat_filename>\n"
        "<minimum_heartbeat_interval>60</minimum_heartbeat_interval>\n"
        "<fraction_done_filename>fraction_done</fraction_done_filename>\n";
    const std::string guest =
        "log guest starting\nheartbeat heartbeat 10\nloop\nlog guest working\n"
        "progress fraction_done 50 5\nend\n";
    char script[64];
    snprintf(script, sizeof script, "r1+%.0f abort\n", WARM_UP + seconds + 5);
    SESSION s(job, guest, script);
    // The same task whose kelpmoor asks VirtualBox on every pass, as before notices.
    SESSION each_pass(job, guest, script, "", {}, {"--state_query_interval", "0"});
    // The floor runs beside kelpmoor all along, in this process, sampled with it.
    FLOOR_THREADS floor(1.0);
    s.start();
    each_pass.start();
    int kpid = 0, each_kpid = 0;
    double kstart = 0, each_kstart = 0;
    std::vector<PROCESS_SAMPLE> samples, floor_samples, each_samples;
    while (s.running() || each_pass.running()) {
        if (!kpid && (kpid = find_kelpmoor(s.pid))) kstart = now();
        if (!each_kpid && (each_kpid = find_kelpmoor(each_pass.pid))) each_kstart = now();
        if (kpid) {
            PROCESS_SAMPLE p = sample_process(kpid);
            PROCESS_SAMPLE f = sample_process(getpid());
            if (p.valid && f.valid) {
                samples.push_back(p);
                floor_samples.push_back(f);
            }
        }
        if (each_kpid) {
            PROCESS_SAMPLE p = sample_process(each_kpid);
            if (p.valid) each_samples.push_back(p);
        }
        sleep_for(kpid && each_kpid ? 0.5 : 0.01);
    }
    floor.stop();
    if (!s.finish() || !each_pass.finish()) return 1;
    const PROCESS_SAMPLE* a = nullptr;
    const PROCESS_SAMPLE* b = nullptr;
    const PROCESS_SAMPLE* floor_a = nullptr;
    const PROCESS_SAMPLE* floor_b = nullptr;
    for (size_t i = 0; i < samples.size(); i++) {
        const PROCESS_SAMPLE& p = samples[i];
        if (!a && p.time >= kstart + WARM_UP) a = &p, floor_a = &floor_samples[i];
        if (p.time <= kstart + WARM_UP + seconds) b = &p, floor_b = &floor_samples[i];
    }
    if (!kpid || !a || !b || b->time - a->time < seconds / 2) {
        fprintf(stderr, "kelpmoor did not run long enough (%s; outcome %s)\n",
                s.work.path().c_str(), s.outcome().c_str());
        return 1;
    }
    const double span = b->time - a->time;
    const double per_hour = 3600 / span;
    std::map<std::string, int> calls;
    int total = 0;
    for (const COMMAND& c : s.commands) {
        if (c.time < a->time || c.time > b->time) continue;
        calls[c.kind()]++;
        total++;
    }
    printf("measured over %.1f s of supervised running (outcome: %s)\n", span,
           s.outcome().c_str());
    printf("kelpmoor own CPU:            %8.3f s per hour (%.3f s in the window)\n",
           (b->own - a->own) * per_hour, b->own - a->own);
    printf("with its VBoxManage children: %7.3f s per hour\n",
           (b->own + b->children - a->own - a->children) * per_hour);
    printf("VBoxManage calls:            %8.0f per hour\n", total * per_hour);
    for (const auto& [kind, n] : calls) printf("  %-26s %8.0f per hour\n", kind.c_str(), n * per_hour);
    printf("kelpmoor peak resident memory: %.2f MiB\n", static_cast<double>(b->peak_rss_kib) / 1024);
    // The task that queries each pass, over its own steady window of the same length.
    const PROCESS_SAMPLE* ea = nullptr;
    const PROCESS_SAMPLE* eb = nullptr;
    for (const PROCESS_SAMPLE& p : each_samples) {
        if (!ea && p.time >= each_kstart + WARM_UP) ea = &p;
        if (p.time <= each_kstart + WARM_UP + seconds) eb = &p;
    }
    if (ea && eb && eb->time > ea->time) {
        const double each_per_hour = 3600 / (eb->time - ea->time);
        int each_calls = 0;
        for (const COMMAND& c : each_pass.commands) {
            each_calls += c.time >= ea->time && c.time <= eb->time;
        }
        // Own CPU exactly (every thread's schedstat), children as /proc counts them.
        auto exact_own = [](const PROCESS_SAMPLE& from, const PROCESS_SAMPLE& to) {
            double ns = 0;
            for (const auto& [tid, end] : to.threads) {
                auto start = from.threads.find(tid);
                ns += end.first - (start == from.threads.end() ? 0 : start->second.first);
            }
            return ns / 1e9;
        };
        const double own = exact_own(*a, *b) * per_hour;
        const double each_own = exact_own(*ea, *eb) * each_per_hour;
        const double with = own + (b->children - a->children) * per_hour;
        const double each_with = each_own + (eb->children - ea->children) * each_per_hour;
        printf("beside it, the same task asking VirtualBox on every pass (%.1f s window):\n",
               eb->time - ea->time);
        printf("  %-28s %12s %12s\n", "", "by notices", "every pass");
        printf("  %-28s %12.0f %12.0f   (goal at most 70 by notices)\n", "VBoxManage calls per hour",
               total * per_hour, each_calls * each_per_hour);
        printf("  %-28s %10.3f s %10.3f s\n", "own CPU per hour (schedstat)", own, each_own);
        printf("  %-28s %10.3f s %10.3f s   ratio %.3f (goal at most 0.1)\n",
               "with its VBoxManage children", with, each_with, each_with > 0 ? with / each_with : 0.0);
    } else {
        fprintf(stderr, "the every-pass task did not run long enough (%s; outcome %s)\n",
                each_pass.work.path().c_str(), each_pass.outcome().c_str());
    }
    // The same own CPU, exact and per thread (the main thread runs the passes, the other one
    // is the runtime's timer thread), beside the floor's thread that does the same part of
    // the required work, over the same window.
    auto thread_use = [&](const PROCESS_SAMPLE& from, const PROCESS_SAMPLE& to, int tid) {
        auto x = from.threads.find(tid), y = to.threads.find(tid);
        if (x == from.threads.end() || y == to.threads.end()) return std::pair{-1.0, -1.0};
        return std::pair{(y->second.first - x->second.first) / 1e9 * per_hour,
                         static_cast<double>(y->second.second - x->second.second) / span};
    };
    int timer_tid = 0;
    for (const auto& [tid, end] : b->threads) {
        if (tid != kpid) timer_tid = tid;
    }
    printf("per thread, beside the floor in the same window (CPU per hour, wake-ups per second):\n");
    printf("  %-13s %10s %8s   %-22s %10s %8s   %s\n", "kelpmoor", "CPU", "wake/s", "floor",
           "CPU", "wake/s", "ratio");
    double own_total = 0, floor_total = 0;
    const std::pair<const char*, std::pair<int, int>> rows[] = {
        {"main thread", {kpid, floor.query_tid}}, {"timer thread", {timer_tid, floor.ticker_tid}}};
    for (const auto& [name, tids] : rows) {
        const auto [own, own_wakes] = thread_use(*a, *b, tids.first);
        const auto [base, base_wakes] = thread_use(*floor_a, *floor_b, tids.second);
        printf("  %-13s %8.3f s %8.2f   %-22s %8.3f s %8.2f   %.2f\n", name, own, own_wakes,
               tids.second == floor.query_tid ? "a query a second" : "a wake-up a second", base,
               base_wakes, base > 0 ? own / base : 0.0);
        own_total += own;
        floor_total += base;
    }
    printf("  %-13s %8.3f s %8s   %-22s %8.3f s %8s   %.2f (goal at most 1.3)\n", "both",
           own_total, "", "the floor", floor_total, "", floor_total > 0 ? own_total / floor_total : 0.0);
    const auto [main_own, main_wakes] = thread_use(*a, *b, kpid);
    const auto [direct, direct_wakes] = thread_use(*floor_a, *floor_b, floor.direct_tid);
    printf("for comparison, a query a second started and awaited as kelpmoor does it: %.3f s per\n"
           "hour, %.2f wake-ups a second; kelpmoor's main thread is %.2f times that\n",
           direct, direct_wakes, direct > 0 ? main_own / direct : 0.0);
    (void)main_wakes;
    return 0;
}

// --- floor ----------------------------------------------------------------------------

int floor_costs(double seconds) {
    printf("== the required work's own cost on this machine, %.0f s\n", seconds);
    FLOOR_THREADS floor(1.0);
    FLOOR_THREADS ten_a_second(0.1, false);
    sleep_for(seconds);
    floor.stop();
    ten_a_second.stop();
    const double queries = std::max(1, floor.queries.load());
    const double ticks = std::max(1, floor.ticks.load());
    const double fast_ticks = std::max(1, ten_a_second.ticks.load());
    printf("one program started and reaped a second: %6.3f s per hour, %5.1f us a round\n",
           floor.query_cpu * 3600 / queries, floor.query_cpu / queries * 1e6);
    printf("a thread waking once a second:           %6.3f s per hour, %5.1f us a wake-up\n",
           floor.ticker_cpu * 3600 / ticks, floor.ticker_cpu / ticks * 1e6);
    printf("the floor, both together:                %6.3f s per hour\n",
           floor.query_cpu * 3600 / queries + floor.ticker_cpu * 3600 / ticks);
    const double directs = std::max(1, floor.directs.load());
    printf("for comparison, a query a second started and awaited as kelpmoor does it: %.3f s\n"
           "per hour, %.1f us a round\n",
           floor.direct_cpu * 3600 / directs, floor.direct_cpu / directs * 1e6);
    printf("for comparison, waking ten times a second: %4.3f s per hour, %5.1f us a wake-up\n",
           ten_a_second.ticker_cpu * 3600 / (fast_ticks / 10),
           ten_a_second.ticker_cpu / fast_ticks * 1e6);
    return 0;
}

// --- reaction -------------------------------------------------------------------------

void print_delays(const char* request, const std::vector<double>& delays, int missed) {
    if (delays.empty()) {
        printf("%-8s no trial measured (%d missed)\n", request, missed);
        return;
    }
    printf("%-8s %3zu trials: p50 %.3f s, p99 %.3f s, max %.3f s", request, delays.size(),
           percentile(delays, 0.5), percentile(delays, 0.99),
           *std::max_element(delays.begin(), delays.end()));
    if (missed) printf(" (%d not measured)", missed);
    printf("\n");
}

// The first command of `kind` at or after `from` and before `until`: its delay, or -1.
double delay_to(const SESSION& s, const std::string& kind, double from, double until) {
    for (const COMMAND& c : s.commands) {
        if (c.time >= from && c.time < until && c.kind() == kind) return c.time - from;
    }
    return -1;
}

// Played requests of the script, in order: (action, time since 1970).
std::vector<std::pair<std::string, double>> played(const SESSION& s) {
    std::vector<std::pair<std::string, double>> out;
    for (const JSON& line : s.report["script"].items) {
        if (!line["played"].is_null()) out.emplace_back(line["action"].s, s.at(line["played"]));
    }
    return out;
}

// Whether kelpmoor's loop had reported to the client in run `run` before `t`: the request
// then met a running loop, not the machine start.
bool loop_running(const SESSION& s, int run, double t) {
    for (const JSON& m : s.report["messages"].items) {
        if (m["run"].n == run && m["channel"].s == "app_status" && s.at(m["time"]) < t) return true;
    }
    return false;
}

std::mt19937 rng(18);

// Suspend and resume by turns in one session, about two seconds apart.
void suspend_resume(int trials, std::vector<double>& suspend, std::vector<double>& resume,
                    int& missed_suspend, int& missed_resume) {
    std::uniform_real_distribution<double> offset(0, 1);
    std::string script;
    double when = 10;
    for (int i = 0; i < 2 * trials; i++) {
        char line[64];
        snprintf(line, sizeof line, "r1+%.3f %s\n", when, i % 2 ? "resume" : "suspend");
        script += line;
        when += 2 + offset(rng);
    }
    script += "r1+" + std::to_string(when + 1) + " abort\n";
    SESSION s("", "idle\n", script);
    s.start();
    if (!s.finish()) return;
    auto requests = played(s);
    for (size_t i = 0; i < requests.size(); i++) {
        const auto& [action, t] = requests[i];
        if (action != "suspend" && action != "resume") continue;
        double until = i + 1 < requests.size() ? requests[i + 1].second : 1e300;
        double d = delay_to(s, action == "suspend" ? "controlvm pause" : "controlvm resume", t, until);
        bool ok = d >= 0 && loop_running(s, 1, t);
        if (action == "suspend") {
            ok ? suspend.push_back(d) : (void)missed_suspend++;
        } else {
            ok ? resume.push_back(d) : (void)missed_resume++;
        }
    }
}

// A quit in every run, the client restarting the task at once; the last run is aborted.
void quits(int trials, std::vector<double>& delays, int& missed) {
    std::uniform_real_distribution<double> offset(0, 1);
    std::string script;
    for (int run = 1; run <= trials; run++) {
        char line[64];
        snprintf(line, sizeof line, "r%d+%.3f quit\n", run, 6 + offset(rng));
        script += line;
    }
    script += "r" + std::to_string(trials + 1) + "+3 abort\n";
    SESSION s("", "idle\n", script, "", {"--max-restarts", std::to_string(trials + 1)});
    s.start();
    if (!s.finish()) return;
    for (const JSON& line : s.report["script"].items) {
        if (line["action"].s != "quit" || line["played"].is_null()) continue;
        double t = s.at(line["played"]);
        double d = delay_to(s, "controlvm poweroff", t, t + 60);
        if (d >= 0 && loop_running(s, static_cast<int>(line["run"].n), t)) {
            delays.push_back(d);
        } else {
            missed++;
        }
    }
}

// Each abort ends its task, so every trial is a session of its own; a few run at once.
void aborts(int trials, std::vector<double>& delays, int& missed) {
    constexpr int AT_ONCE = 4;
    std::uniform_real_distribution<double> offset(0, 1);
    for (int done = 0; done < trials;) {
        std::vector<std::unique_ptr<SESSION>> batch;
        for (int i = 0; i < AT_ONCE && done + i < trials; i++) {
            char line[64];
            snprintf(line, sizeof line, "r1+%.3f abort\n", 6 + offset(rng));
            batch.push_back(std::make_unique<SESSION>("", "idle\n", line));
            batch.back()->start();
        }
        for (auto& s : batch) {
            done++;
            if (!s->finish()) {
                missed++;
                continue;
            }
            auto requests = played(*s);
            double d = requests.empty() ? -1
                                        : delay_to(*s, "controlvm poweroff", requests[0].second,
                                                   requests[0].second + 60);
            if (d >= 0 && loop_running(*s, 1, requests[0].second)) {
                delays.push_back(d);
            } else {
                missed++;
            }
        }
    }
}

// `only`: "suspend" (suspend and resume), "quit", "abort", or "" for all.
int reaction(int trials, const std::string& only) {
    printf("== reaction time: request on the control channel to the VBoxManage command\n");
    if (only.empty() || only == "suspend") {
        std::vector<double> suspend, resume;
        int missed_suspend = 0, missed_resume = 0;
        suspend_resume(trials, suspend, resume, missed_suspend, missed_resume);
        print_delays("suspend", suspend, missed_suspend);
        print_delays("resume", resume, missed_resume);
    }
    if (only.empty() || only == "quit") {
        std::vector<double> quit;
        int missed = 0;
        quits(trials, quit, missed);
        print_delays("quit", quit, missed);
    }
    if (only.empty() || only == "abort") {
        std::vector<double> abort;
        int missed = 0;
        aborts(trials, abort, missed);
        print_delays("abort", abort, missed);
    }
    return 0;
}

// --- detection ------------------------------------------------------------------------

// Runs VBoxManage (vboxsim) with `args` against the VirtualBox home `home` and waits for it.
void run_vboxmanage(const std::string& home, std::vector<std::string> args) {
    std::string program = VBOXSIM_PATH + "/VBoxManage";
    std::string home_env = "VBOX_USER_HOME=" + home;
    args.insert(args.begin(), {"VBoxManage", "-q"});
    std::vector<char*> argv, envp = {home_env.data(), nullptr};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// One task per trial, four at a time. Each runs quietly until, at a random moment a few
// seconds into its loop, the machine changes without kelpmoor: another VBoxManage powers it
// off ("poweroff"), or the guest stops in a Guru Meditation ("guru"). The delay runs from
// the change to kelpmoor's first state query after it.
void detections(const std::string& kind, int trials, std::vector<double>& delays, int& missed) {
    constexpr int AT_ONCE = 4;
    std::uniform_real_distribution<double> offset(0, 1);
    for (int done = 0; done < trials;) {
        struct TRIAL {
            std::unique_ptr<SESSION> session;
            double act_at = 0;   // poweroff: when to act, once the loop runs
            double changed = 0;  // when the machine changed
            std::string machine;
        };
        std::vector<TRIAL> batch;
        for (int i = 0; i < AT_ONCE && done + i < trials; i++) {
            char guest[96];
            snprintf(guest, sizeof guest, "sleep %.3f\ntouch event\ncrash gurumeditation\n",
                     10 + offset(rng));
            TRIAL t;
            t.session = std::make_unique<SESSION>("", kind == "guru" ? guest : "idle\n",
                                                  "r1+60 abort\n");
            t.session->start();
            batch.push_back(std::move(t));
        }
        // A power-off comes 4 to 5 s after the loop's first pass (its throttle command).
        for (bool waiting = kind == "poweroff"; waiting;) {
            waiting = false;
            for (TRIAL& t : batch) {
                if (t.changed > 0 || !t.session->running()) continue;
                waiting = true;
                if (t.act_at == 0) {
                    for (const COMMAND& c : read_commands(t.session->home, t.session->launched)) {
                        if (c.kind() == "controlvm cpuexecutioncap" && c.args.size() > 1) {
                            t.machine = c.args[1];
                            t.act_at = now() + 4 + offset(rng);
                        }
                    }
                } else if (now() >= t.act_at) {
                    t.changed = now();
                    run_vboxmanage(t.session->home, {"controlvm", t.machine, "poweroff"});
                }
            }
            sleep_for(0.05);
        }
        for (TRIAL& t : batch) {
            done++;
            if (!t.session->finish()) {
                missed++;
                continue;
            }
            if (kind == "guru") {
                struct stat st{};
                if (stat((t.session->slot + "/shared/event").c_str(), &st) == 0) {
                    t.changed = static_cast<double>(st.st_mtim.tv_sec) +
                                static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
                }
            }
            double d = t.changed > 0 ? delay_to(*t.session, "showvminfo", t.changed, 1e300) : -1;
            if (d >= 0) {
                delays.push_back(d);
            } else {
                missed++;
            }
        }
    }
}

int detection(int trials, const std::string& only) {
    printf("== detection: a change kelpmoor did not make to its next state query\n");
    for (const char* kind : {"poweroff", "guru"}) {
        if (!only.empty() && only != kind) continue;
        std::vector<double> delays;
        int missed = 0;
        detections(kind, trials, delays, missed);
        print_delays(kind, delays, missed);
    }
    return 0;
}

// --- startup --------------------------------------------------------------------------

// startvm is held for a moment (a fault rule) so that kelpmoor can be sampled while it
// waits for it: its CPU then is all it spent from exec to startvm.
constexpr const char* HOLD_STARTVM = "startvm delay=1\n";

struct START_FIGURES {
    int calls = 0;
    double wall = 0, own = 0, children = 0;
    std::map<std::string, int> kinds;  // the calls by subcommand
};

int startup(int runs) {
    printf("== start-up: exec to startvm (no sleep lies on that path; CPU times in steps of "
           "0.01 s)\n");
    std::vector<START_FIGURES> fresh, restart;
    for (int r = 0; r < runs; r++) {
        // The guest asks for a temporary exit once the loop has read its CPU time: the first
        // run snapshots the machine and powers it off, the second restores and starts it.
        SESSION s("", "burn 1\nsleep 14\nwrite later 5\\n0\\n\nidle\n", "r2+8 abort\n",
                  HOLD_STARTVM, {"--max-restarts", "1"});
        s.start();
        std::vector<std::pair<double, PROCESS_SAMPLE>> at_startvm;  // (startvm time, sample)
        int kpid = 0;
        size_t seen = 0;
        while (s.running()) {
            int k = find_kelpmoor(s.pid);
            if (k) kpid = k;
            std::vector<COMMAND> cs = read_commands(s.home, s.launched);
            for (; seen < cs.size(); seen++) {
                if (cs[seen].sub() == "startvm" && kpid) {
                    at_startvm.emplace_back(cs[seen].time, sample_process(kpid));
                }
            }
            sleep_for(0.02);
        }
        if (!s.finish()) return 1;
        const JSON& rs = s.report["runs"];
        for (size_t i = 0; i < rs.size() && i < at_startvm.size() && i < 2; i++) {
            START_FIGURES f;
            double exec = s.at(rs[i]["start"]);
            for (const COMMAND& c : s.commands) {
                if (c.time >= exec && c.time < at_startvm[i].first) {
                    f.calls++;
                    f.kinds[c.kind()]++;
                }
            }
            f.wall = at_startvm[i].first - exec;
            f.own = at_startvm[i].second.own;
            f.children = at_startvm[i].second.children;
            (i == 0 ? fresh : restart).push_back(f);
        }
        if (rs.size() < 2 || restart.size() < static_cast<size_t>(r + 1)) {
            fprintf(stderr, "no restart measured in session %d (outcome %s)\n", r,
                    s.outcome().c_str());
        }
    }
    auto print = [](const char* what, const std::vector<START_FIGURES>& v) {
        for (const START_FIGURES& f : v) {
            printf("%-8s %2d VBoxManage calls before startvm, %.3f s exec to startvm, "
                   "kelpmoor's own CPU %.2f s, its VBoxManage children %.2f s\n        ",
                   what, f.calls, f.wall, f.own, f.children);
            for (const auto& [kind, n] : f.kinds) printf(" %s x%d", kind.c_str(), n);
            printf("\n");
        }
    };
    print("fresh", fresh);
    print("restart", restart);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (access(KELPMOOR.c_str(), X_OK) != 0 || access(CLIENTSIM.c_str(), X_OK) != 0) {
        fprintf(stderr, "needs %s and %s: build them first\n", KELPMOOR.c_str(), CLIENTSIM.c_str());
        return 1;
    }
    bool quick = false;
    std::vector<std::pair<std::string, double>> runs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "overhead" || a.rfind("reaction", 0) == 0 ||
                   a.rfind("detection", 0) == 0 || a == "startup" || a == "floor") {
            double n = i + 1 < argc && isdigit(static_cast<unsigned char>(argv[i + 1][0]))
                           ? atof(argv[++i])
                           : 0;
            runs.emplace_back(a, n);
        } else {
            fprintf(stderr,
                    "usage: %s [--quick] [overhead [SECONDS]] "
                    "[reaction[:suspend|:quit|:abort] [TRIALS]] [detection[:poweroff|:guru] [TRIALS]] "
                    "[startup [RUNS]] [floor [SECONDS]]\n",
                    argv[0]);
            return 2;
        }
    }
    if (runs.empty()) {
        runs = {{"overhead", 0}, {"reaction", 0}, {"detection", 0}, {"startup", 0}, {"floor", 0}};
    }
    int failed = 0;
    for (const auto& [name, n] : runs) {
        if (name == "overhead") failed |= overhead(n > 0 ? n : quick ? 30 : 300);
        if (name.rfind("reaction", 0) == 0) {
            std::string only = name.size() > 9 ? name.substr(9) : "";
            failed |= reaction(static_cast<int>(n > 0 ? n : quick ? 10 : 100), only);
        }
        if (name.rfind("detection", 0) == 0) {
            std::string only = name.size() > 10 ? name.substr(10) : "";
            failed |= detection(static_cast<int>(n > 0 ? n : quick ? 8 : 40), only);
        }
        if (name == "startup") failed |= startup(static_cast<int>(n > 0 ? n : quick ? 1 : 3));
        if (name == "floor") failed |= floor_costs(n > 0 ? n : quick ? 20 : 120);
        fflush(stdout);
    }
    return failed;
}
