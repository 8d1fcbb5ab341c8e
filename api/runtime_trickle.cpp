// Trickle messages both ways, network access and traffic, the announcements of the
// web-graphics URL and remote-desktop address, and the timer callback: what the
// application's calls leave for the timer thread to pass on.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "nuvix_trickle.h"
#include "runtime_state.h"
#include "str_util.h"

using namespace nuvix_runtime;

namespace {

// Leaves `text` (cut to the buffer) for the timer thread to announce.
void announce(char (&dest)[256], std::atomic<bool>& pending, const char* text) {
    if (standalone) return;
    std::lock_guard<std::mutex> lock(announce_mutex);
    copy_truncated(dest, sizeof dest, text, strlen(text));
    pending = true;
}

}  // namespace

int nuvix_send_trickle_up(const char* variety, const char* text) {
    FILE_REPLACEMENT out(TRICKLE_UP_FILE);
    FILE* f = out.f;
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety);
    const size_t n = strlen(text);
    const bool whole = fwrite(text, 1, n, f) == n;
    // A write that fails only when the buffer goes out shows in the commit.
    if (!whole) return ERR_WRITE;
    // A file that cannot be put in its place could not be created.
    const int retval = out.commit();
    if (retval) return retval == ERR_WRITE ? ERR_WRITE : ERR_FOPEN;
    have_new_trickle_up = true;
    return 0;
}

int nuvix_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    // Cleared before the scan: a notice that arrives while it runs sets it again and the
    // next call looks once more.
    if (!have_trickle_down.exchange(false)) return 0;
    char path[NUVIX_PATH_SIZE];
    relative_to_absolute("", path);
    DirScanner dir(path);
    std::string name;
    while (dir.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        if (len > 0) copy_truncated(buf, static_cast<size_t>(len), name.c_str(), name.size());
        have_trickle_down = true;
        return 1;
    }
    return 0;
}

void nuvix_need_network() {
    want_network = true;
    awaiting_network = true;
}

int nuvix_network_poll() {
    return awaiting_network ? 1 : 0;
}

void nuvix_network_done() {
    want_network = false;
}

void nuvix_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

void nuvix_web_graphics_url(const char* url) {
    announce(web_graphics_url, send_web_graphics_url, url);
}

void nuvix_remote_desktop_addr(const char* addr) {
    announce(remote_desktop_addr, send_remote_desktop_addr, addr);
}

void nuvix_register_timer_callback(void (*callback)()) {
    timer_callback = callback;
}
