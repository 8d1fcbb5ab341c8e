// The client's side of the channels, once per tick: take what the application wrote,
// follow its notices into the slot, keep the heartbeat going, and place queued requests as
// soon as their channel is empty.
#include <cstdio>

#include "error_numbers.h"
#include "filesys.h"
#include "session.h"

namespace {

constexpr double HEARTBEAT_PERIOD = 1.0;

void record(CLIENT_SESSION& s, const char* channel, const char* text) {
    const RUN_RECORD* run = s.current_run();
    s.messages.push_back({s.now(), run ? run->index : 0, channel, text});
}

// The checkpoint CPU time moving on means the application saved its state: the client
// keeps the CPU and elapsed time reached, to hand them to the next run.
void take_status(CLIENT_SESSION& s, const std::string& text) {
    STATUS_MESSAGE m;
    if (!parse_status_message(text, m)) return;
    s.status.messages++;
    STATUS_MESSAGE& last = s.status.values;
    if (m.current_cpu_time) last.current_cpu_time = m.current_cpu_time;
    if (m.checkpoint_cpu_time) last.checkpoint_cpu_time = m.checkpoint_cpu_time;
    if (m.fraction_done) last.fraction_done = m.fraction_done;
    if (m.bytes_sent) last.bytes_sent = m.bytes_sent;
    if (m.bytes_received) last.bytes_received = m.bytes_received;
    if (m.other_pid) last.other_pid = m.other_pid;
    last.want_network = m.want_network;

    RUN_RECORD* run = s.current_run();
    if (!run || !m.checkpoint_cpu_time) return;
    const double previous = run->checkpoint_cpu_time.value_or(run->wu_cpu_time);
    if (*m.checkpoint_cpu_time != previous) {
        const double suspended = s.suspended ? s.now() - s.suspended_since : 0;
        run->checkpoint_cpu_time = m.checkpoint_cpu_time;
        run->checkpoint_elapsed_time = run->starting_elapsed_time + (s.now() - run->start) -
                                       s.suspended_total - suspended;
    }
}

void take_notices(CLIENT_SESSION& s, const std::string& text) {
    const RUN_RECORD* run = s.current_run();
    const int index = run ? run->index : 0;
    if (text.find("<have_new_trickle_up/>") != std::string::npos) {
        TRICKLE_UP_RECORD t;
        t.time = s.now();
        t.run = index;
        const std::string path = s.slot + "/" + TRICKLE_UP_FILE_NAME;
        t.error = read_trickle_up_file(path, t.file, t.raw);
        // Taken into the client's queue: the next trickle comes in a fresh file.
        if (t.error != ERR_NOT_FOUND) nuvix_delete_file(path.c_str());
        s.trickles.push_back(t);
    }
    if (text.find("<have_new_upload_file/>") != std::string::npos) {
        for (const std::string& name : find_upload_requests(s.slot)) {
            s.upload_requests.push_back({s.now(), index, name});
            nuvix_delete_file((s.slot + "/" + UPLOAD_REQUEST_PREFIX + name).c_str());
        }
    }
}

void take_graphics(CLIENT_SESSION& s, const std::string& text) {
    if (const auto url = element_text(text, "web_graphics_url")) s.web_graphics_url = *url;
    if (const auto addr = element_text(text, "remote_desktop_addr")) {
        s.remote_desktop_addr = *addr;
    }
}

}  // namespace

void collect_application_messages(CLIENT_SESSION& s) {
    if (s.dead || !s.channels.attached()) return;
    // Only what was there when the tick began: taking a message frees its channel, and a
    // message the application then places on a channel read later in this tick would be
    // recorded ahead of one it sent before it.
    CLIENT_CHANNELS& c = s.channels;
    const bool status = c.full(CHANNEL::app_status);
    const bool trickle = c.full(CHANNEL::trickle_up);
    const bool graphics = c.full(CHANNEL::graphics_reply);
    const bool control = c.full(CHANNEL::control_reply);
    std::string text;
    if (status && c.take(CHANNEL::app_status, text)) {
        record(s, "app_status", text.c_str());
        take_status(s, text);
    }
    if (trickle && c.take(CHANNEL::trickle_up, text)) {
        record(s, "trickle_up", text.c_str());
        take_notices(s, text);
    }
    if (graphics && c.take(CHANNEL::graphics_reply, text)) {
        record(s, "graphics_reply", text.c_str());
        take_graphics(s, text);
    }
    if (control && c.take(CHANNEL::control_reply, text)) record(s, "control_reply", text.c_str());
}

namespace {

void send_heartbeat(CLIENT_SESSION& s) {
    if (!s.heartbeats || s.now() - s.last_heartbeat < HEARTBEAT_PERIOD) return;
    s.last_heartbeat = s.now();
    char msg[CHANNEL_TEXT_MAX + 1];
    int n = snprintf(msg, sizeof msg, "<heartbeat/>");
    if (s.wss > 0) n += snprintf(msg + n, sizeof msg - n, "<wss>%f</wss>", s.wss);
    if (s.max_wss > 0) n += snprintf(msg + n, sizeof msg - n, "<max_wss>%f</max_wss>", s.max_wss);
    if (s.network_suspended) {
        snprintf(msg + n, sizeof msg - n, "<suspend_network>1</suspend_network>");
    }
    if (s.channels.place(CHANNEL::heartbeat, msg)) {
        s.heartbeats_sent++;
    } else {
        s.heartbeats_unread++;
    }
}

void flush_queue(CLIENT_SESSION& s, std::deque<QUEUED_MESSAGE>& queue, CHANNEL channel) {
    if (queue.empty() || !s.channels.place(channel, queue.front().text)) return;
    if (queue.front().event >= 0) {
        EVENT_RECORD& r = s.event_records[queue.front().event];
        r.played = s.now();
        r.run = s.current_run() ? s.current_run()->index : 0;
    }
    queue.pop_front();
}

}  // namespace

void channel_tick(CLIENT_SESSION& s) {
    if (s.dead || !s.channels.attached()) return;
    collect_application_messages(s);
    if (!s.running) return;
    send_heartbeat(s);
    flush_queue(s, s.control_queue, CHANNEL::control_request);
    flush_queue(s, s.trickle_down_queue, CHANNEL::trickle_down);
}

void drop_queued_messages(CLIENT_SESSION& s, const char* why) {
    for (auto* queue : {&s.control_queue, &s.trickle_down_queue}) {
        for (const QUEUED_MESSAGE& m : *queue) {
            if (m.event >= 0) s.event_records[m.event].result = why;
        }
        queue->clear();
    }
}

void reset_channels(CLIENT_SESSION& s) {
    s.channels.clear_all();
}
