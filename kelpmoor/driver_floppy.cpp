// The init-data hand-off: one message into the floppy channel once the machine is online,
// for guests that cannot use the shared directory.
#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "driver_context.h"
#include "util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// The client's init-data file in the slot directory, sent as it stands.
constexpr const char* INIT_DATA_FILENAME = "init_data.xml";

// The guest reads the message line by line, so a value cannot be allowed to hold a line
// end: a user name with one would add or replace the lines after it.
std::string one_line(const char* value) {
    std::string text(value);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string formatted(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// NAME=value lines, in the order the guest expects them.
std::string variable_lines(const APP_INIT_DATA& aid) {
    std::string text;
    text += "NUVIX_USERNAME=" + one_line(aid.user_name) + "\n";
    text += "NUVIX_AUTHENTICATOR=" + one_line(aid.authenticator) + "\n";
    text += "NUVIX_USERID=" + std::to_string(aid.userid) + "\n";
    text += "NUVIX_HOSTID=" + std::to_string(aid.hostid) + "\n";
    text += "NUVIX_USER_TOTAL_CREDIT=" + formatted("%.17g", aid.user_total_credit) + "\n";
    text += "NUVIX_HOST_TOTAL_CREDIT=" + formatted("%.17g", aid.host_total_credit) + "\n";
    return text;
}

}  // namespace

void set_floppy_image(APP_INIT_DATA& init_data, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_tamo_dataformat) {
        text = variable_lines(init_data);
    } else if (read_file_string(INIT_DATA_FILENAME, text)) {
        vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    // Sent once per run; a channel that is not there (a re-used machine) sends nothing.
    vm.write_floppy(text);
}
