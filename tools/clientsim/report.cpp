// The session's report: JSON for tests and scripts (layout in docs/clientsim.md), and a
// short readable summary.
#include <sys/resource.h>

#include <cmath>
#include <cstdio>

#include "error_numbers.h"
#include "json_writer.h"
#include "session.h"

namespace {

// Times in the report are kept to the millisecond; finer digits are noise.
double ms(double t) { return std::round(t * 1000) / 1000; }

// An empty time stays empty instead of turning into 0, so an event that was never played cannot be
// mistaken for one played at the very start. The inner call picks the plain double overload.
std::optional<double> ms(const std::optional<double>& t) {
    return t ? std::optional<double>(ms(*t)) : std::nullopt;
}

// Adds user and system time of clientsim alone. RUSAGE_SELF leaves out child processes, so the
// program's CPU time is not mixed in; that comes from wait4 and is kept per run. With 0.25 s user
// and 1.5 s system the result is 1.75.
double own_cpu_time() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// The values go out as they were received, without rounding by ms(), so a test can compare them
// exactly with what the application sent.
void write_status(JSON_WRITER& j, const char* key, const STATUS_MESSAGE& m) {
    j.begin_object(key);
    j.value("current_cpu_time", m.current_cpu_time);
    j.value("checkpoint_cpu_time", m.checkpoint_cpu_time);
    j.value("fraction_done", m.fraction_done);
    j.value("bytes_sent", m.bytes_sent);
    j.value("bytes_received", m.bytes_received);
    j.value("other_pid", m.other_pid);
    j.value("want_network", m.want_network);
    j.end_object();
}

// Opens an object without a key, so it may only be called while an array is open, as report_text
// does inside "runs".
void write_run(JSON_WRITER& j, const RUN_RECORD& r) {
    j.begin_object();
    j.value("index", r.index);
    j.value("pid", r.pid);
    j.value("start", ms(r.start));
    // r.end has a meaning only once end_run has set `ended`; a run whose start failed never gets
    // there and has no end in the report.
    j.value("end", r.ended ? std::optional<double>(ms(r.end)) : std::nullopt);
    j.value("start_error", r.start_error);
    // This and starting_elapsed_time are what the init data held when the run began. After a
    // restart they should be compared with the checkpoint values of the run before, which
    // prepare_restart carries over when they are present.
    j.value("wu_cpu_time", r.wu_cpu_time);
    j.value("starting_elapsed_time", ms(r.starting_elapsed_time));
    // At most one of exit_status and signal is filled, since a process either exits or is killed
    // by a signal. Both stay empty for a run that did not start.
    j.value("exit_status", r.exit_status);
    j.value("signal", r.signal);
    j.value("cpu_time", r.cpu_time);
    // Time spent suspended is already taken off: a run from 2 s to 14 s with 3 s suspended has an
    // elapsed time of 9, not 12.
    j.value("elapsed", ms(r.elapsed));
    j.value("quit_sent", r.quit_sent);
    if (r.finish) {
        j.begin_object("finish_file");
        j.value("status", r.finish->status);
        // A file without a message gives null, while one with an empty message gives an empty
        // string; a test can tell the two apart.
        if (r.finish->has_message) j.value("message", r.finish->message);
        else j.null("message");
        j.value("notice", r.finish->notice);
        j.end_object();
    } else {
        j.null("finish_file");
    }
    // A missing file is the ordinary case and adds nothing. With any other error the file was
    // there but gave no usable result, so the code and the raw text are added beside the null
    // "finish_file".
    if (r.finish_error && r.finish_error != ERR_NOT_FOUND) {
        j.value("finish_file_error", r.finish_error);
        j.value("finish_file_text", r.finish_raw);
    }
    if (r.temporary_exit) {
        j.begin_object("temporary_exit");
        j.value("delay", r.temporary_exit->delay);
        if (r.temporary_exit->has_reason) j.value("reason", r.temporary_exit->reason);
        else j.null("reason");
        j.value("notice", r.temporary_exit->notice);
        j.end_object();
    } else {
        j.null("temporary_exit");
    }
    // Same rule as for the finish file: these two keys exist only when reading failed for a reason
    // other than absence.
    if (r.temporary_exit_error && r.temporary_exit_error != ERR_NOT_FOUND) {
        j.value("temporary_exit_error", r.temporary_exit_error);
        j.value("temporary_exit_text", r.temporary_exit_raw);
    }
    j.value("lock_file_left", r.lock_file_left);
    j.value("checkpoint_cpu_time", r.checkpoint_cpu_time);
    j.value("checkpoint_elapsed_time", ms(r.checkpoint_elapsed_time));
    // The delay chosen after this run ended, with the option's cap applied. If the file asked for
    // 300 s and the cap is 2, this is 2 while "temporary_exit" still shows 300. Empty when no
    // restart was decided.
    j.value("restart_delay", r.restart_delay);
    j.end_object();
}

// Builds the whole document in memory, in a fixed order of keys. Each begin call needs its
// matching end call, or the values that follow land in the wrong object or array.
std::string report_text(const CLIENT_SESSION& s) {
    JSON_WRITER j;
    j.begin_object();
    j.value("slot", s.slot);
    j.begin_array("program");
    // Array elements have no key, hence the null pointer.
    for (const auto& a : s.opts.program) j.value(nullptr, a);
    j.end_array();
    j.value("outcome", s.outcome);
    j.value("setup_error", s.setup_error);
    j.value("timed_out", s.timed_out);
    j.value("interrupted", s.interrupted);
    j.value("client_died", s.dead);

    j.begin_array("runs");
    for (const auto& r : s.runs) write_run(j, r);
    j.end_array();

    j.begin_array("messages");
    for (const auto& m : s.messages) {
        j.begin_object();
        j.value("time", ms(m.time));
        j.value("run", m.run);
        j.value("channel", m.channel);
        j.value("text", m.text);
        j.end_object();
    }
    j.end_array();

    j.value("status_messages", s.status.messages);
    write_status(j, "last_status", s.status.values);

    j.begin_array("trickles_up");
    for (const auto& t : s.trickles) {
        j.begin_object();
        j.value("time", ms(t.time));
        j.value("run", t.run);
        j.value("error", t.error);
        j.value("variety", t.file.variety);
        j.value("text", t.file.text);
        // The raw text is added only for a file that could not be read properly.
        if (t.error) j.value("file_text", t.raw);
        j.end_object();
    }
    j.end_array();

    j.begin_array("upload_requests");
    for (const auto& u : s.upload_requests) {
        j.begin_object();
        j.value("time", ms(u.time));
        j.value("run", u.run);
        j.value("name", u.name);
        j.end_object();
    }
    j.end_array();

    j.begin_object("graphics");
    j.value("web_graphics_url", s.web_graphics_url);
    j.value("remote_desktop_addr", s.remote_desktop_addr);
    j.end_object();

    j.begin_object("heartbeats");
    j.value("sent", s.heartbeats_sent);
    j.value("unread", s.heartbeats_unread);
    j.end_object();

    j.begin_array("script");
    for (size_t i = 0; i < s.events.size(); i++) {
        const SCRIPT_EVENT& ev = s.events[i];
        // Events and records are matched by index. run_session creates the records, so a session
        // that never got that far has none, and an empty record takes their place. Binding the
        // result to a const reference keeps that temporary alive for the whole loop body.
        const EVENT_RECORD& r = i < s.event_records.size() ? s.event_records[i] : EVENT_RECORD();
        j.begin_object();
        j.value("line", ev.line);
        j.value("action", script_action_name(ev.action));
        j.value("text", ev.text);
        j.value("played", ms(r.played));
        j.value("run", r.run);
        j.value("result", r.result);
        j.end_object();
    }
    j.end_array();

    const double wall = s.now();
    j.value("wall_time", ms(wall));
    j.value("clientsim_cpu_time", own_cpu_time());
    j.end_object();
    return j.text();
}

// "-" marks a value the application has not reported, as opposed to a reported 0.
std::string optional_number(const std::optional<double>& v) {
    char buf[64];
    if (!v) return "-";
    snprintf(buf, sizeof buf, "%g", *v);
    return buf;
}

}  // namespace

