// The port announcements of a started machine: the client shows the user where the guest's
// web application and remote desktop can be reached.
#include <string>

#include "driver_context.h"
#include "filesys.h"
#include "vbox_common.h"
#include "vboxlogging.h"

void report_web_graphics_url(DRIVER_CONTEXT& ctx) {
    // A task with its own graphics program announces nothing.
    if (!ctx.vm.pf_host_port || nuvix_file_exists("graphics_app")) return;
    std::string url = "http://localhost:" + std::to_string(ctx.vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url.c_str());
    ctx.runtime.web_graphics_url(url.c_str());
}

void report_remote_desktop_info(DRIVER_CONTEXT& ctx) {
    if (!ctx.vm.rd_host_port) return;
    std::string address = "localhost:" + std::to_string(ctx.vm.rd_host_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", address.c_str());
    ctx.runtime.remote_desktop_addr(address.c_str());
}
