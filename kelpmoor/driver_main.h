// The production wiring of the driver's seams (the client runtime's nuvix_ calls and the
// system clock) and the whole run of the wrapper on them.
#pragma once

#include "driver_context.h"

class NUVIX_DRIVER_RUNTIME : public DRIVER_RUNTIME {
public:
    int init() override;
    int parse_init_data_file() override;
    int get_init_data(APP_INIT_DATA& init_data) override;
    bool is_standalone() override;
    void read_client_messages() override;
    DRIVER_STATUS status() override;
    void set_reread_app_info(bool value) override;
    int report_app_status(double cpu_time, double checkpoint_cpu_time,
                          double fraction_done) override;
    int report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                              int other_pid, double bytes_sent, double bytes_received) override;
    bool time_to_checkpoint() override;
    int checkpoint_completed() override;
    void finish(int status) override;
    void finish_message(int status, const char* message, bool notice) override;
    int temporary_exit(int delay, const char* reason, bool notice) override;
    int send_trickle_up(const char* variety, const char* text) override;
    int upload_file(const std::string& name) override;
    int upload_status(const std::string& name) override;
    void web_graphics_url(const char* url) override;
    void remote_desktop_addr(const char* addr) override;
    int write_graphics_status(double cpu_time, double elapsed_time,
                              double fraction_done) override;
    int cycle_logs() override;
};

// dtime and nuvix_sleep.
class SYSTEM_CLOCK : public DRIVER_CLOCK {
public:
    double now() override;
    void sleep(double seconds) override;
};

// The wrapper's run from the command line on: the real runtime and a vboxmanage
// controller, every wait of the driver and of the controller through `clock`. Returns
// main's exit status when the run ends outside the runtime's endings.
int driver_main(DRIVER_CLOCK& clock, int argc, char** argv);
