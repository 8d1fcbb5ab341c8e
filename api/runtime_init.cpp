// Initialisation: the slot lock, the init data, shared memory or standalone, the timer
// thread and the interval signal; parallel mode; the log prefix and the read accessors.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app_init_data.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "nuvix_api.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"

using namespace nuvix_runtime;

namespace {

NUVIX_OPTIONS default_options() {
    NUVIX_OPTIONS o{};
    o.main_process = 1;
    o.watch_heartbeat = 1;
    o.obey_control_msgs = 1;
    o.report_status = 1;
    o.act_directly = 1;
    return o;
}

// Takes the slot lock, waiting for it up to LOCKFILE_RETRY_SECONDS; still busy then, it
// leaves through a temporary exit. Returns only
// with the lock held, or with the lock's error when the request file cannot be written.
// Seconds the slot lock was waited for before it was taken; negative when it was free. Said
// in the log once the log is the slot's: the lines of the wait went to the terminal, since the
// slot's log then still belonged to the holder.
double slot_lock_waited = -1;

int take_slot_lock() {
    char prefix[256];
    if (file_lock.locked) return 0;
    int retval = file_lock.lock(LOCKFILE);
    if (!retval) return 0;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            nuvix_msg_prefix(prefix, sizeof prefix), retval, LOCKFILE_RETRY_SECONDS);
    // The holder may be a guardian saving the task's machine after its kelpmoor died, done
    // in a second or two: the lock is taken as soon as it is free, within the same wait.
    const double began = dtime();
    const double deadline = began + LOCKFILE_RETRY_SECONDS;
    do {
        nuvix_sleep(std::min(LOCKFILE_RETRY_PERIOD, std::max(0.0, deadline - dtime())));
        retval = file_lock.lock(LOCKFILE);
        if (!retval) {
            slot_lock_waited = dtime() - began;
            return 0;
        }
    } while (dtime() < deadline);
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            nuvix_msg_prefix(prefix, sizeof prefix), retval);
    nuvix_temporary_exit(LOCKFILE_TEMPORARY_EXIT_DELAY,
                         "Waiting to acquire slot directory lock.  Another instance may be "
                         "running.",
                         false);
    // Only a slot whose request file cannot be created gets here. Without the lock the
    // task must not run beside the other instance, and an exit without the request file
    // would read as a finished task; the application learns it from the error.
    return retval;
}

// Attaches the client's block as the init data says; false (and nothing held) on failure.
bool attach_client_shm() {
    void* p = nullptr;
    int retval;
    size_t size = 0;
    // A file or segment shorter than the eight channels would let a channel access run off
    // its end.
    if (aid.shm_key == -1) {
        retval = attach_shmem_mmap(MMAPPED_FILE_NAME, &p, &size);
        if (!retval && size < sizeof(SHARED_CHANNELS)) {
            detach_shmem_mmap(p, size);
            retval = ERR_SHMGET;
        }
        if (!retval) watch_channel_faults(p, size);
    } else {
        retval = attach_shmem(aid.shm_key, &p, &size);
        if (!retval && size < sizeof(SHARED_CHANNELS)) {
            detach_shmem(p);
            retval = ERR_SHMGET;
        }
    }
    if (retval) return false;
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = static_cast<SHARED_CHANNELS*>(p);
    return true;
}

}  // namespace

namespace nuvix_runtime {

int checkpoint_countdown_start() {
    int period;
    {
        std::lock_guard<std::mutex> lock(aid_mutex);
        period = static_cast<int>(aid.checkpoint_period);
    }
    int n = std::max(period, app_min_checkpoint_period.load());
    return n ? n : DEFAULT_CHECKPOINT_PERIOD;
}

int start_timer_thread() {
    char prefix[256];
    worker_thread_handle = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK_SIZE);
    // Nobody joins it: when it ends, the process ends at the main thread's next tick.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                nuvix_msg_prefix(prefix, sizeof prefix), retval);
        return retval;
    }
    return 0;
}

}  // namespace nuvix_runtime

char* nuvix_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    auto fail = [&](const char* what) {
        snprintf(buf, static_cast<size_t>(len), "%s", what);
        return buf;
    };
    time_t x = time(nullptr);
    if (x == static_cast<time_t>(-1)) return fail("time() failed");
    struct tm tm;
    if (!localtime_r(&x, &tm)) return fail("localtime() failed");
    char tbuf[64];
    // The wrapper's own log lines carry the same stamp: one format across the log.
    if (!strftime(tbuf, sizeof tbuf, "%Y-%m-%d %H:%M:%S", &tm)) return fail("strftime() failed");
    if (snprintf(buf, static_cast<size_t>(len), "%s (%d):", tbuf, getpid()) < 0) {
        return fail("sprintf() failed");
    }
    return buf;
}

double nuvix_worker_thread_cpu_time() {
    double cpu = 0;
    if (nuvix_calling_thread_cpu_time(cpu)) return 0;
    return cpu;
}

int nuvix_parse_init_data_file() {
    char prefix[256];
    // Read into a fresh record and assign under the lock, so the timer thread never sees a
    // half-read record.
    APP_INIT_DATA fresh;
    fresh.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;
    int retval = 0;
    FILE* f = nuvix_file_exists(INIT_DATA_FILE) ? nuvix_fopen(INIT_DATA_FILE, "r") : nullptr;
    // A reading that fails as the one before did is not said again: the application reads
    // the file again right after initialisation, and on every preference change.
    static std::atomic<int> last_failure{0};
    if (!f) {
        retval = ERR_FOPEN;
        if (last_failure != retval) {
            fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                    nuvix_msg_prefix(prefix, sizeof prefix));
        }
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
        if (retval && last_failure != retval) {
            fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                    nuvix_msg_prefix(prefix, sizeof prefix));
        }
    }
    last_failure = retval;
    std::lock_guard<std::mutex> lock(aid_mutex);
    aid = fresh;
    return retval;
}