// Returns 0, ERR_FOPEN or ERR_FWRITE. An existing file at the path is replaced.
int write_report(const CLIENT_SESSION& s, const std::string& path) {
    const std::string text = report_text(s);
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return ERR_FOPEN;
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write. Its result matters too:
    // buffered data may only reach the disk here, and a full disk can show up at this point.
    return fclose(f) == 0 && written ? 0 : ERR_FWRITE;
}

void print_summary(const CLIENT_SESSION& s, FILE* out) {
    fprintf(out, "clientsim: slot %s, program %s\n", s.slot.c_str(), s.program_path.c_str());
    for (const auto& r : s.runs) {
        fprintf(out, "  run %d: pid %d, %.1f-%.1f s, ", r.index, r.pid, r.start, r.end);
        // The start error is tested first, as such a run has neither signal nor exit status. The
        // next tests ask whether the optionals are filled, not for their value, so a status of 0
        // is still printed.
        if (r.start_error) fprintf(out, "not started (%d)", r.start_error);
        else if (r.signal) fprintf(out, "signal %d", *r.signal);
        else if (r.exit_status) fprintf(out, "exit status %d", *r.exit_status);
        else fprintf(out, "still running");
        if (r.finish) fprintf(out, ", finish file status %d", r.finish->status);
        if (r.temporary_exit) {
            fprintf(out, ", temporary exit (delay %d s, \"%s\")", r.temporary_exit->delay,
                    r.temporary_exit->reason.c_str());
        }
        if (r.restart_delay) fprintf(out, ", restarted after %.1f s", *r.restart_delay);
        fprintf(out, "\n");
    }
    int played = 0;
    // Counts events with a play time; those skipped, failed or dropped before delivery have none.
    for (const auto& r : s.event_records) played += r.played ? 1 : 0;
    fprintf(out, "  messages %zu (status %d), trickles up %zu, upload requests %zu\n",
            s.messages.size(), s.status.messages, s.trickles.size(), s.upload_requests.size());
    const STATUS_MESSAGE& st = s.status.values;
    fprintf(out, "  last status: cpu %s s, checkpoint cpu %s s, fraction done %s\n",
            optional_number(st.current_cpu_time).c_str(),
            optional_number(st.checkpoint_cpu_time).c_str(),
            optional_number(st.fraction_done).c_str());
    fprintf(out, "  heartbeats sent %d, script actions played %d of %zu\n", s.heartbeats_sent,
            played, s.events.size());
    const double wall = s.now();
    const double cpu = own_cpu_time();
    // 0.03 s of CPU in 12 s prints as 0.25%. The test on `wall` avoids a division by zero.
    fprintf(out, "  clientsim used %.3f s of CPU in %.1f s (%.2f%% of a core)\n", cpu, wall,
            wall > 0 ? 100 * cpu / wall : 0.0);
    fprintf(out, "  outcome: %s\n", s.outcome.c_str());
}
