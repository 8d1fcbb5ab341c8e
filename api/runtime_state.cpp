// Definitions of the runtime's process-wide state; see runtime_state.h.
#include "runtime_state.h"

// Its fields are plain ints and doubles that both threads touch, so go through status_flag or
// status_value; a direct read or write would be a data race.
NUVIX_STATUS nuvix_status;

namespace nuvix_runtime {

NUVIX_OPTIONS options;
bool standalone = false;
APP_CLIENT_SHM* app_client_shm = nullptr;
FILE_LOCK file_lock;
double initial_wu_cpu_time = 0;
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
// The runtime's interface version, kept in every executable that links it.
const char* api_version = "API_VERSION_7.7.0";

APP_INIT_DATA aid;
std::mutex aid_mutex;

std::mutex mutex;
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
// Scaled into the task's own range when sent: 0.5 with a start of 0.2 and an end of 0.6 goes out
// as 0.4.
std::atomic<double> fraction_done{-1};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
// Counted in interrupt_count's ticks and consulted only when aid.client_pid is 0: a heartbeat at
// tick 1200 moves it to 1500, and the timer thread's once-a-second check first exceeds that at
// 1510.
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<bool> nuvix_disable_timer_thread{false};
// Once set, the next tick sends a last status if report_status is on, then sets
// nuvix_disable_timer_thread, which makes later ticks return at once.
std::atomic<bool> finishing{false};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
// Holds a suspend that arrived inside a critical section; a resume arriving before it takes effect
// clears it.
bool suspend_request = false;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::mutex channel_mutex;
std::atomic<bool> channels_read_in_pass{false};

std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> want_network{false};
std::atomic<bool> awaiting_network{false};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<void (*)()> exit_callback{nullptr};
std::mutex announce_mutex;
std::atomic<bool> send_web_graphics_url{false};
char web_graphics_url[256];
std::atomic<bool> send_remote_desktop_addr{false};
char remote_desktop_addr[256];
std::mutex upload_status_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

}  // namespace nuvix_runtime
