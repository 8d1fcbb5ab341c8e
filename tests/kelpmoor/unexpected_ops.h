// Test controllers: UNEXPECTED_OPS<BASE> gives every machine operation (creation,
// registration, power, snapshots, throttles, metrics, logs, floppy) a body that fails the
// running test when called and returns a failure. A test derives from it and overrides only
// what its scenario is meant to use, so a call it did not plan for shows up at once.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "vbox_common.h"

// BASE is a parameter so that the same guards can sit on top of any controller class with these
// virtuals. Every body is marked override, so the template stops compiling when BASE drops one or
// changes its signature. A virtual not listed here keeps what BASE gives it, so a new operation is
// guarded only once it is added here.
template <class BASE>
class UNEXPECTED_OPS : public BASE {
  public:
    int create_vm() override { return unexpected("create_vm"); }
    int register_vm() override { return unexpected("register_vm"); }
    int deregister_vm(bool) override { return unexpected("deregister_vm"); }
    int deregister_stale_vm() override { return unexpected("deregister_stale_vm"); }
    int poll(bool) override { return unexpected("poll"); }
    int start() override { return unexpected("start"); }
    int stop() override { return unexpected("stop"); }
    int poweroff() override { return unexpected("poweroff"); }
    int pause() override { return unexpected("pause"); }
    int resume() override { return unexpected("resume"); }
    int create_snapshot(double) override { return unexpected("create_snapshot"); }
    int cleanup_snapshots(bool) override { return unexpected("cleanup_snapshots"); }
    int restore_snapshot() override { return unexpected("restore_snapshot"); }
    // Nothing can be returned here, so the recorded test failure is the only sign of the call.
    void dump_hypervisor_logs(bool) override { unexpected("dump_hypervisor_logs"); }
    void dump_vmguestlog_entries() override { unexpected("dump_vmguestlog_entries"); }
    int is_registered() override { return unexpected("is_registered"); }
    bool is_disk_image_registered() override {
        // The comma drops the error code and yields false; returned as it is, a nonzero code would
        // convert to true and read as a registered disk.
        return unexpected("is_disk_image_registered"), false;
    }
    // These checks share one message, so the report does not tell which of them was called.
    bool is_logged_failure_vm_extensions_disabled() override { return probe(); }
    bool is_logged_failure_vm_extensions_in_use() override { return probe(); }
    bool is_logged_failure_vm_extensions_not_supported() override { return probe(); }
    bool is_logged_failure_vm_powerup() override { return probe(); }
    bool is_logged_failure_host_out_of_memory() override { return probe(); }
    bool is_logged_failure_guest_job_out_of_memory() override { return probe(); }
    // The reference argument is left unwritten, here and in the log, exit-code and floppy bodies
    // below, so the caller keeps the value it passed in.
    int get_vm_network_bytes_sent(double&) override {
        return unexpected("get_vm_network_bytes_sent");
    }
    int get_vm_network_bytes_received(double&) override {
        return unexpected("get_vm_network_bytes_received");
    }
    int get_vm_process_id() override { return unexpected("get_vm_process_id"); }
    int get_vm_exit_code(unsigned long&) override { return unexpected("get_vm_exit_code"); }
    // An error code would pass for a measured time, so zero is returned instead.
    double get_vm_cpu_time() override { return unexpected("get_vm_cpu_time"), 0.0; }
    int get_system_log(std::string&, bool, unsigned int) override {
        return unexpected("get_system_log");
    }
    int get_vm_log(std::string&, bool, unsigned int) override { return unexpected("get_vm_log"); }
    int get_trace_log(std::string&, bool, unsigned int) override {
        return unexpected("get_trace_log");
    }
    int get_startup_log(std::string&, bool, unsigned int) override {
        return unexpected("get_startup_log");
    }
    int set_network_access(bool) override { return unexpected("set_network_access"); }
    int set_cpu_usage(int) override { return unexpected("set_cpu_usage"); }
    int set_network_usage(int) override { return unexpected("set_network_usage"); }
    int read_floppy(std::string&) override { return unexpected("read_floppy"); }
    int write_floppy(std::string&) override { return unexpected("write_floppy"); }
    int lower_vm_process_priority() override { return unexpected("lower_vm_process_priority"); }
    int reset_vm_process_priority() override { return unexpected("reset_vm_process_priority"); }

  protected:
    // ADD_FAILURE records the failure without returning, so the function can still hand back a
    // value and the code under test goes on into its error path. The report points at this line
    // whichever operation was called, so the name has to be passed in.
    static int unexpected(const char* op) {
        ADD_FAILURE() << "unexpected call of " << op;
        return ERR_INVALID_PARAM;
    }
    static bool probe() { return unexpected("a failure probe"), false; }
};
