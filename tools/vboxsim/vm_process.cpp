#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>

#include "util.h"
#include "texts.h"
#include "vm.h"

namespace vboxsim {

namespace {

constexpr double kBootSeconds = 0.1;      // "starting" before "running"
constexpr double kRestoreSeconds = 0.3;   // "restoring" before "running"
constexpr int kFloppyImageSize = 28672;
constexpr int kFloppyAreaSize = 14335;
// The message occupies bytes 0 to 14334 of the image, and the flag is the last byte but one. A
// value of 1 there means that a message is waiting.
constexpr int kFloppyHostFlag = 28670;

// Process-wide state of the VM process, gathered in one place.
struct VmState {
    std::string uuid, name, shared_dir, floppy_path;
    int log_fd = -1;
    int alive_fd = -1;                      // the locked run file that marks the process live
    double start_mono = 0;
    std::vector<Step> steps;
    GuestPosition pos;
    double clock_base = 0, mono_base = 0;   // guest clock = clock_base + (mono - mono_base)
    double step_start = 0;                  // guest time at which the current step began
    double heartbeat_last = 0;              // guest time of the last heartbeat touch
};
VmState g_vm;
std::string g_self_path;

// The handlers do nothing but store these flags, because file writes and string work are not
// allowed inside a signal handler. The added 1 keeps a queued value of 0 apart from no request.
volatile sig_atomic_t g_request = 0;     // queued request value + 1; 0 when none
volatile sig_atomic_t g_continued = 0;

void on_request(int, siginfo_t* info, void*) { g_request = info->si_value.sival_int + 1; }
void on_continue(int) { g_continued = 1; }

// Steps and heartbeats are timed on this clock, not on mono_now. Moving the two bases is therefore
// enough to leave paused or saved time out of the guest's view.
double guest_now() { return g_vm.clock_base + (mono_now() - g_vm.mono_base); }

void log_line(const std::string& text) {
    // The line goes out in a single write on a descriptor opened with O_APPEND, so it lands behind
    // whatever vm_log has appended from another process. Stamps count real time since start_mono,
    // pauses included.
    std::string line = log_stamp(mono_now() - g_vm.start_mono) + " " + text + "\n";
    if (g_vm.log_fd >= 0 && write(g_vm.log_fd, line.data(), line.size()) < 0) {
        // A log that cannot be written leaves the guest running; nothing else to do.
    }
}

void guest_log(const std::string& text) { log_line("VMMDev: Guest Log: " + text); }

// Step and heartbeat times are stored as ages relative to the clock, which lets vm_main rebuild
// them in a new process. A negative request keeps the last answered id, so that a routine save
// does not look like an answer to request_position.
void write_position(long long request) {
    double now = guest_now();
    g_vm.pos.clock = now;
    g_vm.pos.step_elapsed = now - g_vm.step_start;
    g_vm.pos.heartbeat_since = now - g_vm.heartbeat_last;
    if (request >= 0) g_vm.pos.request = request;
    write_file_atomic(run_dir() + "/" + g_vm.uuid + ".position", format_position(g_vm.pos));
}

// The longest single sleep of a VM process, so that it notices within that time when it has
// nothing left to run for.
constexpr double kLongestSleep = 5;

// A VM process whose run file was removed (its machine unregistered, or its whole VirtualBox
// home deleted, as tests do with their scratch homes) ends instead of running on unseen.
// Looked at once a second at most: a CPU-capped guest sleeps a hundred times a second.
void end_if_orphaned() {
    // Starting at zero makes the first call look at once.
    static double next_look = 0;
    if (g_vm.alive_fd < 0 || mono_now() < next_look) return;
    next_look = mono_now() + 1;
    struct stat st{};
    // The open descriptor keeps the file itself alive after its name is removed, so a link count
    // of zero is the sign that the run file was deleted.
    if (fstat(g_vm.alive_fd, &st) == 0 && st.st_nlink == 0) _exit(0);
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    // The cap comes before the conversion, so even an infinite wait becomes a valid timespec. For
    // 2.25 seconds the parts are 2 and 250000000. Since the sleep may end early, callers need a
    // loop around it.
    s = std::min(s, kLongestSleep);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);   // a signal or the cap ends it early; callers re-check
    end_if_orphaned();
}

// Answers a pending position request; after a pause request the guest waits, its clock
// standing still, until the process is continued.
void service_requests() {
    int request = g_request;
    if (request == 0) return;
    g_request = 0;
    // A queued 17 arrives here as 18 and becomes 17 again: the low bit asks for a pause, and the
    // remaining bits give request id 8.
    int value = request - 1;
    bool pausing = value & 1;
    // Cleared before the answer is written, because the asking command may stop and continue this
    // process as soon as it sees the answer. Clearing it later could lose that continue and leave
    // the guest waiting.
    g_continued = 0;
    double frozen = guest_now();
    write_position(value >> 1);
    if (!pausing) return;
    while (!g_continued) {
        sleep_seconds(1.0);
        if (g_request) {   // asked again while paused: the clock still stands at frozen
            int again = g_request - 1;
            g_request = 0;
            write_position(again >> 1);
        }
    }
    g_continued = 0;
    // Sets the clock going again from where the pause began: paused at 12.0 for a minute, the
    // guest reads 12.0 now, and its wait targets move back by that minute in real time.
    g_vm.clock_base = frozen;
    g_vm.mono_base = mono_now();
}

// Handed to RegistryLock so that position requests are answered during the wait for the lock. A
// command that held the lock while waiting in request_position would otherwise get no answer.
void service_from_lock_wait() { service_requests(); }

int open_shared(const std::string& file, int flags) {
    if (g_vm.shared_dir.empty()) {
        guest_log("vboxsim: no shared folder \"shared\"; cannot open " + file);
        return -1;
    }
    int dir = open(g_vm.shared_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    // The file is opened relative to the directory descriptor and created when missing. O_NOFOLLOW
    // makes the open fail when the name itself is a symbolic link. Callers add O_APPEND, O_TRUNC
    // or neither.
    int fd = openat(dir, file.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dir);
    if (fd < 0) guest_log("vboxsim: cannot open shared/" + file + ": " + strerror(errno));
    return fd;
}

void shared_write(const std::string& file, const std::string& text, bool append) {
    int fd = open_shared(file, append ? O_APPEND : O_TRUNC);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) guest_log("vboxsim: write to shared/" + file + " failed");
    close(fd);
}

// Without O_TRUNC the contents stay as they are; a missing file is created empty. A null time
// pointer sets both file times to now.
void shared_touch(const std::string& file) {
    int fd = open_shared(file, 0);
    if (fd < 0) return;
    futimens(fd, nullptr);
    close(fd);
}

// The next interval counts from this touch, not from the time it was due, so a late check touches
// once and missed beats are not made up.
void heartbeat_check(double now) {
    if (g_vm.pos.heartbeat_file.empty()) return;
    if (now - g_vm.heartbeat_last >= g_vm.pos.heartbeat_interval) {
        shared_touch(g_vm.pos.heartbeat_file);
        g_vm.heartbeat_last = now;
    }
}

// Waits until the guest clock reaches target, touching the heartbeat on the way.
void wait_until(double target) {
    while (true) {
        // Requests come first because a pause moves the clock bases; reading the time before it
        // would count the pause as guest time.
        service_requests();
        double now = guest_now();
        heartbeat_check(now);
        if (now >= target) return;
        double d = target - now;
        if (!g_vm.pos.heartbeat_file.empty())
            d = std::min(d, g_vm.heartbeat_last + g_vm.pos.heartbeat_interval - now);
        // The sleep ends at the target or the next heartbeat, whichever is nearer: at 10 with
        // target 30, last beat 8 and interval 5, it is 3 seconds. The lower bound of a millisecond
        // keeps the loop from spinning, and an early wake-up only leads to another round.
        sleep_seconds(std::min(std::max(d, 0.001), 3600.0));
    }
}

// The CPU execution cap in percent, as controlvm last set it.
int cpu_cap() {
    std::string text;
    // A missing file, text that is no number, and values outside 1 to 100 all mean no cap.
    if (!read_file(run_dir() + "/" + g_vm.uuid + ".cap", text, 16)) return 100;
    int cap = atoi(text.c_str());
    return cap >= 1 && cap <= 100 ? cap : 100;
}

// Keeps the CPU busy until the guest clock reaches target; under a cap, each 10 ms slice
// works for its share and sleeps the rest, as an execution cap does.
void burn_until(double target) {
    // volatile keeps the compiler from removing the busy loop, whose result nobody reads.
    volatile unsigned long sink = 0;
    int cap = cpu_cap();
    double next_cap_check = mono_now() + 0.1;
    while (true) {
        service_requests();
        double now = guest_now();
        heartbeat_check(now);
        if (now >= target) return;
        double slice_start = mono_now();
        // The cap file is read again about every tenth of a second, so a change takes effect in
        // the middle of a burn step without a file read in every slice.
        if (slice_start >= next_cap_check) {
            cap = cpu_cap();
            next_cap_check = slice_start + 0.1;
        }
        // At a cap of 40 a slice works for 4 ms and sleeps for the other 6. At 100 the next slice
        // follows without a sleep.
        double work_end = slice_start + 0.01 * cap / 100.0;
        while (mono_now() < work_end)
            for (int i = 0; i < 1000; i++) sink = sink + static_cast<unsigned long>(i);
        if (cap < 100) sleep_seconds(slice_start + 0.01 - mono_now());
    }
}

// Changes the machine's registry record if this process still owns its session. False when
// the machine is gone or another process owns it (the VM process then ends).
bool update_machine(const std::function<void(Machine&)>& change) {
    // The lock is held from before the load until after the save, so no other holder's change
    // falls in between. The callback gets the record as just loaded and should test its state
    // there rather than rely on an earlier look.
    RegistryLock lock(service_from_lock_wait);
    Registry reg;
    if (!lock.held() || !load_registry(reg)) return false;
    Machine* m = reg.find_machine(g_vm.uuid);
    if (!m || m->session_pid != static_cast<long>(getpid())) return false;
    change(*m);
    return save_registry(reg);
}

// Whether a fault rule holds back the state lines of what the VM process does for the
// guest's step `step` ("guest:STEP").
bool state_lines_held(const std::string& step) {
    return match_faults("guest", step, g_vm.name).no_state_line;
}

// A state line, as VirtualBox writes one for every change of the machine, unless held back.
void state_line(bool held, const std::string& text) {
    if (!held) log_line(text);
}

// Ends the VM process with the machine in `state` ("poweroff" or "aborted"). A power-off
// is logged as VirtualBox logs it, the last line once the new state is visible; a process
// that dies writes nothing more.
[[noreturn]] void end_vm(const std::string& state, int status, bool held) {
    const bool poweroff = state == "poweroff";
    if (poweroff) {
        state_line(held, "Console: Machine state changed to 'Stopping'");
        state_line(held, "Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    }
    update_machine([&](Machine& m) {
        set_state(m, state);
        m.session_pid = 0;
        m.saved_position.clear();
        m.saved_file.clear();
    });
    if (poweroff) {
        state_line(held, "Changing the VM state from 'POWERING_OFF' to 'OFF'");
        state_line(held, "Console: Machine state changed to 'PoweredOff'");
    }
    unlink((run_dir() + "/" + g_vm.uuid + ".position").c_str());
    _exit(status);
}

// A pause VirtualBox makes itself (the host goes to sleep): the machine is paused, its guest
// clock standing still, for `seconds`, then resumed with the host; resumed from outside
// (controlvm resume) it runs on at once.
void host_pause(double seconds) {
    const bool held = state_lines_held("hostpause");
    state_line(held, "Changing the VM state from 'RUNNING' to 'SUSPENDING'");
    bool paused = false;
    update_machine([&](Machine& m) {
        if (m.state != "running") return;
        set_state(m, "paused");
        paused = true;
    });
    if (!paused) return;
    state_line(held, "Changing the VM state from 'SUSPENDING' to 'SUSPENDED'");
    state_line(held, "Console: Machine state changed to 'Paused'");
    const double frozen = guest_now();
    g_continued = 0;
    for (double until = mono_now() + seconds; mono_now() < until && !g_continued;) {
        if (g_request) {   // a position asked for while paused: the clock stands at frozen
            int again = g_request - 1;
            g_request = 0;
            write_position(again >> 1);
        }
        sleep_seconds(std::min(0.05, until - mono_now()));
    }
    bool resumed_here = false;
    update_machine([&](Machine& m) {
        if (m.state != "paused") return;
        set_state(m, "running");
        resumed_here = true;
    });
    if (resumed_here) {
        state_line(held, "Resuming VM execution, reason 'host resume'");
        state_line(held, "Changing the VM state from 'SUSPENDED' to 'RESUMING'");
        state_line(held, "Changing the VM state from 'RESUMING' to 'RUNNING'");
        state_line(held, "Console: Machine state changed to 'Running'");
    }
    g_continued = 0;
    g_vm.clock_base = frozen;
    g_vm.mono_base = mono_now();
}

void read_floppy_message(const Step& s) {
    double deadline = guest_now() + s.seconds;
    while (true) {
        // The image is opened afresh on each try, so one that appears or is replaced during the
        // wait is noticed. A shorter image counts as holding no message.
        int fd = g_vm.floppy_path.empty() ? -1 : open(g_vm.floppy_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            std::string image(kFloppyImageSize, '\0');
            ssize_t n = pread(fd, image.data(), image.size(), 0);
            if (n == kFloppyImageSize && image[kFloppyHostFlag] == 1) {
                std::string message = image.substr(0, kFloppyAreaSize);
                // Cuts the text at its first zero byte; strnlen keeps within the area when there
                // is none.
                message.resize(strnlen(message.c_str(), message.size()));
                char zero = 0;
                // The message has been copied by now, so the area may be reused once the flag
                // reads zero. If clearing fails, that is logged and the message is still
                // delivered.
                if (pwrite(fd, &zero, 1, kFloppyHostFlag) != 1) guest_log("vboxsim: cannot clear the floppy flag");
                close(fd);
                shared_write(s.file, message, false);
                return;
            }
            close(fd);
        }
        if (guest_now() >= deadline) {
            guest_log("vboxsim: no floppy message within " + std::to_string(static_cast<int>(s.seconds)) + " seconds");
            return;
        }
        wait_until(std::min(deadline, guest_now() + 0.2));
    }
}

// Moves on and records the new position at once. Until then the recorded pc names the unfinished
// step, so a guest restored from it takes that step up again.
void next_step() {
    g_vm.pos.pc++;
    g_vm.step_start = guest_now();
    write_position(-1);
}

[[noreturn]] void run_guest() {
    auto& steps = g_vm.steps;
    while (g_vm.pos.pc < steps.size()) {
        service_requests();
        const Step& s = steps[g_vm.pos.pc];
        if (s.op == "log") guest_log(s.text);
        else if (s.op == "vmlog") log_line(s.text);
        else if (s.op == "oom") guest_log("EXIT_OUT_OF_MEMORY");
        else if (s.op == "sleep") wait_until(g_vm.step_start + s.seconds);
        else if (s.op == "burn") burn_until(g_vm.step_start + s.seconds);
        else if (s.op == "hostpause") host_pause(s.seconds);
        else if (s.op == "write" || s.op == "append") shared_write(s.file, s.text, s.op == "append");
        else if (s.op == "touch") shared_touch(s.file);
        else if (s.op == "heartbeat") {
            g_vm.pos.heartbeat_file = s.seconds > 0 ? s.file : "";
            g_vm.pos.heartbeat_interval = s.seconds;
            g_vm.heartbeat_last = -1e9;
            heartbeat_check(guest_now());
        } else if (s.op == "progress") {
            while (true) {
                double done = guest_now() - g_vm.step_start;
                double fraction = s.seconds > 0 ? std::min(1.0, done / s.seconds) : 1.0;
                char buf[32];
                snprintf(buf, sizeof buf, "%.4f\n", fraction);
                shared_write(s.file, buf, false);
                if (fraction >= 1.0) break;
                wait_until(std::min(g_vm.step_start + s.seconds, guest_now() + s.every));
            }
        } else if (s.op == "send") g_vm.pos.tx_bytes += s.count;
        else if (s.op == "receive") g_vm.pos.rx_bytes += s.count;
        else if (s.op == "floppy") read_floppy_message(s);
        else if (s.op == "poweroff") {
            guest_log("vboxsim: guest powers off");
            end_vm("poweroff", 0, state_lines_held("poweroff"));
        } else if (s.op == "crash") {
            const bool held = state_lines_held("crash");
            if (s.text == "aborted") {
                log_line("VM process terminated abnormally");
                end_vm("aborted", 1, held);
            }
            // The VM stops in its Guru Meditation state, then dumps what it knows; the front
            // end's line comes once the new state is visible. The process lives on.
            state_line(held, "Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
            update_machine([](Machine& m) { set_state(m, "gurumeditation"); });
            if (!held) {
                log_line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
                log_line("!!");
                log_line("!! VCPU0: Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)");
                log_line("!!");
            }
            state_line(held, "Console: Machine state changed to 'GuruMeditation'");
            g_vm.pos.heartbeat_file.clear();   // a dead guest touches nothing
            g_vm.pos.pc = steps.size();
            break;
        } else if (s.op == "loop") {
            g_vm.pos.loops.emplace_back(g_vm.pos.pc, s.count);
        } else if (s.op == "end") {
            auto& [loop_pc, left] = g_vm.pos.loops.back();
            if (left < 0 || --left > 0) {
                g_vm.pos.pc = loop_pc;   // next_step moves on to the first step of the body
            } else {
                g_vm.pos.loops.pop_back();
            }
        } else if (s.op == "idle") {
            wait_until(std::numeric_limits<double>::infinity());
        }
        next_step();
    }
    wait_until(std::numeric_limits<double>::infinity());
    _exit(0);
}

void rotate(const std::string& path) {
    for (int i = 2; i >= 1; i--)
        rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
    rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

// Has to run before launch_vm, whose child changes to "/" before executing this path; the path
// must therefore be absolute. readlink adds no terminating zero, so one byte of the buffer is kept
// for it.
void set_self_path(const std::string& argv0) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        g_self_path = buf;
    } else {
        g_self_path = absolute_path(argv0);
    }
}

int vm_main(const std::string& uuid) {
    std::string launch_text;
    if (!read_file(run_dir() + "/" + uuid + ".launch", launch_text)) return 1;
    auto launch = parse_kv(launch_text);
    const char* fd_env = getenv("VBOXSIM_HANDSHAKE_FD");
    int handshake = fd_env ? atoi(fd_env) : -1;

    int alive = open((run_dir() + "/" + uuid + ".alive").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (alive < 0 || fcntl(alive, F_SETLK, &fl) != 0) return 1;
    g_vm.alive_fd = alive;

    g_vm.uuid = uuid;
    g_vm.name = launch["name"];
    g_vm.shared_dir = launch["shared"];
    g_vm.floppy_path = launch["floppy"];
    g_vm.start_mono = mono_now();
    std::string log_dir = launch["log_dir"];
    make_dirs(log_dir);
    rotate(log_dir + "/VBox.log");
    rotate(log_dir + "/VBoxStartup.log");
    g_vm.log_fd = open((log_dir + "/VBox.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string startup = log_stamp(0) + " vboxsim VM process starting for \"" + g_vm.name + "\"\n" +
                          log_stamp(0) + " Process ID: " + std::to_string(getpid()) + "\n";
    append_file(log_dir + "/VBoxStartup.log", startup);

    set_simulated_version(launch["version"]);
    utsname u{};
    uname(&u);
    std::string version = version_text();
    version.pop_back();
    log_line("VirtualBox VM " + version + " (vboxsim) release log");
    log_line("Log opened " + iso_time_now());
    log_line("Build Type: release");
    log_line(std::string("OS Product: ") + u.sysname);
    log_line(std::string("OS Release: ") + u.release);
    log_line("Executable: " + g_self_path);
    log_line("Process ID: " + std::to_string(getpid()));
    log_line("Package type: LINUX_64BITS_GENERIC");
    log_line("VM name: " + g_vm.name);
    log_line("VM UUID: " + uuid);

    struct sigaction sa{};
    sa.sa_sigaction = on_request;
    sa.sa_flags = SA_SIGINFO;   // no SA_RESTART: waits end early and re-check
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    struct sigaction sc{};
    sc.sa_handler = on_continue;
    sigemptyset(&sc.sa_mask);
    sigaction(SIGCONT, &sc, nullptr);

    // A power-up refused for lack of what the machine needs fails before the machine ever
    // changes state, and startvm, which waits for the power-up, reports it.
    if (const std::string& marker = launch["marker"]; !marker.empty()) {
        log_line("Console: Machine state changed to 'Starting'");
        log_line("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
                 "aComponent={ConsoleWrap} aText={" + power_up_failure_text(marker) +
                 "}, preserve=false aResultDetail=0");
        log_line("Console: Machine state changed to 'PoweredOff'");
        log_line("Power up failed (vrc=" + power_up_failure_vrc(marker) + (version_at_least(7, 0) ? ", hrc=" : ", rc=") +
                 "NS_ERROR_FAILURE (0X80004005))");
        const std::string refused = "power-up-failed\n";
        if (write(handshake, refused.data(), refused.size()) < 0) return 1;
        close(handshake);
        return 1;
    }

    std::string pid_text = std::to_string(getpid()) + "\n";
    if (write(handshake, pid_text.data(), pid_text.size()) < 0) return 1;
    close(handshake);

    bool restoring = launch["kind"] == "restore";
    // A slow power-up: the machine stays starting (or restoring) meanwhile.
    double online_after = atof(launch["online_after"].c_str());
    for (double until = mono_now() + online_after; mono_now() < until;) sleep_seconds(until - mono_now());
    log_line(std::string("Changing the VM state from 'CREATED' to '") + (restoring ? "RESTORING" : "POWERING_ON") + "'");

    if (!launch["position"].empty()) g_vm.pos = parse_position(launch["position"]);
    g_vm.clock_base = g_vm.pos.clock;
    g_vm.mono_base = mono_now();
    g_vm.step_start = g_vm.pos.clock - g_vm.pos.step_elapsed;
    g_vm.heartbeat_last = g_vm.pos.clock - g_vm.pos.heartbeat_since;

    double restore_seconds = launch["restore_seconds"].empty() ? -1 : atof(launch["restore_seconds"].c_str());
    if (restore_seconds < 0) restore_seconds = kRestoreSeconds;
    for (double until = mono_now() + (restoring ? restore_seconds : kBootSeconds); mono_now() < until;)
        sleep_seconds(until - mono_now());
    if (!update_machine([&](Machine& m) {
            if (m.state != "starting" && m.state != "restoring") return;
            set_state(m, "running");
            // The saved state has been taken up by this process.
            if (!m.saved_file.empty()) unlink(m.saved_file.c_str());
            m.saved_position.clear();
            m.saved_file.clear();
        }))
        return 0;
    log_line("Changing the VM state from 'POWERING_ON' to 'RUNNING'");

    std::string script, problem;
    std::string medium = launch["script"];
    if (medium.empty()) {
        log_line("No bootable medium found; the guest idles");
    } else if (!read_file(medium, script, 1u << 20)) {
        log_line("vboxsim: cannot read the boot medium " + medium + "; the guest idles");
    } else if (!parse_guest_script(script, g_vm.steps, problem)) {
        guest_log("vboxsim: guest script " + medium + ": " + problem + "; the guest idles");
        g_vm.steps.clear();
    }
    if (g_vm.pos.pc > g_vm.steps.size()) g_vm.pos.pc = g_vm.steps.size();
    write_position(-1);
    run_guest();
}

long launch_vm(const Machine& m, const std::string& position, const FaultEffects& faults,
               std::string& problem, bool& power_up_failed) {
    power_up_failed = false;
    // These settings reach the new process through a file, and vm_main reads an absent key as an
    // empty string. format_kv escapes the values, so a position text with line breaks survives.
    std::map<std::string, std::string> launch;
    std::string version = version_text();
    version.pop_back();
    launch["version"] = version;
    launch["name"] = m.name;
    launch["log_dir"] = m.log_dir();
    launch["kind"] = position.empty() ? "boot" : "restore";
    launch["position"] = position;
    launch["marker"] = faults.marker;
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", faults.online_after);
    launch["online_after"] = buf;
    snprintf(buf, sizeof buf, "%.3f", faults.restore_seconds);
    launch["restore_seconds"] = buf;
    // The boot medium: the first hard disk or DVD image in controller and port order.
    for (const auto& c : m.controllers) {
        const Attachment* best = nullptr;
        for (const auto& a : m.attachments) {
            if (a.controller != c.name || a.medium_path.empty()) continue;
            if (a.type == "fdd") {
                if (launch["floppy"].empty()) launch["floppy"] = a.medium_path;
                continue;
            }
            // Lowest port wins, then lowest device: port 0 device 1 comes before port 1 device 0.
            // Controllers keep their listed order, and a later one counts only while no script has
            // been found.
            if (!best || a.port < best->port || (a.port == best->port && a.device < best->device)) best = &a;
        }
        if (best && launch["script"].empty()) launch["script"] = best->medium_path;
    }
    for (const auto& s : m.shared_folders)
        if (s.name == "shared") launch["shared"] = s.host_path;
    auto cap = m.settings.find("cpuexecutioncap");
    write_file_atomic(run_dir() + "/" + m.uuid + ".cap", cap == m.settings.end() ? "100" : cap->second);
    std::string launch_path = run_dir() + "/" + m.uuid + ".launch";
    if (!write_file_atomic(launch_path, format_kv(launch))) {
        problem = "cannot write " + launch_path;
        return 0;
    }

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        problem = std::string("pipe: ") + strerror(errno);
        return 0;
    }
    pid_t child = fork();
    if (child < 0) {
        problem = std::string("fork: ") + strerror(errno);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return 0;
    }
    if (child == 0) {
        // Detach twice so the VM process is nobody's child and holds none of the caller's
        // descriptors (a caller reading our output must see its end).
        setsid();
        // The middle process leaves at once, also when this fork fails. In that case the pipe's
        // last write end closes and the launcher reads end of file instead of a pid.
        if (fork() != 0) _exit(0);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        int keep = pipe_fds[1];
        long max_fd = sysconf(_SC_OPEN_MAX);
        if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
        for (int fd = 3; fd < max_fd; fd++)
            if (fd != keep) close(fd);
        // The VM keeps no directory of its caller busy; every path it uses is absolute.
        std::string home = absolute_path(home_dir());
        // Made absolute before the chdir below, since a relative home would otherwise point to a
        // different place in the new process.
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        if (chdir("/") != 0) _exit(126);
        std::string fd_text = std::to_string(keep);
        setenv("VBOXSIM_HANDSHAKE_FD", fd_text.c_str(), 1);
        std::string uuid = m.uuid, name = m.name;
        const char* argv[] = {"vboxsim", "--vm-process", uuid.c_str(), "--comment", name.c_str(),
                              nullptr};
        execv(g_self_path.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    // The launcher must drop its own write end, or a child that died without answering would never
    // show up as end of file and the loop below would run its full ten seconds.
    close(pipe_fds[1]);
    int status = 0;
    // Collects the short-lived middle process so that it does not remain as a zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string answer;
    double deadline = mono_now() + 10.0;
    while (answer.find('\n') == std::string::npos && mono_now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready <= 0) continue;
        char chunk[64];
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    if (answer.rfind("power-up-failed", 0) == 0) {
        power_up_failed = true;
        problem = "the power-up failed";
        return 0;
    }
    // Text such as "4242" and a line break gives 4242, while an empty answer gives 0 and is
    // reported as a failed start.
    long pid = atol(answer.c_str());
    if (pid <= 0) problem = "the VM process did not come up";
    return pid > 0 ? pid : 0;
}

bool read_position(const std::string& uuid, GuestPosition& out) {
    std::string text;
    if (!read_file(run_dir() + "/" + uuid + ".position", text)) return false;
    out = parse_position(text);
    return true;
}

bool request_position(const std::string& uuid, long pid, bool pausing, GuestPosition& out) {
    GuestPosition before;
    read_position(uuid, before);
    // One more than the last answered id, so an older position file cannot pass for the answer.
    // After 7, a pause request sends 8 * 2 + 1 = 17. Starting over at 1 keeps the doubled value
    // within an int.
    long long id = before.request + 1;
    if (id > (1 << 29)) id = 1;
    sigval v{};
    v.sival_int = static_cast<int>(id * 2 + (pausing ? 1 : 0));
    if (sigqueue(static_cast<pid_t>(pid), SIGUSR2, v) != 0) return false;
    double deadline = mono_now() + 5.0;
    while (mono_now() < deadline) {
        // out is overwritten by each position read on the way, so after a false result it may hold
        // an older one.
        if (read_position(uuid, out) && out.request == id) return true;
        if (vm_process_of(uuid) != pid) return false;
        usleep(500);
    }
    return false;
}

void kill_vm(const std::string& uuid, long pid) {
    if (pid <= 0) return;
    kill(static_cast<pid_t>(pid), SIGKILL);
    // The position file goes only after the wait, so the dying process cannot write it again. It
    // has to be removed here because SIGKILL gives the process no chance to clean up.
    double deadline = mono_now() + 5.0;
    while (vm_process_of(uuid) == pid && mono_now() < deadline) usleep(500);
    unlink((run_dir() + "/" + uuid + ".position").c_str());
}

void vm_log(const Machine& m, const std::string& text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    // Without a recorded start time the line is stamped zero.
    double since = m.vm_start_wall > 0 ? now - m.vm_start_wall : 0;
    append_file(m.log_dir() + "/VBox.log", log_stamp(since) + " " + text + "\n");
}

}  // namespace vboxsim
