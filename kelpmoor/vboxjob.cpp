/*
 * Turns the XML job description into a VBOX_JOB. The constant tables tie scalar element names to
 * fields, and both the readers and the name lookups walk them. VBOX_JOB::parse offers each tag
 * first to the scalar readers, then to the list readers, then to the port forward parser, and what
 * is left over is logged as a refused value or as unexpected text. A malformed value or a faulty
 * forward does not end the parse: the result is an error only when the file cannot be opened, its
 * root is wrong, or reading stops before the closing root tag.
 */
#include "vboxjob.h"

#include "file_names.h"

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "vboxlogging.h"

namespace {

// The highest TCP port; a range of forwards ends there.
constexpr int last_tcp_port = 65535;

// The job's scalar elements, each named like its field.
struct TextElement {
    const char* name;
    // A pointer to a member, not to a string: it names the field in whichever job is passed later,
    // as job.*e.field, so one constant table serves every VBOX_JOB.
    std::string VBOX_JOB::*field;
};
struct NumberElement {
    const char* name;
    double VBOX_JOB::*field;
};
struct FlagElement {
    const char* name;
    bool VBOX_JOB::*field;
};
struct IntElement {
    const char* name;
    int VBOX_JOB::*field;
};

// A row in one of these four tables is all a scalar element needs: parse_scalar, job_element_kind
// and job_element_names pick it up from here. The field's type decides which table it belongs in.
constexpr TextElement text_elements[] = {
    {"vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type},
    {"vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model},
    {"os_name", &VBOX_JOB::os_name},
    {"fraction_done_filename", &VBOX_JOB::fraction_done_filename},
    {"heartbeat_filename", &VBOX_JOB::heartbeat_filename},
    {"completion_trigger_file", &VBOX_JOB::completion_trigger_file},
    {"temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file},
};
constexpr NumberElement number_elements[] = {
    {"memory_size_mb", &VBOX_JOB::memory_size_mb},
    {"job_duration", &VBOX_JOB::job_duration},
    {"minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval},
    {"minimum_heartbeat_interval", &VBOX_JOB::minimum_heartbeat_interval},
};
constexpr FlagElement flag_elements[] = {
    {"enable_tamo_dataformat", &VBOX_JOB::enable_tamo_dataformat},
    {"enable_network", &VBOX_JOB::enable_network},
    {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
    {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
    {"enable_scratch_directory", &VBOX_JOB::enable_scratch_directory},
    {"enable_floppyio", &VBOX_JOB::enable_floppyio},
    {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
    {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
    {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
    {"enable_qlat", &VBOX_JOB::enable_qlat},
    {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
    {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
    {"disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints},
};
constexpr IntElement int_elements[] = {
    {"pf_guest_port", &VBOX_JOB::pf_guest_port},
    {"pf_host_port", &VBOX_JOB::pf_host_port},
};

// The elements holding a list, each entry read as text.
constexpr const char* text_list_elements[] = {"copy_to_shared", "trickle_trigger_file",
                                              "intermediate_upload_file"};
// Kept apart from the lists above because its content is child elements, which
// VBOX_PORT_FORWARD::parse reads, rather than one text value.
constexpr const char* port_forward_element = "port_forward";

// Offers the tag in xp.parsed_tag to the scalar elements; true when one took it.
bool parse_scalar(XML_PARSER& xp, VBOX_JOB& job) {
    // The reader writes straight into the job's field, so when a scalar element appears twice the
    // later value replaces the earlier. Names are distinct across the tables, so the order in
    // which they are tried does not affect the result.
    for (const TextElement& e : text_elements) {
        if (xp.parse_string(e.name, job.*e.field)) return true;
    }
    for (const NumberElement& e : number_elements) {
        if (xp.parse_double(e.name, job.*e.field)) return true;
    }
    for (const FlagElement& e : flag_elements) {
        if (xp.parse_bool(e.name, job.*e.field)) return true;
    }
    for (const IntElement& e : int_elements) {
        if (xp.parse_int(e.name, job.*e.field)) return true;
    }
    return false;
}

// Offers the tag in xp.parsed_tag to the list elements of text; true when one took it.
bool parse_text_list(XML_PARSER& xp, VBOX_JOB& job) {
    // The three names below must match text_list_elements. One listed there but not read here
    // would be logged as a refused value; one read here but not listed would be absent from
    // job_element_names. Each occurrence appends an entry, so file order and duplicates are kept.
    std::string text;
    if (xp.parse_string("copy_to_shared", text)) {
        job.copy_to_shared.push_back(text);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", text)) {
        job.trickle_trigger_files.push_back(text);
        return true;
    }
    if (xp.parse_string("intermediate_upload_file", text)) {
        VBOX_INTERMEDIATE_UPLOAD upload;
        upload.file = text;
        job.intermediate_upload_files.push_back(upload);
        return true;
    }
    return false;
}

// The reader could go no further: says where, and which element was being read, so that
// the job's author can find the place.
void log_parse_failure(XML_PARSER& xp, const std::string& last_element, int last_element_line) {
    std::string element;
    if (!last_element.empty()) {
        element = ", in or after <" + last_element + "> from line " +
                  std::to_string(last_element_line);
    }
    // Reaching the end of the input means the closing tag is absent; stopping anywhere earlier
    // means the parser met an item it could not take in.
    if (xp.miofile && xp.miofile->eof()) {
        vboxlog_msg("VBOX_JOB::parse(): the job file ends at line %d before </vbox_job>%s",
                    xp.line, element.c_str());
    } else {
        vboxlog_msg("VBOX_JOB::parse(): the job file cannot be read past line %d (an item "
                    "longer than %d characters, or a NUL byte)%s",
                    xp.line, static_cast<int>(sizeof xp.parsed_tag) - 1, element.c_str());
    }
}

// Appends the forwards one <port_forward> stands for: the rule itself when nports is 0,
// nports consecutive single-port rules when positive, nothing when negative. A range stops
// at the last TCP port, so a huge nports can neither overflow a port nor fill memory.
void add_port_forwards(const VBOX_PORT_FORWARD& read, std::vector<VBOX_PORT_FORWARD>& out) {
    if (read.nports == 0) {
        out.push_back(read);
        return;
    }
    VBOX_PORT_FORWARD pf = read;
    // The copies go out as plain single rules. If they kept the count, whoever reads the list
    // could take each of them for a range again.
    pf.nports = 0;
    for (int i = 0; i < read.nports; i++) {
        // The first rule uses the ports as read and later ones step both ports together: host
        // 8000, guest 80 and nports 3 give 8000 to 80, 8001 to 81 and 8002 to 82.
        if (i > 0) {
            // Tested before the increment, and for either port, so the rules already made stay in
            // the list. Host 65534, guest 80 and nports 5 give 65534 and 65535, then the cut is
            // logged as coming after 2 rules.
            if (pf.host_port >= last_tcp_port || pf.guest_port >= last_tcp_port) {
                vboxlog_warning("VBOX_JOB::parse(): port forward range cut at port %d after %d "
                                "rules",
                                last_tcp_port, i);
                return;
            }
            pf.host_port++;
            pf.guest_port++;
        }
        out.push_back(pf);
    }
}

// Covers the children VBOX_PORT_FORWARD::parse reads. A child added there needs its name here too,
// or a malformed value of it is logged as unexpected text instead of as a refused value.
JOB_ELEMENT_KIND port_forward_child_kind(const char* name) {
    if (!strcmp(name, "is_remote")) return JOB_ELEMENT_KIND::flag;
    for (const char* port : {"host_port", "guest_port", "nports"}) {
        if (!strcmp(name, port)) return JOB_ELEMENT_KIND::integer;
    }
    return JOB_ELEMENT_KIND::unknown;
}

const char* kind_name(JOB_ELEMENT_KIND kind) {
    switch (kind) {
    case JOB_ELEMENT_KIND::number: return "a number";
    case JOB_ELEMENT_KIND::integer: return "an integer";
    case JOB_ELEMENT_KIND::flag: return "a flag";
    // Text, list and port forward kinds all end up here. The unknown kind does not, since
    // log_refused_value returns before asking for a name.
    default: return "text";
    }
}

// A tag no reader took that names a known element: its value was malformed (its reader
// refused it), or it is the end tag that followed such a value. The first is logged as what
// it is, the second not at all; true for both. False for a tag of no known element.
bool log_refused_value(const char* record, const char* tag,
                       JOB_ELEMENT_KIND (*kind_of)(const char*)) {
    bool end = tag[0] == '/';
    std::string name = end ? tag + 1 : tag;
    // Removes the slash of a self-closing tag, so "nports/" is looked up as "nports". The empty
    // check matters for a tag that is only "/", where nothing remains once the leading slash is
    // skipped.
    if (!name.empty() && name.back() == '/') name.pop_back();
    JOB_ELEMENT_KIND kind = kind_of(name.c_str());
    if (kind == JOB_ELEMENT_KIND::unknown) return false;
    if (!end) {
        vboxlog_warning("%s::parse(): <%s> does not read as %s; it keeps its earlier value",
                        record, name.c_str(), kind_name(kind));
    }
    return true;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

// Fills the fields as the children arrive and leaves them set when it returns an error, which lets
// the caller keep an incomplete rule. It consumes the closing tag, so VBOX_JOB::parse carries on
// with the next element.
int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (!strcmp(xp.parsed_tag, "/port_forward")) {
                // Zero stands for a port that was not given, so an explicit 0 is refused as well.
                // With both ports at zero only the host port is logged.
                if (!host_port) {
                    vboxlog_warning("VBOX_PORT_FORWARD::parse(): unspecified host port");
                    return ERR_XML_PARSE;
                }
                if (!guest_port) {
                    vboxlog_warning("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                    return ERR_XML_PARSE;
                }
                return 0;
            }
            if (xp.parse_bool("is_remote", is_remote)) continue;
            if (xp.parse_int("host_port", host_port)) continue;
            if (xp.parse_int("guest_port", guest_port)) continue;
            if (xp.parse_int("nports", nports)) continue;
            // Asked only after all four readers have declined; earlier, it would report
            // well-formed children as refused.
            if (log_refused_value("VBOX_PORT_FORWARD", xp.parsed_tag, port_forward_child_kind)) {
                continue;
            }
        }
        vboxlog_warning("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.parsed_tag);
    }
    // The reader stopped before the closing tag of the forward.
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    reported = false;
    ignore = false;
}

// Sets the values a job has for elements its file leaves out. Most are empty, zero or off; the
// disk controller type and model and the two minimum intervals start with working defaults.
void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_tamo_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_scratch_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_qlat = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    heartbeat_filename.clear();
    minimum_heartbeat_interval = 600;
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
    // The client may leave a link file in the slot in place of the job file itself.
    char path[1024];
    nuvix_resolve_filename(JOB_FILENAME, path, sizeof(path));
    FILE* f = nuvix_fopen(path, "r");
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int retval = parse(xp);
    // Closed only after parsing, because the parser reads through mf, which reads from f. The
    // result is held in retval so that failed parses close the file too.
    fclose(f);
    return retval;
}

int VBOX_JOB::parse(XML_PARSER& xp) {
    // A file can repeat an unknown element without bound; the log gets a few of each kind.
    VBOX_WARNING_COUNT warnings;
    if (!xp.parse_start("vbox_job")) {
        vboxlog_msg("VBOX_JOB::parse(): the job file does not start with <vbox_job> (line %d)",
                    xp.item_line);
        return ERR_XML_PARSE;
    }
    std::string last_element;
    int last_element_line = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            vboxlog_warning("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        // The only successful way out. Anything after the closing root tag is not read.
        if (!strcmp(xp.parsed_tag, "/vbox_job")) return 0;
        if (xp.parsed_tag[0] != '/') {
            // Copied before the readers run, because they move the parser on and a failure inside
            // the value must still name this element. Children of a port forward are read
            // elsewhere, so a failure among them is reported under port_forward.
            last_element = xp.parsed_tag;
            last_element_line = xp.item_line;
        }
        if (parse_job_element(xp, *this)) continue;
        if (!strcmp(xp.parsed_tag, port_forward_element)) {
            // A rule missing a port is still kept: its parser has logged the gap.
            VBOX_PORT_FORWARD pf;
            pf.parse(xp);
            add_port_forwards(pf, port_forwards);
            continue;
        }
        // Must come after every reader: it knows a tag only by name, so a good element that
        // reached it would be logged as malformed.
        if (log_refused_value("VBOX_JOB", xp.parsed_tag, job_element_kind)) continue;
        vboxlog_warning("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    log_parse_failure(xp, last_element, last_element_line);
    return ERR_XML_PARSE;
}

bool parse_job_element(XML_PARSER& xp, VBOX_JOB& job) {
    // The list readers are tried only when no scalar reader took the tag. A port forward gives
    // false here, and the caller has to handle it.
    return parse_scalar(xp, job) || parse_text_list(xp, job);
}

// Exact, case-sensitive match on the bare name, without slashes; log_refused_value strips them
// before calling.
JOB_ELEMENT_KIND job_element_kind(const char* name) {
    for (const TextElement& e : text_elements) {
        if (!strcmp(name, e.name)) return JOB_ELEMENT_KIND::text;
    }
    for (const NumberElement& e : number_elements) {
        if (!strcmp(name, e.name)) return JOB_ELEMENT_KIND::number;
    }
    for (const FlagElement& e : flag_elements) {
        if (!strcmp(name, e.name)) return JOB_ELEMENT_KIND::flag;
    }
    for (const IntElement& e : int_elements) {
        if (!strcmp(name, e.name)) return JOB_ELEMENT_KIND::integer;
    }
    for (const char* list : text_list_elements) {
        if (!strcmp(name, list)) return JOB_ELEMENT_KIND::text_list;
    }
    if (!strcmp(name, port_forward_element)) return JOB_ELEMENT_KIND::port_forward;
    return JOB_ELEMENT_KIND::unknown;
}

std::vector<std::string> job_element_names() {
    // Grouped by kind in table order, not in the order a job file uses. Since job_element_kind
    // searches the same tables, it knows every name returned here.
    std::vector<std::string> names;
    for (const TextElement& e : text_elements) names.push_back(e.name);
    for (const NumberElement& e : number_elements) names.push_back(e.name);
    for (const FlagElement& e : flag_elements) names.push_back(e.name);
    for (const IntElement& e : int_elements) names.push_back(e.name);
    for (const char* list : text_list_elements) names.push_back(list);
    names.push_back(port_forward_element);
    return names;
}
