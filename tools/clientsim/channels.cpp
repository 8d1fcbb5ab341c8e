#include "channels.h"

#include <atomic>
#include <algorithm>
#include <cstring>

namespace {

// The flag lives in memory another process maps: it must be a plain lock-free byte.
static_assert(std::atomic_ref<char>::is_always_lock_free);

std::atomic_ref<char> flag(char* channel) { return std::atomic_ref<char>(channel[0]); }

}  // namespace

char* CLIENT_CHANNELS::base(CHANNEL channel) const {
    return block_ + static_cast<size_t>(channel) * CHANNEL_BYTES;
}

bool CLIENT_CHANNELS::full(CHANNEL channel) const {
    return flag(base(channel)).load(std::memory_order_acquire) != 0;
}

bool CLIENT_CHANNELS::take(CHANNEL channel, std::string& text) {
    char* c = base(channel);
    if (!flag(c).load(std::memory_order_acquire)) return false;
    // The application may have left the text without its NUL: never read past the channel.
    text.assign(c + 1, strnlen(c + 1, CHANNEL_TEXT_MAX));
    flag(c).store(0, std::memory_order_release);
    return true;
}

bool CLIENT_CHANNELS::place(CHANNEL channel, const std::string& text) {
    char* c = base(channel);
    if (flag(c).load(std::memory_order_acquire)) return false;
    const size_t n = std::min(text.size(), CHANNEL_TEXT_MAX);
    memcpy(c + 1, text.data(), n);
    c[1 + n] = 0;
    flag(c).store(1, std::memory_order_release);
    return true;
}

void CLIENT_CHANNELS::clear_all() {
    if (block_) memset(block_, 0, CHANNEL_BLOCK_BYTES);
}
