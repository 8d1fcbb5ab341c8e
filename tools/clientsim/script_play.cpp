// The script's actions. Requests to the application wait in a queue until their channel
// is empty, as a client never overwrites an unread request; an action counts as played
// when its message was placed.
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "filesys.h"
#include "session.h"

namespace {

// The event's index travels with the message, so that what becomes of the message can be noted in
// the record of the event that caused it.
void queue_control(CLIENT_SESSION& s, int event, const char* text) {
    s.control_queue.push_back({text, event});
}

void queue_trickle_down(CLIENT_SESSION& s, int event, const char* text) {
    s.trickle_down_queue.push_back({text, event});
}

// Writes a small file into the slot whole: "" or what went wrong.
std::string write_slot_file(const CLIENT_SESSION& s, const std::string& name,
                            const std::string& content) {
    const std::string path = s.slot + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return "cannot create " + path;
    const bool written = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so the file is closed even after a short write, and an error while
    // flushing counts as a failed write.
    if (fclose(f) != 0 || !written) return "cannot write " + path;
    return "";
}

// Carries out event i. Returns what went wrong ("" for nothing), and leaves `queued` true
// when the event waits for a channel.
std::string carry_out(CLIENT_SESSION& s, int i, bool& queued) {
    const SCRIPT_EVENT& ev = s.events[i];
    RUN_RECORD& run = *s.current_run();
    // Most requests below end up in a queue. Cases that must write a file first set this to false,
    // so that a failure is not taken for a waiting message, and back to true once the file is
    // there.
    queued = true;
    switch (ev.action) {
    case SCRIPT_ACTION::suspend:
        queue_control(s, i, "<suspend/>");
        // Suspended time runs from here, not from the message's delivery. A second suspend sends
        // another message but keeps the first start: suspend at 3 s and 5 s, then resume at 10 s,
        // adds 7 s. end_run takes the total off the run's elapsed time.
        if (!s.suspended) {
            s.suspended = true;
            s.suspended_since = s.now();
        }
        return "";
    case SCRIPT_ACTION::resume:
        queue_control(s, i, "<resume/>");
        if (s.suspended) {
            s.suspended = false;
            s.suspended_total += s.now() - s.suspended_since;
        }
        return "";
    case SCRIPT_ACTION::quit:
        queue_control(s, i, "<quit/>");
        // next_start_delay reads this: an exit with status 0 and no finish file then leads to
        // another start instead of ending the session.
        run.quit_sent = true;
        return "";
    case SCRIPT_ACTION::abort:
        queue_control(s, i, "<abort/>");
        return "";
    case SCRIPT_ACTION::reread: {
        queued = false;
        std::string fault = apply_reread_changes(s, ev);
        // The file must be rewritten before the notice is queued, or the application could reread
        // the old values. If a change is refused, nothing is written or queued.
        if (fault.empty() && write_init_data(s) != 0) fault = "cannot rewrite init_data.xml";
        if (!fault.empty()) return fault;
        queued = true;
        queue_control(s, i, "<reread_app_info/>");
        return "";
    }
    case SCRIPT_ACTION::network_available:
        queue_control(s, i, "<network_available/>");
        return "";
    case SCRIPT_ACTION::trickle_down: {
        queued = false;
        // The file comes before its notice, so the application finds it when it looks.
        const std::string fault = write_slot_file(s, ev.name, ev.body + "\n");
        if (!fault.empty()) return fault;
        queued = true;
        queue_trickle_down(s, i, "<have_trickle_down/>");
        return "";
    }
    // The cast to int matters, as to_string on a double would give "404.000000" instead of "404".
    case SCRIPT_ACTION::upload_status:
    case SCRIPT_ACTION::upload_status_line: {
        queued = false;
        // A client writes the status in decimal; a line as given stands for any other
        // writer, or a damaged file.
        const std::string content =
            ev.action == SCRIPT_ACTION::upload_status
                ? "<status>" + std::to_string(static_cast<int>(ev.number)) + "</status>"
                : ev.body;
        const std::string fault =
            write_slot_file(s, UPLOAD_STATUS_PREFIX + ev.name, content + "\n");
        if (!fault.empty()) return fault;
        queued = true;
        queue_trickle_down(s, i, "<upload_file_status/>");
        return "";
    }
    default:
        break;
    }

    // What remains takes effect at once, without a message of its own, so play_due_events can mark
    // it played immediately.
    queued = false;
    switch (ev.action) {
    case SCRIPT_ACTION::suspend_network:
        s.network_suspended = ev.flag;
        break;
    case SCRIPT_ACTION::heartbeats:
        s.heartbeats = ev.flag;
        break;
    case SCRIPT_ACTION::wss:
        s.wss = ev.number;
        break;
    case SCRIPT_ACTION::max_wss:
        s.max_wss = ev.number;
        break;
    case SCRIPT_ACTION::kill:
        if (kill(run.pid, static_cast<int>(ev.number)) != 0) {
            return std::string("kill failed: ") + strerror(errno);
        }
        break;
    case SCRIPT_ACTION::die:
        // `dead` also stops further events and restarts. Messages still waiting are dropped with a
        // reason.
        s.dead = true;
        end_stand_in_client(s);
        drop_queued_messages(s, "not delivered: the client died");
        break;
    default:
        break;
    }
    return "";
}

// Offsets with a run number count from that run's start: "r2+1.5" is due at 11.7 s if run 2 began
// at 10.2 s. An event for a later run is not due yet.
bool is_due(const CLIENT_SESSION& s, const SCRIPT_EVENT& ev, const RUN_RECORD& run) {
    if (ev.run == 0) return s.now() >= ev.offset;
    return ev.run == run.index && s.now() - run.start >= ev.offset;
}

}  // namespace

// Goes through the events in script order, not by time, so of two events due in the same tick the
// earlier line acts first. Each one is handled once.
void play_due_events(CLIENT_SESSION& s) {
    RUN_RECORD* run = s.current_run();
    if (!run || s.dead) return;
    for (size_t i = 0; i < s.events.size(); i++) {
        EVENT_RECORD& r = s.event_records[i];
        const SCRIPT_EVENT& ev = s.events[i];
        if (r.taken) continue;
        // That run is over and its number never comes back, so the event is closed with a reason.
        if (ev.run != 0 && ev.run < run->index) {
            r.taken = true;
            r.result = "not played: run " + std::to_string(ev.run) + " ended first";
            continue;
        }
        if (!is_due(s, ev, *run)) continue;
        // Set before the action is carried out, so a failed one is not tried again on every tick.
        r.taken = true;
        bool queued = false;
        r.result = carry_out(s, static_cast<int>(i), queued);
        // A queued event gets no play time here, since its message has not been placed yet; a
        // failed one keeps its reason and no time.
        if (!queued && r.result.empty()) {
            r.played = s.now();
            r.run = run->index;
        }
        // Checked after the record is filled, so the die event itself still counts as played.
        if (s.dead) return;
    }
}
