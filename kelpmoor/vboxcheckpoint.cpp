#include "vboxcheckpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "str_util.h"
#include "vboxlogging.h"

namespace {

// Writes the formatted text into `path` so that readers, and the file after a crash, see
// either the old content or all of the new: the text goes to a temporary file beside it,
// reaches the disk, and is renamed over the old file. 0, or the error of the step that
// failed (the old file is then untouched and the temporary one removed).
int replace_file(const char* path, const char* format, va_list ap) {
    FILE_REPLACEMENT out(path);
    if (!out.f) return ERR_FOPEN;
    if (vfprintf(out.f, format, ap) < 0) return ERR_WRITE;
    int retval = out.commit(true);
    if (retval) return retval;
    // Makes the rename itself durable. Not every file system syncs directories, and the
    // new content is in place either way, so a failure here is not one of the write.
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// replace_file, with one log line when it fails.
void write_file(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_file(const char* path, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int retval = replace_file(path, format, ap);
    va_end(ap);
    if (retval) {
        vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s: %s (%d)", path,
                    nuvixerror(retval), retval);
    }
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    // The program's own file: a link there would have a host file read as the checkpoint.
    const int fd = nuvix_open_slot_file(CHECKPOINT_FILENAME, O_RDONLY);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        if (fd >= 0) close(fd);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int retval = parse(xp);
    fclose(f);
    return retval;
}

int VBOX_CHECKPOINT::parse(XML_PARSER& xp) {
    // A damaged file can repeat an unknown element without bound.
    VBOX_WARNING_COUNT warnings;
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (!strcmp(xp.parsed_tag, "/vbox_checkpoint")) return 0;
            if (xp.parse_double("elapsed_time", elapsed_time)) continue;
            if (xp.parse_double("cpu_time", cpu_time)) continue;
            if (xp.parse_int("webapi_port", webapi_port)) continue;
            if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        }
        vboxlog_warning("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::write() {
    // A failure is logged; the task carries on with the previous checkpoint in place.
    write_file(CHECKPOINT_FILENAME,
                 "<vbox_checkpoint>\n"
                 "    <elapsed_time>%f</elapsed_time>\n"
                 "    <cpu_time>%f</cpu_time>\n"
                 "    <webapi_port>%d</webapi_port>\n"
                 "    <remote_desktop_port>%d</remote_desktop_port>\n"
                 "</vbox_checkpoint>\n",
                 elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    if (!nuvix_file_exists(WEBAPI_FILENAME)) {
        write_file(WEBAPI_FILENAME, "<webapi>\n  <host_port>%d</host_port>\n</webapi>\n",
                     webapi_port);
    }
    if (!nuvix_file_exists(REMOTEDESKTOP_FILENAME)) {
        write_file(REMOTEDESKTOP_FILENAME,
                     "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                     remote_desktop_port);
    }
    return 0;
}

std::string VBOX_CHECKPOINT::impossible_value() const {
    char text[128];
    const struct {
        const char* name;
        double value;
    } times[] = {{"an elapsed time", elapsed_time}, {"a CPU time", cpu_time}};
    for (const auto& t : times) {
        // Written so that NaN fails it too.
        if (!(t.value >= 0 && t.value <= CHECKPOINT_MAX_SECONDS)) {
            snprintf(text, sizeof text, "%s of %g seconds", t.name, t.value);
            return text;
        }
    }
    const struct {
        const char* name;
        int value;
    } ports[] = {{"a web application port", webapi_port},
                 {"a remote desktop port", remote_desktop_port}};
    for (const auto& p : ports) {
        if (p.value < 0 || p.value > 65535) {
            snprintf(text, sizeof text, "%s of %d", p.name, p.value);
            return text;
        }
    }
    return "";
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}
