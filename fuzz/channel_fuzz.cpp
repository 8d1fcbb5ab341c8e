// Channel contents come from the client's process: any 1024 bytes may sit in a channel.
// Reading them must stay inside the channel and give a terminated text of at most the
// channel's length, and any text sent must come back as its (cut) prefix.
#include "app_ipc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MSG_CHANNEL channel;
    memset(channel.buf, 0, sizeof channel.buf);
    memcpy(channel.buf, data, size < sizeof channel.buf ? size : sizeof channel.buf);
    const bool full = channel.buf[0] != 0;
    const std::string expected(channel.buf + 1, strnlen(channel.buf + 1, MSG_CHANNEL_MAX_TEXT));

    char msg[MSG_CHANNEL_MAX_TEXT + 1];
    memset(msg, '#', sizeof msg);
    if (channel.get_msg(msg) != full) abort();
    if (full && (expected != msg || channel.buf[0] != 0)) abort();
    if (!full && msg[0] != '#') abort();

    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!channel.send_msg(text.c_str()) || !channel.get_msg(msg)) abort();
    const std::string sent = std::string(text.c_str()).substr(0, MSG_CHANNEL_MAX_TEXT);
    if (sent != msg) abort();
    return 0;
}
