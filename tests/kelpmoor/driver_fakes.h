// Stand-ins for what the driver acts through: a controller that records every operation and
// answers as a test sets it up, a runtime that records every call and plays the client's
// requests, and a clock that only moves when the driver sleeps or a test moves it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver_context.h"
#include "unexpected_ops.h"
#include "vbox_common.h"

class FAKE_CLOCK : public DRIVER_CLOCK {
public:
    double t = 1'000'000;
    double slept = 0;  // sum of every sleep
    double now() override { return t; }
    void sleep(double seconds) override {
        t += seconds;
        slept += seconds;
    }
};

// What the runtime was asked to do, in order, as one line per call ("finish 194",
// "temporary_exit 86400 VM job unmanageable, restarting later. 0" ...), plus the details
// tests look at most.
class RECORDING_RUNTIME : public DRIVER_RUNTIME {
public:
    DRIVER_STATUS client;          // what status() answers
    bool checkpoint_allowed = false;
    int report_result = 0;         // of report_app_status and report_app_status_aux
    // The status channel as the client has it: one message, taken by the client when the
    // test says (client_reads_status). A report while it is full is refused with -103.
    bool status_channel = false;
    bool status_channel_full = false;
    void client_reads_status() { status_channel_full = false; }
    int temporary_exit_result = 0; // 0: the process would have ended here
    int trickle_result = 0;
    int upload_result = 0;
    std::function<int(const std::string&)> upload_status_of = [](const std::string&) {
        return -161;
    };
    std::function<void(APP_INIT_DATA&)> init_data_source;  // fills get_init_data's record

    std::vector<std::string> calls;
    struct TRICKLE {
        std::string variety, text;
    };
    std::vector<TRICKLE> trickles;
    std::vector<std::string> uploads_requested;
    std::vector<std::string> upload_status_queries;
    struct STATUS_REPORT {
        double cpu_time, checkpoint_cpu_time, fraction_done;
    };
    std::vector<STATUS_REPORT> status_reports;
    struct AUX_REPORT {
        double cpu_time, checkpoint_cpu_time, fraction_done;
        int other_pid;
        double bytes_sent, bytes_received;
    };
    std::vector<AUX_REPORT> aux_reports;
    std::vector<AUX_REPORT> accepted_aux_reports;
    int checkpoints_completed = 0;
    int graphics_status_writes = 0;
    int logs_cycled = 0;  // calls of cycle_logs
    // Set once an ending call was made: the last ending, as in `calls`.
    std::string ending;

    int init() override { return 0; }
    int parse_init_data_file() override {
        calls.push_back("parse_init_data_file");
        return 0;
    }
    int get_init_data(APP_INIT_DATA& init_data) override {
        if (init_data_source) init_data_source(init_data);
        return 0;
    }
    bool is_standalone() override { return false; }
    // Requests the client places on its channels: the next read_client_messages takes them
    // into `client`, as the real runtime's reading does, and clears this.
    std::function<void(DRIVER_STATUS&)> placed;
    int messages_read = 0;
    void read_client_messages() override {
        ++messages_read;
        if (placed) std::exchange(placed, nullptr)(client);
    }
    DRIVER_STATUS status() override { return client; }
    void set_reread_app_info(bool value) override { client.reread_app_info = value; }
    int report_app_status(double cpu, double checkpoint_cpu, double fraction) override {
        status_reports.push_back({cpu, checkpoint_cpu, fraction});
        return place_status();
    }
    int report_app_status_aux(double cpu, double checkpoint_cpu, double fraction, int pid,
                              double sent, double received) override {
        aux_reports.push_back({cpu, checkpoint_cpu, fraction, pid, sent, received});
        int retval = place_status();
        if (retval == 0) accepted_aux_reports.push_back(aux_reports.back());
        return retval;
    }
    bool time_to_checkpoint() override { return checkpoint_allowed; }
    int place_status() {
        if (report_result) return report_result;
        if (!status_channel) return 0;
        if (status_channel_full) return -103;
        status_channel_full = true;
        return 0;
    }
    int checkpoint_completed() override {
        ++checkpoints_completed;
        calls.push_back("checkpoint_completed");
        return 0;
    }
    void finish(int status) override { end("finish " + std::to_string(status)); }
    void finish_message(int status, const char* message, bool notice) override {
        end("finish_message " + std::to_string(status) + " " + (message ? message : "(null)") +
            " " + std::to_string(notice));
    }
    int temporary_exit(int delay, const char* reason, bool notice) override {
        std::string line = "temporary_exit " + std::to_string(delay) + " " +
                           (reason ? reason : "(null)") + " " + std::to_string(notice);
        if (temporary_exit_result != 0) {
            calls.push_back(line + " (failed)");
            return temporary_exit_result;
        }
        end(line);
        return 0;
    }
    int send_trickle_up(const char* variety, const char* text) override {
        trickles.push_back({variety, text});
        return trickle_result;
    }
    int upload_file(const std::string& name) override {
        uploads_requested.push_back(name);
        return upload_result;
    }
    int upload_status(const std::string& name) override {
        upload_status_queries.push_back(name);
        return upload_status_of(name);
    }
    void web_graphics_url(const char* url) override { calls.push_back(std::string("url ") + url); }
    void remote_desktop_addr(const char* addr) override {
        calls.push_back(std::string("rd ") + addr);
    }
    int write_graphics_status(double, double, double) override {
        ++graphics_status_writes;
        return 0;
    }
    int cycle_logs() override {
        ++logs_cycled;
        return 0;
    }

private:
    void end(const std::string& line) {
        calls.push_back(line);
        ending = line;
    }
};