int nuvix_lock_slot() { return take_slot_lock(); }

int nuvix_init_options_general(NUVIX_OPTIONS& opts) {
    char prefix[256];
    options = opts;
    if (!diagnostics_is_initialized()) {
        int retval = nuvix_init_diagnostics(DIAGNOSTIC_FLAGS);
        if (retval) return retval;
    }
    status_flag(nuvix_status.no_heartbeat).store(0);
    status_flag(nuvix_status.suspended).store(0);
    status_flag(nuvix_status.quit_request).store(0);
    status_flag(nuvix_status.abort_request).store(0);

    if (options.main_process) {
        int retval = take_slot_lock();
        if (retval) return retval;
        if (slot_lock_waited >= 0) {
            fprintf(stderr, "%s Acquired lockfile after waiting %.1fs\n",
                    nuvix_msg_prefix(prefix, sizeof prefix), slot_lock_waited);
            slot_lock_waited = -1;
        }
    }

    if (int retval = nuvix_parse_init_data_file()) {
        // The client writes both files before it starts the task: with its shared memory
        // there, an init data file that cannot be read is a hand-over gone wrong, not a run
        // by hand. Running standalone would ignore the client's requests and lose what the
        // task sends it.
        if (nuvix_file_or_symlink_exists(INIT_DATA_FILE) &&
            nuvix_file_or_symlink_exists(MMAPPED_FILE_NAME)) {
            fprintf(stderr, "%s Can't read init data file although the client's shared "
                    "memory is there - asking for a restart\n",
                    nuvix_msg_prefix(prefix, sizeof prefix));
            nuvix_temporary_exit(BROKEN_HANDOVER_TEMPORARY_EXIT_DELAY,
                                 "The client's init data could not be read.", false);
            // Only a slot whose request file cannot be written gets here.
            return retval;
        }
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                nuvix_msg_prefix(prefix, sizeof prefix));
    } else if (!attach_client_shm()) {
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                nuvix_msg_prefix(prefix, sizeof prefix), -1);
        standalone = true;
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_countdown_start();
    if (standalone) options.watch_heartbeat = 0;
    // The runtime that acts on the requests itself must read them at its own pace.
    if (options.act_directly) options.read_messages_in_pass = 0;
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int nuvix_init_options(NUVIX_OPTIONS* opts) {
    if (opts->fork_worker) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) return ERR_FORK;
        if (pid == 0) {
            NUVIX_OPTIONS worker = *opts;
            worker.main_process = 0;
            worker.watch_heartbeat = 0;
            worker.obey_control_msgs = 0;
            worker.fork_worker = 0;
            worker.manage_descendants = 0;
            return nuvix_init_options(&worker);
        }
        NUVIX_OPTIONS master = *opts;
        master.report_status = 0;
        int retval = nuvix_init_options_general(master);
        if (retval) {
            kill(pid, SIGKILL);
            return retval;
        }
        parallel_master(pid);
    }

    int retval = nuvix_init_options_general(*opts);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    // The interval signal serves only to hold the main thread while suspended, which the
    // runtime does only with act_directly; an application that acts on the requests itself
    // is never interrupted.
    if (!options.act_directly) return 0;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("nuvix start_timer_thread() sigaction");
        return retval;
    }
    itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = static_cast<suseconds_t>(TIMER_PERIOD * 1e6);
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("nuvix start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

int nuvix_read_client_messages() {
    if (!options.read_messages_in_pass || nuvix_disable_timer_thread || finishing) return 0;
    std::lock_guard<std::mutex> lock(channel_mutex);
    read_client_channels();
    channels_read_in_pass = true;
    return 0;
}

int nuvix_init() {
    if (!diagnostics_is_initialized()) {
        int retval = nuvix_init_diagnostics(DIAGNOSTIC_FLAGS);
        if (retval) return retval;
    }
    NUVIX_OPTIONS o = default_options();
    return nuvix_init_options(&o);
}

int nuvix_init_parallel() {
    NUVIX_OPTIONS o = default_options();
    o.fork_worker = 1;
    return nuvix_init_options(&o);
}

int nuvix_get_init_data(APP_INIT_DATA& app_init_data) {
    app_init_data = aid;
    return 0;
}

int nuvix_get_init_data_p(APP_INIT_DATA* app_init_data) {
    *app_init_data = aid;
    return 0;
}

int nuvix_is_standalone() {
    return standalone ? 1 : 0;
}

int nuvix_get_status(NUVIX_STATUS* s) {
    s->no_heartbeat = status_flag(nuvix_status.no_heartbeat).load();
    s->suspended = status_flag(nuvix_status.suspended).load();
    s->quit_request = status_flag(nuvix_status.quit_request).load();
    s->reread_app_info = status_flag(nuvix_status.reread_app_info).load();
    s->abort_request = status_flag(nuvix_status.abort_request).load();
    s->wss = status_value(nuvix_status.wss).load();
    s->max_wss = status_value(nuvix_status.max_wss).load();
    s->network_suspended = status_flag(nuvix_status.network_suspended).load();
    return 0;
}
