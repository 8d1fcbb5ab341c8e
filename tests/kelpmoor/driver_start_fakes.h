// Stand-ins for what the driver acts through: a controller that plays a machine, a runtime
// that records every call and an ending instead of leaving, and a clock that moves only
// when the driver sleeps. All three write one shared timeline of events, so a test can see
// the order of what happened (the pause before a temporary exit, the clean-up before a
// finish, the note before the ending).
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_init_data.h"
#include "driver_context.h"
#include "floppyio.h"
#include "slot_dir.h"
#include "vbox_common.h"

using DRIVER_EVENTS = std::vector<std::string>;

inline std::string event_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string event_text(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// Seconds since 1970 that only sleeping moves on.
class FAKE_CLOCK : public DRIVER_CLOCK {
public:
    explicit FAKE_CLOCK(DRIVER_EVENTS& events_) : events(events_) {}
    double now() override { return time; }
    void sleep(double seconds) override {
        events.push_back(event_text("sleep(%g)", seconds));
        time += seconds;
    }

    double time = 1'700'000'000;
    DRIVER_EVENTS& events;
};

// A machine as the driver sees it. Every VirtualBox operation is recorded; the results and
// the state that poll leaves are set by the test.
class FAKE_VM : public VBOX_VM {
public:
    explicit FAKE_VM(DRIVER_EVENTS& events_) : events(events_) {}

    int initialize() override {
        record("initialize");
        return initialize_result;
    }
    bool is_system_ready(std::string& message) override {
        record("is_system_ready");
        if (!system_ready) message = not_ready_message;
        return system_ready;
    }
    int run(bool do_restore) override {
        record(event_text("run(%s)", do_restore ? "true" : "false"));
        return run_result;
    }
    int poll(bool log_state) override {
        record(event_text("poll(%s)", log_state ? "true" : "false"));
        if (on_poll) on_poll(*this, log_state);
        return 0;
    }
    void cleanup() override { record("cleanup"); }
    void dump_hypervisor_logs(bool include_vm_logs) override {
        record(event_text("dump_hypervisor_logs(%s)", include_vm_logs ? "true" : "false"));
    }
    int lower_vm_process_priority() override { return record("lower_vm_process_priority"); }
    int reset_vm_process_priority() override { return record("reset_vm_process_priority"); }
    bool is_logged_failure_vm_extensions_disabled() override { return extensions_disabled; }
    bool is_logged_failure_vm_extensions_not_supported() override {
        return extensions_not_supported;
    }
    bool is_logged_failure_vm_extensions_in_use() override { return extensions_in_use; }
    bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
    bool is_logged_failure_vm_powerup() override { return false; }
    bool is_logged_failure_guest_job_out_of_memory() override { return false; }
    // As the controller does: the channel takes the message when the job enables it and
    // the machine was created in this run.
    int write_floppy(std::string& data) override {
        record("write_floppy");
        if (!enable_floppyio || !floppy_channel) return 1;
        floppy_channel->send(data);
        return 0;
    }
    int read_floppy(std::string&) override { return record("read_floppy"), 1; }

    // Operations the start-up and the machine start never use directly.
    int create_vm() override { return record("create_vm"); }
    int register_vm() override { return record("register_vm"); }
    int deregister_vm(bool delete_media) override {
        return record(delete_media ? "deregister_vm(true)" : "deregister_vm(false)");
    }
    int deregister_stale_vm() override { return record("deregister_stale_vm"); }
    int start() override { return record("start"); }
    int stop() override { return record("stop"); }
    int poweroff() override { return record("poweroff"); }
    int pause() override { return record("pause"); }
    int resume() override { return record("resume"); }
    int create_snapshot(double) override { return record("create_snapshot"); }
    int cleanup_snapshots(bool) override { return record("cleanup_snapshots"); }
    int restore_snapshot() override { return record("restore_snapshot"); }
    void dump_hypervisor_status_reports() override { record("dump_hypervisor_status_reports"); }
    void dump_vmguestlog_entries() override { record("dump_vmguestlog_entries"); }
    int is_registered() override { return record("is_registered"); }
    bool is_disk_image_registered() override { return record("is_disk_image_registered"), false; }
    bool is_extpack_installed() override { return record("is_extpack_installed"), false; }
    int get_guest_additions(std::string&) override { return record("get_guest_additions"); }
    int get_default_network_interface(std::string&) override {
        return record("get_default_network_interface");
    }
    int get_vm_network_bytes_sent(double&) override { return record("get_vm_network_bytes_sent"); }
    int get_vm_network_bytes_received(double&) override {
        return record("get_vm_network_bytes_received");
    }
    int get_vm_process_id() override { return record("get_vm_process_id"); }
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return record("get_vm_exit_code");
    }
    double get_vm_cpu_time() override { return record("get_vm_cpu_time"), 0.0; }
    int get_system_log(std::string&, bool, unsigned int) override { return record("get_system_log"); }
    int get_vm_log(std::string&, bool, unsigned int) override { return record("get_vm_log"); }
    int get_trace_log(std::string&, bool, unsigned int) override { return record("get_trace_log"); }
    int get_startup_log(std::string&, bool, unsigned int) override {
        return record("get_startup_log");
    }
    int set_network_access(bool) override { return record("set_network_access"); }
    int set_cpu_usage(int) override { return record("set_cpu_usage"); }
    int set_network_usage(int) override { return record("set_network_usage"); }

    int initialize_result = 0;
    bool system_ready = true;
    std::string not_ready_message;
    int run_result = 0;
    // Called by every poll after recording it: sets online, restoring and the rest.
    std::function<void(FAKE_VM&, bool)> on_poll;
    unsigned long exit_code = 0;  // what get_vm_exit_code gives
    bool extensions_disabled = false;
    bool extensions_not_supported = false;
    bool extensions_in_use = false;
    bool host_out_of_memory = false;
    DRIVER_EVENTS& events;

private:
    int record(const std::string& event) {
        events.push_back(event);
        return 0;
    }
};