// A controller that touches nothing: every operation the supervision loop uses is recorded
// in `calls` and answers with the result a test set; any other operation fails the test.
// `on_poll` runs at every poll, before it answers, so a test can change the machine or the
// client between passes.
class FAKE_VM : public UNEXPECTED_OPS<VBOX_VM> {
public:
    std::vector<std::string> calls;
    std::function<void()> on_poll;
    int poll_result = 0;
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    int network_read_result = 0;
    double bytes_sent_total = 0;
    double bytes_received_total = 0;
    unsigned long exit_code = 0;
    double cpu_time = 0;
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    std::vector<double> snapshots;  // elapsed time of each create_snapshot
    std::vector<int> cpu_caps;
    std::vector<int> network_limits;

    FAKE_VM() { vm_state = VM_STATE::running; }

    // What check_vm_notices answers: no notice available unless a test says so. A state
    // line is told once; a process end stays.
    VM_NOTICES notices;
    VM_NOTICES check_vm_notices() override {
        VM_NOTICES told = notices;
        notices.state_line = false;
        return told;
    }
    int poll(bool log_state) override {
        calls.push_back(log_state ? "poll true" : "poll false");
        if (on_poll) on_poll();
        return poll_result;
    }
    int stop() override {
        vm_state = VM_STATE::off;
        return record("stop");
    }
    int poweroff() override {
        vm_state = VM_STATE::off;
        return record("poweroff");
    }
    int pause() override {
        record("pause");
        if (pause_result == 0) vm_state = VM_STATE::paused;
        return pause_result;
    }
    int resume() override {
        record("resume");
        if (resume_result == 0) vm_state = VM_STATE::running;
        return resume_result;
    }
    int create_snapshot(double elapsed_time) override {
        snapshots.push_back(elapsed_time);
        record("create_snapshot");
        return snapshot_result;
    }
    void cleanup() override {
        // As the real one: a machine that is online, or stuck in a Guru Meditation, is
        // powered off; one that is down (aborted, say) is left as it is.
        if (online() || vm_state == VM_STATE::stuck) vm_state = VM_STATE::off;
        record("cleanup");
    }
    void dump_hypervisor_logs(bool include_vm_logs) override {
        record(include_vm_logs ? "dump_hypervisor_logs true" : "dump_hypervisor_logs false");
    }
    void dump_hypervisor_status_reports() override { record("dump_hypervisor_status_reports"); }
    bool is_logged_failure_host_out_of_memory() override { return host_out_of_memory; }
    bool is_logged_failure_guest_job_out_of_memory() override { return guest_out_of_memory; }
    int get_vm_network_bytes_sent(double& bytes) override {
        record("get_vm_network_bytes_sent");
        if (network_read_result == 0) bytes = bytes_sent_total;
        return network_read_result;
    }
    int get_vm_network_bytes_received(double& bytes) override {
        record("get_vm_network_bytes_received");
        if (network_read_result == 0) bytes = bytes_received_total;
        return network_read_result;
    }
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return 0;
    }
    double get_vm_cpu_time() override {
        record("get_vm_cpu_time");
        return cpu_time;
    }
    int set_network_access(bool enabled) override {
        network_suspended = !enabled;
        return record(enabled ? "set_network_access true" : "set_network_access false");
    }
    int set_cpu_usage(int percent) override {
        cpu_caps.push_back(percent);
        return 0;
    }
    int set_network_usage(int kilobytes) override {
        network_limits.push_back(kilobytes);
        return 0;
    }
    int reset_vm_process_priority() override { return record("reset_vm_process_priority"); }

    // Not used by the loop.
    int initialize() override { return unexpected("initialize"); }
    bool is_system_ready(std::string&) override { return unexpected("is_system_ready"), false; }
    bool is_extpack_installed() override { return unexpected("is_extpack_installed"), false; }
    int get_guest_additions(std::string&) override { return unexpected("get_guest_additions"); }
    int get_default_network_interface(std::string&) override {
        return unexpected("get_default_network_interface");
    }

    int count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }

private:
    int record(const std::string& call) {
        calls.push_back(call);
        return 0;
    }
};
