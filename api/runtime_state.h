// The runtime's process-wide state, all in one place, and the steps its parts call in
// each other. Internal to the runtime (and its tests).
//
// Two threads share this state: the application's main thread and the timer thread.
// What only initialisation writes (before the timer thread exists) is plain; everything
// the two threads both touch is atomic, named and meant as in the record it belongs to.
// `mutex` is held over the suspend decision: by the timer thread while it applies control
// effects, by the main thread at the end of a critical section.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "app_ipc.h"
#include "filesys.h"
#include "nuvix_api.h"

namespace nuvix_runtime {

inline constexpr const char* LOCKFILE = NUVIX_LOCKFILE;
inline constexpr const char* INIT_DATA_FILE = "init_data.xml";
inline constexpr const char* FINISH_CALLED_FILE = "nuvix_finish_called";
inline constexpr const char* TEMPORARY_EXIT_FILE = "nuvix_temporary_exit";
// The runtime's diagnostics: stderr appended to the slot's log, trace lines on stderr.
inline constexpr int DIAGNOSTIC_FLAGS = 551;
inline constexpr int LOCKFILE_RETRY_SECONDS = 35;
// How often the lock is tried again meanwhile.
inline constexpr double LOCKFILE_RETRY_PERIOD = 0.25;
inline constexpr int LOCKFILE_TEMPORARY_EXIT_DELAY = 600;
// Delay of the restart asked for when the client's hand-over is broken (init data there but
// unreadable beside its shared memory).
inline constexpr int BROKEN_HANDOVER_TEMPORARY_EXIT_DELAY = 600;
inline constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
// Ticks (0.1 s each) after the last heartbeat at which the client counts as gone.
inline constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
// A known client process is probed this often, in ticks.
inline constexpr int CLIENT_PROBE_TICKS = 100;
inline constexpr double TIMER_PERIOD = 0.1;
// With read_messages_in_pass the timer thread wakes once a second and counts the ten
// ticks of that second at once, so every count above keeps its time.
inline constexpr double PACED_TIMER_PERIOD = 1.0;
inline constexpr int TICKS_PER_SECOND = 10;
inline constexpr int TIMER_THREAD_STACK_SIZE = 32768;
inline constexpr int EXIT_ABORTED_BY_CLIENT = 194;

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

// --- Written during initialisation only ---
extern NUVIX_OPTIONS options;
extern bool standalone;
extern APP_CLIENT_SHM* app_client_shm;  // null unless attached
extern FILE_LOCK file_lock;
extern double initial_wu_cpu_time;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern const char* api_version;

// The init data. Written on the main thread (at initialisation and re-read); the timer
// thread reads it only under aid_mutex, which the writer holds while it assigns.
extern APP_INIT_DATA aid;
extern std::mutex aid_mutex;

// --- Shared by the main thread and the timer thread ---
extern std::mutex mutex;  // the suspend decision and suspend_request
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> fraction_done;  // negative: not reported
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<bool> nuvix_disable_timer_thread;
extern std::atomic<bool> finishing;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern bool suspend_request;  // under mutex
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
// With read_messages_in_pass the channels are read by two threads: channel_mutex keeps the
// readings apart, and channels_read_in_pass says that the application read them since the
// timer thread's last wake.
extern std::mutex channel_mutex;
extern std::atomic<bool> channels_read_in_pass;

// Trickles, uploads, network and announcements: set by the application's calls, picked up
// by the timer thread.
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> want_network;
extern std::atomic<bool> awaiting_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;
// Run by nuvix_exit, on whichever thread ends the process, before the slot lock is released.
extern std::atomic<void (*)()> exit_callback;
// The two announcement texts are written and read under announce_mutex; their flags say
// that one waits to be sent.
extern std::mutex announce_mutex;
extern std::atomic<bool> send_web_graphics_url;
extern char web_graphics_url[256];
extern std::atomic<bool> send_remote_desktop_addr;
extern char remote_desktop_addr[256];
// Appended by the timer thread, searched by the main thread; both under upload_status_mutex.
extern std::mutex upload_status_mutex;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// --- nuvix_status, field by field, without data races ---
inline std::atomic_ref<int> status_flag(int& field) {
    return std::atomic_ref<int>(field);
}
inline std::atomic_ref<double> status_value(double& field) {
    return std::atomic_ref<double>(field);
}

// --- Steps shared by the parts of the runtime ---

// The checkpoint countdown's starting value: the larger of the user's period (whole
// seconds) and the application's minimum, or the default when both are 0.
int checkpoint_countdown_start();
// Creates the timer thread; 0 or pthread_create's error.
int start_timer_thread();
// The master of parallel mode: relays the client to the worker `child_pid`; never returns.
[[noreturn]] void parallel_master(int child_pid);
void* timer_thread(void*);
// One wake of the timer thread: 0.1 s of counting and one reading of the channels, or with
// read_messages_in_pass a whole second and a reading only if the application made none.
// A request that ends the process (with act_directly) ends it here.
void timer_tick();
// One reading of the heartbeat, trickle-down and control channels.
void read_client_channels();
// The main thread's SIGALRM handler, installed with act_directly only. It holds the main
// thread while the task is suspended and does nothing else: only lock-free loads and
// sleep(), both safe in a handler. Ending the process is the timer thread's.
void worker_signal_handler(int);
// Takes one heartbeat message, if any: heartbeat time, working-set sizes, network state.
void handle_heartbeat_msg();
// Whether the client is gone; says so on stderr when it is.
bool client_dead();
// Sends the timer thread's status message (nothing in standalone mode).
void update_app_progress(double cpu_t, double cp_cpu_t);
// Collects the client's upload results from the slot's status files.
void handle_upload_file_status();
// The client's memory-mapped file can be cut short under the mapping, and the next access
// to a page past its new end raises SIGBUS. watch_channel_faults records the mapped block;
// install_channel_fault_handler (on the timer thread, after the crash handlers) takes
// SIGBUS: a fault inside the block puts zeroed private memory in its place, so the access
// and every later one go on harmlessly, and sets channels_lost; any other SIGBUS is still a
// crash. client_dead then reports the client gone.
void watch_channel_faults(void* block, size_t size);
void install_channel_fault_handler();
bool channels_lost();

// Ends the process from the timer thread (act_directly): records the status and the flag,
// then nuvix_exit. Call with `mutex` held and no critical section open; a section opened
// meanwhile waits for `mutex`, so the process never ends inside one.
[[noreturn]] void exit_from_timer_thread(int status);

}  // namespace nuvix_runtime
