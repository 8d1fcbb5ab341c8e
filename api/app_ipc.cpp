// Channel operations. The full flag is the only word both sides touch at once; it is
// accessed atomically so that the text written before it is seen after it.
#include "app_ipc.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

// The flag lives in memory shared with another process, so it must be a plain lock-free
// byte: an address-based lock would not be seen there.
static_assert(std::atomic_ref<char>::is_always_lock_free);

// Serialises this process's senders; the client is the only other party and never writes
// a channel this process writes.
std::mutex send_mutex;

std::atomic_ref<char> full_flag(MSG_CHANNEL& channel) {
    return std::atomic_ref<char>(channel.buf[0]);
}

// Copies at most MSG_CHANNEL_MAX_TEXT characters of `msg` and a NUL into the text area.
void put_text(MSG_CHANNEL& channel, const char* msg) {
    const size_t n = strnlen(msg, MSG_CHANNEL_MAX_TEXT);
    memcpy(channel.buf + 1, msg, n);
    channel.buf[1 + n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!full_flag(*this).load(std::memory_order_acquire)) return false;
    // The other side may not have terminated the text; never read past the channel.
    const size_t n = strnlen(buf + 1, MSG_CHANNEL_MAX_TEXT);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    full_flag(*this).store(0, std::memory_order_release);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (full_flag(*this).load(std::memory_order_acquire)) return false;
    put_text(*this, msg);
    full_flag(*this).store(1, std::memory_order_release);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    std::lock_guard<std::mutex> lock(send_mutex);
    put_text(*this, msg);
    full_flag(*this).store(1, std::memory_order_release);
}

bool MSG_CHANNEL::has_msg() {
    return full_flag(*this).load(std::memory_order_acquire) != 0;
}

void APP_CLIENT_SHM::reset_msgs() {
    if (!shm) return;
    memset(static_cast<void*>(shm), 0, sizeof(SHARED_CHANNELS));
}