// A runtime whose endings are recorded and return, so the test sees what the process would
// have ended with.
class RECORDING_RUNTIME : public DRIVER_RUNTIME {
public:
    struct ENDING {
        std::string kind;    // "finish", "finish_message" or "temporary_exit"
        int value = 0;       // the status, or the delay
        std::optional<std::string> text;  // message or reason; none for a null pointer
        bool notice = false;
    };

    explicit RECORDING_RUNTIME(DRIVER_EVENTS& events_) : events(events_) {}

    int init() override { return record("init"), init_result; }
    int parse_init_data_file() override { return record("parse_init_data_file"); }
    int get_init_data(APP_INIT_DATA& init_data) override {
        init_data = client_init_data;
        return record("get_init_data");
    }
    bool is_standalone() override { return standalone; }
    void read_client_messages() override {}
    DRIVER_STATUS status() override { return client_status; }
    void set_reread_app_info(bool value) override {
        client_status.reread_app_info = value;
        record(event_text("set_reread_app_info(%d)", value));
    }
    int report_app_status(double cpu, double checkpoint_cpu, double fraction) override {
        record(event_text("report_app_status(%g, %g, %g)", cpu, checkpoint_cpu, fraction));
        return report_result;
    }
    int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction, int pid,
                              double sent, double received) override {
        record(event_text("report_app_status_aux(%g, %g, %g, %d, %g, %g)", cpu, checkpoint_cpu,
                          fraction, pid, sent, received));
        return report_result;
    }
    bool time_to_checkpoint() override { return record("time_to_checkpoint"), false; }
    int checkpoint_completed() override { return record("checkpoint_completed"); }
    void finish(int status) override {
        end({"finish", status, std::nullopt, false});
        record(event_text("finish(%d)", status));
    }
    void finish_message(int status, const char* message, bool notice) override {
        end({"finish_message", status, text_of(message), notice});
        record(event_text("finish_message(%d)", status));
    }
    int temporary_exit(int delay, const char* reason, bool notice) override {
        end({"temporary_exit", delay, text_of(reason), notice});
        record(event_text("temporary_exit(%d)", delay));
        return temporary_exit_result;
    }
    int send_trickle_up(const char*, const char*) override { return record("send_trickle_up"); }
    int upload_file(const std::string&) override { return record("upload_file"); }
    int upload_status(const std::string&) override { return record("upload_status"); }
    void web_graphics_url(const char* url) override {
        record(event_text("web_graphics_url(%s)", url));
    }
    void remote_desktop_addr(const char* addr) override {
        record(event_text("remote_desktop_addr(%s)", addr));
    }
    int write_graphics_status(double, double, double) override {
        return record("write_graphics_status");
    }
    int cycle_logs() override { return record("cycle_logs"); }

    APP_INIT_DATA client_init_data;
    bool standalone = false;
    DRIVER_STATUS client_status;
    int report_result = 0;
    // 0: the exit "happened"; ERR_FOPEN plays a request file that could not be written.
    int temporary_exit_result = 0;
    std::vector<ENDING> endings;
    int init_result = 0;
    DRIVER_EVENTS& events;

private:
    static std::optional<std::string> text_of(const char* text) {
        if (!text) return std::nullopt;
        return std::string(text);
    }
    void end(const ENDING& ending) { endings.push_back(ending); }
    int record(const std::string& event) {
        events.push_back(event);
        return 0;
    }
};

// Matchers for the one ending a run had.
MATCHER_P(Finished, status, "") {
    return arg.kind == "finish" && arg.value == status;
}
MATCHER_P3(TemporaryExit, delay, reason, notice, "") {
    return arg.kind == "temporary_exit" && arg.value == delay && arg.text &&
           *arg.text == std::string(reason) && arg.notice == notice;
}

// A slot directory with a driver context over the three stand-ins; the wrapper's log is
// captured from the start of the test and read with log().
class DriverTest : public SlotDirTest {
protected:
    void SetUp() override {
        SlotDirTest::SetUp();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    void TearDown() override {
        if (capturing) testing::internal::GetCapturedStderr();
        SlotDirTest::TearDown();
    }
    // The wrapper's log so far; ends the capture.
    const std::string& log() {
        if (capturing) {
            captured = testing::internal::GetCapturedStderr();
            capturing = false;
        }
        return captured;
    }
    // The events without those named in `noise` (the waiting loop's polls and sleeps).
    DRIVER_EVENTS events_without(std::initializer_list<std::string> noise) const {
        DRIVER_EVENTS out;
        for (const std::string& e : events) {
            if (std::find(noise.begin(), noise.end(), e) == noise.end()) out.push_back(e);
        }
        return out;
    }

    DRIVER_EVENTS events;
    FAKE_CLOCK clock{events};
    FAKE_VM vm{events};
    RECORDING_RUNTIME runtime{events};
    APP_INIT_DATA init_data;
    DRIVER_CONTEXT ctx{vm, init_data, runtime, clock};

private:
    bool capturing = false;
    std::string captured;
};
