// The graphics status file and the graphics program's mapped file.
#include "graphics_status.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"

using namespace nuvix_runtime;

namespace {

// "nuvix_<prog_name>_<slot>" in the working directory.
std::string graphics_shmem_name(const char* prog_name) {
    int slot;
    {
        // A re-read of the init data replaces the whole record under this lock, so the slot is
        // copied out under it and the name is built after release. Program "viewer" in slot 3
        // gives "nuvix_viewer_3".
        std::lock_guard<std::mutex> lock(aid_mutex);
        slot = aid.slot;
    }
    return "nuvix_" + std::string(prog_name) + "_" + std::to_string(slot);
}

// The five request fields inside <nuvix_status>, up to its end tag. False when the input
// ends first.
bool parse_status_fields(XML_PARSER& xp, NUVIX_STATUS& status) {
    // A non-zero get_tag ends the input. Unknown tags match no field and are passed over, and a
    // field that is absent keeps the 0 the caller put there.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // The end tag is consumed here, so the caller's loop carries on with whatever follows the
        // nested element.
        if (!strcmp(xp.parsed_tag, "/nuvix_status")) return true;
        if (xp.parse_int("no_heartbeat", status.no_heartbeat)) continue;
        if (xp.parse_int("suspended", status.suspended)) continue;
        if (xp.parse_int("quit_request", status.quit_request)) continue;
        if (xp.parse_int("abort_request", status.abort_request)) continue;
        if (xp.parse_int("network_suspended", status.network_suspended)) continue;
    }
    return false;
}

}  // namespace

int nuvix_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    NUVIX_STATUS status;
    nuvix_get_status(&status);
    FILE_REPLACEMENT out(GRAPHICS_STATUS_FILE);
    FILE* f = out.f;
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    mf.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <nuvix_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </nuvix_status>\n"
        "</graphics_status>\n",
        dtime(), cpu_time, elapsed_time, fraction_done, status.no_heartbeat, status.suspended,
        status.quit_request, status.abort_request, status.network_suspended);
    // A full disk shows only when the buffer is written out: a half file is not a success.
    // A file that cannot be put in its place could not be created.
    const int retval = out.commit();
    return retval == ERR_WRITE || retval == 0 ? retval : ERR_FOPEN;
}

int nuvix_parse_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, NUVIX_STATUS* status) {
    FILE* f = nuvix_fopen(GRAPHICS_STATUS_FILE, "r");
    if (!f) return ERR_FOPEN;
    *updated_time = *cpu_time = *elapsed_time = *fraction_done = 0;
    *status = NUVIX_STATUS{};
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Only the closing graphics_status tag turns this into 0, so a wrong root element or a file
    // cut short mid-write both end as ERR_XML_PARSE.
    int retval = ERR_XML_PARSE;
    if (xp.parse_start("graphics_status")) {
        while (!xp.get_tag()) {
            if (!xp.is_tag) continue;
            if (!strcmp(xp.parsed_tag, "/graphics_status")) {
                retval = 0;
                break;
            }
            if (xp.parse_double("updated_time", *updated_time)) continue;
            if (xp.parse_double("cpu_time", *cpu_time)) continue;
            if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
            if (xp.parse_double("fraction_done", *fraction_done)) continue;
            // When the nested element is cut short, the break leaves retval at the error; when it
            // is complete, the loop goes on to the next tag.
            if (!strcmp(xp.parsed_tag, "nuvix_status") && !parse_status_fields(xp, *status)) {
                break;
            }
        }
    }
    fclose(f);
    return retval;
}

void* nuvix_graphics_make_shmem(const char* prog_name, size_t size) {
    const std::string path = graphics_shmem_name(prog_name);
    void* p = nullptr;
    if (create_shmem_mmap(path.c_str(), size, &p)) return nullptr;
    // Sets the mode explicitly, so the process's umask has no say in who can attach.
    if (chmod(path.c_str(), 0660) != 0) {
        // The caller gets only null and could not release the mapping itself.
        detach_shmem_mmap(p, size);
        return nullptr;
    }
    return p;
}

void* nuvix_graphics_get_shmem(const char* prog_name) {
    // Finds the file only if the program name and slot equal those used at creation; the mapping's
    // size is not reported to the caller.
    const std::string path = graphics_shmem_name(prog_name);
    void* p = nullptr;
    if (attach_shmem_mmap(path.c_str(), &p)) return nullptr;
    return p;
}
