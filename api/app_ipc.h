// The message channels between the client and an application: eight fixed 1024-byte
// channels in one shared block, each written by one side and read by the other.
//
// A channel is byte 0, the full flag (0 empty, non-zero holds an unread message), then the
// NUL-terminated text. The writer puts the text first and stores the flag last with release
// ordering; the reader loads the flag with acquire ordering before touching the text and
// clears it last, again with release. That order is the whole protocol: no lock is shared
// with the client. Within this process the senders of a channel are serialised, so two
// threads writing the same channel cannot interleave their texts.
#pragma once

#include <cstddef>

// The slot's memory-mapped file, created by the client.
inline constexpr const char* MMAPPED_FILE_NAME = "nuvix_mmap_file";

inline constexpr size_t MSG_CHANNEL_SIZE = 1024;
// The longest text a channel carries; longer messages are cut to this.
inline constexpr size_t MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;

struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Takes the waiting message into `msg` (at least MSG_CHANNEL_MAX_TEXT + 1 bytes) and
    // empties the channel. False, with `msg` untouched, when the channel is empty.
    bool get_msg(char* msg);
    // Places `msg` (cut to MSG_CHANNEL_MAX_TEXT characters). False, changing nothing, while
    // the previous message is unread.
    bool send_msg(const char* msg);
    // Places `msg` whether or not the previous one was read. The reader may be copying the
    // previous text at that moment, so use this only where the reader is known to be idle.
    void send_msg_overwrite(const char* msg);
    // Whether a message waits unread; a sender that must not overwrite tests this before
    // building its message.
    bool has_msg();
};

// The block the client shares with the application, in the client's channel order.
struct SHARED_CHANNELS {
    MSG_CHANNEL control_request;   // client → application: suspend, resume, quit, abort ...
    MSG_CHANNEL control_reply;     // application → client
    MSG_CHANNEL graphics_request;  // client → application
    MSG_CHANNEL graphics_reply;    // application → client: graphics URL, desktop address
    MSG_CHANNEL heartbeat;         // client → application: heartbeat, working-set sizes
    MSG_CHANNEL app_status;        // application → client: CPU times, progress, traffic
    MSG_CHANNEL trickle_up;        // application → client: trickle and upload notices
    MSG_CHANNEL trickle_down;      // client → application: trickle and upload results
};

inline constexpr size_t SHARED_CHANNELS_SIZE = 8 * MSG_CHANNEL_SIZE;
static_assert(sizeof(MSG_CHANNEL) == MSG_CHANNEL_SIZE);
static_assert(sizeof(SHARED_CHANNELS) == SHARED_CHANNELS_SIZE);

// The application's hold on the block; `shm` is null until attached and is not owned.
struct APP_CLIENT_SHM {
    SHARED_CHANNELS* shm = nullptr;

    // Empties every channel of the attached block (all of it set to zero).
    void reset_msgs();
};
