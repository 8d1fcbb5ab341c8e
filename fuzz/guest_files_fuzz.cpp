// The guest writes its trigger files with any content it likes. Whatever the bytes, the
// readers must not fault: progress stays within 0..1, a message is never longer than the
// file, and a trickle trigger carries its content up to the first NUL and is gone afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_context.h"
#include "guest_files.h"

namespace {

// Only what the trickle reader calls; every other call would be a fault here.
class TRICKLE_SINK : public DRIVER_RUNTIME {
public:
    std::string text;
    int sent = 0;
    int init() override { abort(); }
    int parse_init_data_file() override { abort(); }
    int get_init_data(APP_INIT_DATA&) override { abort(); }
    bool is_standalone() override { abort(); }
    void read_client_messages() override { abort(); }
    DRIVER_STATUS status() override { abort(); }
    void set_reread_app_info(bool) override { abort(); }
    int report_app_status(double, double, double) override { abort(); }
    int report_app_status_aux(double, double, double, int, double, double) override { abort(); }
    bool time_to_checkpoint() override { abort(); }
    int checkpoint_completed() override { abort(); }
    void finish(int) override { abort(); }
    void finish_message(int, const char*, bool) override { abort(); }
    int temporary_exit(int, const char*, bool) override { abort(); }
    int send_trickle_up(const char*, const char* t) override {
        text = t;
        ++sent;
        return 0;
    }
    int upload_file(const std::string&) override { abort(); }
    int upload_status(const std::string&) override { abort(); }
    void web_graphics_url(const char*) override { abort(); }
    void remote_desktop_addr(const char*) override { abort(); }
    int write_graphics_status(double, double, double) override { abort(); }
    int cycle_logs() override { abort(); }
};

// The readers open "shared/<name>" in the working directory, so each input is read in a
// directory of our own; the fuzzer's own relative paths need the directory it started in.
class IN_SLOT {
public:
    IN_SLOT() {
        static const std::string slot = [] {
            char tmpl[] = "/tmp/guest_files_fuzz_XXXXXX";
            if (!mkdtemp(tmpl)) abort();
            if (mkdir((std::string(tmpl) + "/" + SHARED_DIRECTORY).c_str(), 0755) != 0) abort();
            return std::string(tmpl);
        }();
        previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (previous < 0 || chdir(slot.c_str()) != 0) abort();
    }
    ~IN_SLOT() {
        if (fchdir(previous) != 0) abort();
        close(previous);
    }

private:
    int previous;
};

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IN_SLOT in_slot;
    VBOX_JOB job;
    job.fraction_done_filename = "trigger";
    job.completion_trigger_file = "trigger";
    job.temporary_exit_trigger_file = "trigger";
    job.trickle_trigger_files = {"trigger"};
    std::string path = shared_file_path("trigger");
    write_file(path, data, size);

    double fraction = -1;
    if (!read_fraction_done(fraction, job)) abort();
    if (!(fraction >= 0 && fraction <= 1)) abort();

    unsigned long exit_code = 1;
    bool is_notice = false;
    std::string message;
    read_completion_file_info(exit_code, is_notice, message, job);
    if (message.size() > size) abort();

    int delay = 1;
    read_temporary_exit_file_info(delay, is_notice, message, job);
    if (message.size() > size) abort();

    TRICKLE_SINK sink;
    check_trickle_triggers(job, sink);
    if (sink.sent != 1) abort();
    size_t text_len = strnlen(reinterpret_cast<const char*>(data), size);
    if (sink.text != std::string(reinterpret_cast<const char*>(data), text_len)) abort();
    if (shared_file_exists("trigger")) abort();
    return 0;
}
