// The client's side of the eight shared-memory channels, written from their byte layout
// alone and apart from the runtime's channel code, so that a fault in that code cannot
// hide on both sides of the protocol.
//
// The block is eight channels of 1024 bytes each, in this order: control_request,
// control_reply, graphics_request, graphics_reply, heartbeat, app_status, trickle_up,
// trickle_down. Byte 0 of a channel is its full flag (0: empty, anything else: a message
// waits); bytes 1 on hold the message's text, at most 1022 characters and a NUL. A writer
// lays the text first and raises the flag last; a reader copies the text first and lowers
// the flag last. The flag is the one byte both sides touch at once, so it is loaded with
// acquire and stored with release ordering.
#pragma once

#include <cstddef>
#include <string>

enum class CHANNEL {
    control_request,   // client → application
    control_reply,     // application → client
    graphics_request,  // client → application
    graphics_reply,    // application → client
    heartbeat,         // client → application
    app_status,        // application → client
    trickle_up,        // application → client
    trickle_down,      // client → application
};

inline constexpr size_t CHANNEL_BYTES = 1024;
inline constexpr size_t CHANNEL_COUNT = 8;
inline constexpr size_t CHANNEL_BLOCK_BYTES = CHANNEL_COUNT * CHANNEL_BYTES;
inline constexpr size_t CHANNEL_TEXT_MAX = CHANNEL_BYTES - 2;
// The slot's file that holds the block, mapped by both sides.
inline constexpr const char* CHANNEL_FILE_NAME = "nuvix_mmap_file";

class CLIENT_CHANNELS {
public:
    // Works on `block` (CHANNEL_BLOCK_BYTES bytes, not owned) from now on.
    void attach(void* block) { block_ = static_cast<char*>(block); }
    bool attached() const { return block_ != nullptr; }

    // Whether a message waits unread on `channel`.
    bool full(CHANNEL channel) const;
    // Takes the waiting message into `text` (at most CHANNEL_TEXT_MAX characters, up to
    // the first NUL) and empties the channel. False, `text` untouched, when it is empty.
    bool take(CHANNEL channel, std::string& text);
    // Places `text`, cut to CHANNEL_TEXT_MAX characters. False, changing nothing, while the
    // previous message is unread.
    bool place(CHANNEL channel, const std::string& text);
    // Empties every channel: the whole block set to zero.
    void clear_all();

private:
    char* base(CHANNEL channel) const;

    char* block_ = nullptr;
};
