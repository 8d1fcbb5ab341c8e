// Small exchanges between a running task and its project and client: trickle messages
// both ways, intermediate uploads and their results, network access and traffic, the
// web-graphics URL and remote-desktop address, and a function called once a second.
//
// The calls are for the application's main thread after initialisation (nuvix_api.h).
// What they set, the timer thread passes to the client within a second: the notices on
// trickle_up, the announcements on graphics_reply (each only into an empty channel).
#pragma once

#include <string>

inline constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
inline constexpr const char* UPLOAD_FILE_REQ_PREFIX = "nuvix_ufr_";
inline constexpr const char* UPLOAD_FILE_STATUS_PREFIX = "nuvix_ufs_";

// --- Trickles ---

// Writes "trickle_up.xml": "<variety>VARIETY</variety>\n" and the text as given, and has
// the client told. 0; ERR_FOPEN when the file cannot be created, ERR_WRITE when it was not
// written whole (then the client is not told).
int nuvix_send_trickle_up(const char* variety, const char* text);
// The name of a trickle-down file in the slot (its name holds "trickle_down") into buf
// (len bytes, cut to fit): 1. 0 when there is none; then the slot is not scanned again
// until the client announces a new one. The caller reads and removes the file.
int nuvix_receive_trickle_down(char* buf, int len);

// --- Uploads ---

// Asks the client to upload the output file with this logical name now: creates the empty
// request file "nuvix_ufr_" + name. 0; a resolution error of the name as is; ERR_FOPEN when
// the file cannot be created; ERR_BUFFER_OVERFLOW, creating nothing, when the request
// file's name would not fit 255 characters.
int nuvix_upload_file(const std::string& name);
// The client's result for the upload of `name` (0 or an error code), the first one it
// reported; ERR_NOT_FOUND while it has reported none.
int nuvix_upload_status(const std::string& name);

// --- Network ---

// The application wants the network and waits for the client to make it available.
void nuvix_need_network();
// 1 while the client has not made the network available since nuvix_need_network, else 0.
int nuvix_network_poll();
// The application no longer needs the network.
void nuvix_network_done();
// Traffic to report in the timer thread's status messages.
void nuvix_network_usage(double bytes_sent, double bytes_received);

// --- Announcements ---

// Announces the task's web-graphics URL (at most 255 characters) to the client; ignored in
// standalone mode.
void nuvix_web_graphics_url(const char* url);
// The same for the remote-desktop address.
void nuvix_remote_desktop_addr(const char* addr);

// --- Timer callback ---

// The timer thread calls `callback` once a second (on the timer thread, so it must not
// block); null stops it.
void nuvix_register_timer_callback(void (*callback)());
