// The job-file check. The file is read with the job's own element reader (parse_job_element)
// on the same parser the task uses, so a value the check accepts is one the task reads the
// same way; the check only adds where each element is and what the values mean together.
#include "job_check.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <utility>

#include "file_names.h"
#include "job_check_text.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "vboxjob.h"
#include "vboxlogging.h"

namespace {

// Turns a job file into a list of located errors and warnings. check_job_file loads the text and
// check_job takes a parser that is already set up; both hand over to CHECKER, whose run first
// reads the start tag, then every element into a VBOX_JOB of its own, noting the line of each
// successful reading. The checks on values come afterwards, because they compare elements that may
// stand in any order, and they run only when </vbox_job> was reached. Findings all pass through
// one counter that limits repeats, and are sorted by line at the end.
constexpr int last_tcp_port = 65535;
// VirtualBox's own limits on a machine's memory.
constexpr double least_memory_mb = 4;
// The messages of check_memory spell both limits out as text, so a change here needs the same
// change there. The limits are doubles because the sizes compared with them are.
constexpr double most_memory_mb = 2097152;
// A job file is a page of text; a bigger one is not read to its end.
constexpr size_t largest_job_file = 16 * 1024 * 1024;

// What VirtualBox accepts for the disk controller (storagectl --add, case ignored, and
// --controller, case kept).
constexpr const char* controller_types[] = {"ide", "sata", "scsi", "sas", "usb", "pcie", "virtio"};
// Two models are listed in two spellings each, since the comparison is exact; the message in
// check_controller names one spelling of each.
constexpr const char* controller_models[] = {"PIIX3",    "PIIX4",       "ICH6",   "IntelAHCI",
                                             "IntelAhci", "LSILogic",   "LsiLogic", "BusLogic",
                                             "LSILogicSAS", "USB", "NVMe", "VirtIO"};

// The elements naming a file the guest writes into (or kelpmoor copies into) "shared".
constexpr const char* shared_file_elements[] = {
    "fraction_done_filename", "heartbeat_filename",       "completion_trigger_file",
    "temporary_exit_trigger_file", "trickle_trigger_file", "intermediate_upload_file",
    "copy_to_shared"};

// The texts are worded to follow both "it must hold" and "does not read as" in read_value and
// read_port_forward.
const char* kind_text(JOB_ELEMENT_KIND kind) {
    switch (kind) {
    case JOB_ELEMENT_KIND::number: return "a number";
    case JOB_ELEMENT_KIND::integer: return "an integer";
    case JOB_ELEMENT_KIND::flag: return "a flag (empty, or a number: 0 or 1)";
    default: return "text";
    }
}

// %g drops trailing zeros and keeps six significant digits, so 512 reads "512", 0.5 reads "0.5"
// and 3000000 reads "3e+06".
std::string number_text(double value) {
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string port_range_text(const char* what, int port) {
    return std::string(what) + " " + std::to_string(port) + " is outside 1-" +
           std::to_string(last_tcp_port);
}

class CHECKER {
public:
    CHECKER(XML_PARSER& xp, double memory_override, JOB_CHECK& check)
        : xp(xp), memory_override(memory_override), check(check),
          known(job_element_names()) {}

    // `source` is the text being parsed when the caller has it, for quoting values.
    void run(const std::string* source) {
        this->source = source;
        if (!read_start()) return;
        read_elements();
        if (complete) {
            check_values();
            read_after_end();
        }
        for (const auto& [key, count] : repeats) {
            if (count <= VBOX_REPEATED_WARNING_LIMIT) continue;
            check.problems.push_back(
                {0, key.first, std::to_string(count - VBOX_REPEATED_WARNING_LIMIT) +
                                   " more like this not listed: " + key.second});
        }
        // In the order of the file; problems of the whole file last.
        auto order = [](const JOB_PROBLEM& p) { return p.line > 0 ? p.line : INT_MAX; };
        std::stable_sort(check.problems.begin(), check.problems.end(),
                         [&](const JOB_PROBLEM& a, const JOB_PROBLEM& b) {
                             return order(a) < order(b);
                         });
    }

private:
    void error(int line, const std::string& text) { add({line, true, text}); }
    void warning(int line, const std::string& text) { add({line, false, text}); }
    void conflict(int line, const std::string& text) { add({line, true, text, true}); }
    // A file can repeat one mistake without bound (a megabyte of unknown elements): each
    // problem is listed a few times, the rest counted in one line at the end.
    void add(JOB_PROBLEM problem) {
        long& count = repeats[{problem.error, problem.text}];
        if (++count <= VBOX_REPEATED_WARNING_LIMIT) check.problems.push_back(std::move(problem));
    }

    bool read_start() {
        char buf[256];
        int kind = xp.get_document_start(buf, sizeof buf);
        int line = xp.item_line;
        if (kind == XML_PARSE_TAG && !strcmp(buf, "vbox_job")) return true;
        if (kind == XML_PARSE_TAG) {
            error(line, std::string("the file starts with <") + buf +
                            ">; a job file is one <vbox_job> element");
        } else if (kind == XML_PARSE_EOF && !buf[0]) {
            error(line, "the file is empty; a job file is one <vbox_job> element");
        } else {
            error(line, "the file starts with text; a job file is one <vbox_job> element");
        }
        return false;
    }

    // Whether the source has nothing left: the reading stopped at the end of the file rather
    // than at an item too long to read.
    bool input_ended() const {
        // The parser reads either from a FILE or from a text in memory, and each shows its end
        // differently. The callers need this because a failed read alone does not tell a file that
        // ended from an item that did not fit the buffer.
        const MIOFILE& mf = *xp.miofile;
        if (mf.file) return feof(mf.file) != 0;
        return !mf.read_buf || !*mf.read_buf;
    }

    // There is one slot and no stack: the next element opened replaces the name. Whatever is still
    // set when the input ends is named in the final error.
    void open(const std::string& name, int line) {
        open_name = name;
        open_line = line;
    }
    void close() { open_name.clear(); }

    void read_elements() {
        while (!xp.get_tag()) {
            int line = xp.item_line;
            if (!xp.is_tag) {
                if (!in_unknown) {
                    warning(line, "text outside any element: '" + trimmed_text(xp.parsed_tag) +
                                      "'; it is ignored");
                }
                continue;
            }
            in_unknown = false;
            std::string tag = xp.parsed_tag;
            if (tag == "/vbox_job") {
                complete = true;
                return;
            }
            if (tag.empty()) {  // "<>", or a tag of blanks only
                warning(line, "an empty tag <>; it is ignored");
                continue;
            }
            if (tag[0] == '/') {
                read_end_tag(tag.substr(1), line);
                continue;
            }
            bool empty = tag.back() == '/';
            std::string name = empty ? tag.substr(0, tag.size() - 1) : tag;
            JOB_ELEMENT_KIND kind = job_element_kind(name.c_str());
            if (kind == JOB_ELEMENT_KIND::unknown) {
                warning(line, "unknown element <" + name + ">" + closest_name_hint(name, known) +
                                  "; it is ignored");
                if (!empty) {
                    // Its content is read as the task reads it: item by item.
                    unclosed.push_back(name);
                    in_unknown = true;
                    open(name, line);
                }
            } else if (kind == JOB_ELEMENT_KIND::port_forward) {
                read_port_forward(line, empty);
            } else {
                read_value(name, kind, line);
            }
        }
        if (!input_ended()) {
            error(xp.line, "an item longer than " +
                               std::to_string(sizeof xp.parsed_tag - 1) +
                               " characters (or a NUL byte): the file cannot be read further");
            return;
        }
        std::string inside;
        if (!open_name.empty()) {
            inside = ", inside <" + open_name + "> from line " + std::to_string(open_line);
        }
        error(xp.line, "the file ends before </vbox_job>" + inside);
    }

    // The task stops reading at </vbox_job>: whatever follows is lost on it.
    void read_after_end() {
        bool ended = xp.get_tag();  // text that runs to the end of the file is still text
        if (ended && trimmed_text(xp.parsed_tag).empty()) return;
        std::string item = !ended && xp.is_tag ? "<" + std::string(xp.parsed_tag) + ">"
                                               : trimmed_text(xp.parsed_tag);
        warning(xp.item_line, "'" + item + "' after </vbox_job> is not read");
    }

    // An end tag with no start tag before it is harmless but says the file is not what its
    // author thinks; the end of an element already reported is not reported again.
    void read_end_tag(const std::string& name, int line) {
        // Searching from the back finds the innermost element of that name. Everything opened
        // after it is dropped too: with a, b and c unclosed, </b> leaves only a, and a later </c>
        // is reported as closing nothing.
        auto it = std::find(unclosed.rbegin(), unclosed.rend(), name);
        if (it != unclosed.rend()) {
            unclosed.erase(std::next(it).base(), unclosed.end());
            if (open_name == name) close();
            return;
        }
        warning(line, "</" + name + "> closes no element; it is ignored");
    }

    // The value of the element on `line`, for a message: what stands between its start and
    // end tag there, or the line itself.
    std::string quoted_value(const std::string& name, int line) const {
        if (!source) return "";
        std::string text = text_line(*source, line);
        std::string start = "<" + name + ">", end = "</" + name + ">";
        size_t b = text.find(start);
        if (b != std::string::npos) {
            size_t e = text.find(end, b);
            if (e != std::string::npos) {
                b += start.size();
                return " '" + trimmed_text(text.substr(b, e - b)) + "'";
            }
        }
        return "";
    }

    // The text after the start tag just read, up to the next '<', as it stands in the file
    // (entities not decoded); null when the parser does not read from the text in memory.
    const char* raw_content(std::string& text) const {
        const MIOFILE& mf = *xp.miofile;
        if (mf.file || !mf.read_buf) return nullptr;
        const char* end = strchr(mf.read_buf, '<');
        text = end ? std::string(mf.read_buf, end) : std::string(mf.read_buf);
        return mf.read_buf;
    }

    // A number's element with nothing in it reads as 0: no value the author meant.
    void check_not_empty(const std::string& name, JOB_ELEMENT_KIND kind, int line) {
        std::string text;
        const char* at = raw_content(text);
        if (!at || !trimmed_text(text).empty() || strncmp(at + text.size(), "</", 2)) return;
        error(line, "<" + name + "></" + name + "> is empty; it must hold " + kind_text(kind));
    }

    // '&' that begins none of the entities the reader decodes is kept as it stands.
    void check_entities(const std::string& name, int line) {
        std::string text;
        if (!raw_content(text)) return;
        static const std::regex known("^&(lt|gt|quot|apos|amp|#[0-9]+);");
        for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
            std::string rest = text.substr(at);
            if (std::regex_search(rest, known)) continue;
            size_t end = rest.find_first_of("; \t\r\n");
            std::string shown = rest.substr(0, end == std::string::npos || rest[end] != ';'
                                                   ? std::min<size_t>(rest.size(), 1)
                                                   : end + 1);
            warning(line, "<" + name + "> holds '" + shown + "', which is no entity kelpmoor "
                          "decodes (&lt; &gt; &quot; &apos; &amp; &#N;): it is read as it stands");
            return;
        }
    }

    // A guest file is reached below "shared" one component at a time; a name that cannot
    // be is never read, and one below a directory needs the guest to make it.
    void check_shared_name(const std::string& name, const std::string& value, int line) {
        bool copied = name == "copy_to_shared";
        bool listed = job_element_kind(name.c_str()) == JOB_ELEMENT_KIND::text_list;
        if (value.empty()) {
            // An empty name is no file: the element reads as not given, and an entry of a
            // list names nothing.
            if (listed) warning(line, "<" + name + "> is empty: it names no file");
            return;
        }
        bool climbs = value[0] == '/';
        for (size_t begin = 0; !climbs && begin <= value.size();) {
            size_t slash = value.find('/', begin);
            std::string part = value.substr(begin, slash - begin);
            climbs = part.empty() || part == "." || part == "..";
            if (slash == std::string::npos) break;
            begin = slash + 1;
        }
        if (climbs) {
            error(line, "<" + name + "> '" + value + "' is no name inside \"shared\" (absolute, "
                        "or with an empty, '.' or '..' part): kelpmoor never " +
                        (copied ? "copies" : "reads") + " it");
        } else if (value.find('/') != std::string::npos) {
            if (copied) {
                error(line, "<copy_to_shared> '" + value + "' names a file below a directory of "
                            "\"shared\", which kelpmoor does not make: it cannot be copied");
            } else {
                warning(line, "<" + name + "> '" + value + "' is below a directory of "
                              "\"shared\" that the guest must make; kelpmoor makes none");
            }
        }
    }

    // The value of the guest-file element `name` just read.
    std::string shared_name_read(const std::string& name) const {
        if (name == "copy_to_shared") return job.copy_to_shared.back();
        if (name == "trickle_trigger_file") return job.trickle_trigger_files.back();
        if (name == "intermediate_upload_file") return job.intermediate_upload_files.back().file;
        if (name == "fraction_done_filename") return job.fraction_done_filename;
        if (name == "heartbeat_filename") return job.heartbeat_filename;
        if (name == "completion_trigger_file") return job.completion_trigger_file;
        return job.temporary_exit_trigger_file;
    }

    void read_value(const std::string& name, JOB_ELEMENT_KIND kind, int line) {
        open(name, line);
        bool empty = xp.parsed_tag[strlen(xp.parsed_tag) - 1] == '/';
        if (!empty && (kind == JOB_ELEMENT_KIND::number || kind == JOB_ELEMENT_KIND::integer)) {
            check_not_empty(name, kind, line);
        }
        if (!empty && (kind == JOB_ELEMENT_KIND::text || kind == JOB_ELEMENT_KIND::text_list)) {
            check_entities(name, line);
        }
        if (parse_job_element(xp, job)) {
            lines[name] = line;
            close();
            if (std::find(std::begin(shared_file_elements), std::end(shared_file_elements),
                          name) != std::end(shared_file_elements)) {
                check_shared_name(name, shared_name_read(name), line);
            }
            return;
        }
        if (input_ended()) return;  // read_elements reports it, inside this element
        if (empty) {
            error(line, "<" + name + "/> is empty; it must hold " + kind_text(kind));
            close();
            return;
        }
        error(line, "<" + name + "> does not read as " + kind_text(kind) +
                        quoted_value(name, line));
        // Its end tag, when the reader stopped before it, belongs to it.
        unclosed.push_back(name);
    }

    void read_port_forward(int line, bool empty) {
        FORWARD f;
        f.line = line;
        if (empty) {
            error(line, "<port_forward/> is empty; it needs <host_port> and <guest_port>");
            return;
        }
        open("port_forward", line);
        static const std::vector<std::string> children = {"host_port", "guest_port",
                                                          "is_remote", "nports"};
        bool in_unknown_child = false;
        while (!xp.get_tag()) {
            int child_line = xp.item_line;
            if (!xp.is_tag) {
                if (!in_unknown_child) {
                    warning(child_line, "text in <port_forward>: '" + trimmed_text(xp.parsed_tag) +
                                            "'; it is ignored");
                }
                continue;
            }
            in_unknown_child = false;
            std::string tag = xp.parsed_tag;
            if (tag == "/port_forward") {
                close();
                forwards.push_back(f);
                return;
            }
            if (tag.empty()) {
                warning(child_line, "an empty tag <> in <port_forward>; it is ignored");
                continue;
            }
            if (tag[0] == '/') continue;
            bool child_empty = tag.back() == '/';
            std::string name = child_empty ? tag.substr(0, tag.size() - 1) : tag;
            bool known_child = true;
            JOB_ELEMENT_KIND kind = JOB_ELEMENT_KIND::integer;
            bool read = false;
            if (name == "is_remote") {
                kind = JOB_ELEMENT_KIND::flag;
                read = xp.parse_bool("is_remote", f.pf.is_remote);
            } else if (name == "host_port") {
                read = xp.parse_int("host_port", f.pf.host_port);
            } else if (name == "guest_port") {
                read = xp.parse_int("guest_port", f.pf.guest_port);
            } else if (name == "nports") {
                read = xp.parse_int("nports", f.pf.nports);
            } else {
                known_child = false;
            }
            if (!known_child) {
                warning(child_line, "unknown element <" + name + "> in <port_forward>" +
                                        closest_name_hint(name, children) + "; it is ignored");
                in_unknown_child = !child_empty;
            } else if (!read && !input_ended()) {
                error(child_line, "<" + name + "> does not read as " + kind_text(kind) +
                                      quoted_value(name, child_line));
            }
        }
        // The input ended: read_elements reports it, inside this element.
    }

    void check_memory() {
        auto at = lines.find("memory_size_mb");
        // A size given by the caller replaces the one in the file, which then may be absent and is
        // not examined. It is rounded up first, so 2048.3 counts as 2049. A value of 1 or less
        // means that none was given.
        if (memory_override > 1.0) {
            double mb = std::ceil(memory_override);
            if (mb > most_memory_mb) {
                error(0, "--memory_size_mb " + number_text(mb) +
                             " is more than VirtualBox gives a machine (2097152 MB)");
            }
            return;
        }
        if (at == lines.end()) {
            error(0, "no <memory_size_mb>: the machine's memory size (in MB) must be given");
            return;
        }
        double mb = job.memory_size_mb;
        if (std::isnan(mb) || std::isinf(mb)) {
            error(at->second, "memory_size_mb is not a finite number");
            return;
        }
        // Sizes above one megabyte are rounded up to whole megabytes; the rest stay as read.
        if (mb > 1.0) mb = std::ceil(mb);
        // The rounded size is compared but the size as written is shown: 3.2 becomes 4 and passes,
        // while 0.5 stays 0.5 and is refused.
        if (mb < least_memory_mb) {
            error(at->second, "memory_size_mb " + number_text(job.memory_size_mb) +
                                  " is too small: VirtualBox needs at least 4 MB");
        } else if (mb > most_memory_mb) {
            error(at->second, "memory_size_mb " + number_text(job.memory_size_mb) +
                                  " is more than VirtualBox gives a machine (2097152 MB)");
        }
    }

    // Durations and intervals: finite and not negative.
    void check_seconds(const char* name, double value) {
        // A duration that was not read from the file is left alone, whatever default the job
        // holds. Zero is accepted.
        auto at = lines.find(name);
        if (at == lines.end()) return;
        if (std::isnan(value) || std::isinf(value)) {
            error(at->second, std::string(name) + " is not a finite number");
        } else if (value < 0) {
            error(at->second, std::string(name) + " is negative; it counts seconds");
        }
    }

    void check_ports() {
        for (const char* name : {"pf_guest_port", "pf_host_port"}) {
            auto at = lines.find(name);
            if (at == lines.end()) continue;
            int port = !strcmp(name, "pf_guest_port") ? job.pf_guest_port : job.pf_host_port;
            // Zero passes here, unlike in <port_forward>, where it counts as a missing port.
            if (port < 0 || port > last_tcp_port) error(at->second, port_range_text(name, port));
        }
        std::map<int, int> host_ports;  // host port -> line of its forward
        for (const FORWARD& f : forwards) {
            const VBOX_PORT_FORWARD& pf = f.pf;
            if (!pf.host_port) error(f.line, "<port_forward> has no <host_port>");
            if (!pf.guest_port) error(f.line, "<port_forward> has no <guest_port>");
            bool in_range = true;
            for (auto [what, port] : {std::pair{"host_port", pf.host_port},
                                      std::pair{"guest_port", pf.guest_port}}) {
                // A zero port was reported as missing just above, so only negative numbers and
                // those past the last port are range errors.
                if (port && (port < 1 || port > last_tcp_port)) {
                    error(f.line, port_range_text(what, port));
                    in_range = false;
                }
            }
            if (pf.nports < 0) {
                warning(f.line, "nports " + std::to_string(pf.nports) +
                                    " is negative: this <port_forward> forwards nothing");
                continue;
            }
            // An nports of 0 forwards a single port, the same as 1.
            int count = pf.nports ? pf.nports : 1;
            // The last port used is port + count - 1. The count is taken from the limit instead of
            // being added to the port, so a huge nports cannot overflow. With host port 65530,
            // nports 6 ends exactly at 65535 and passes; nports 7 gives 65530 > 65529 and is an
            // error.
            if (in_range && pf.host_port && pf.guest_port &&
                std::max(pf.host_port, pf.guest_port) > last_tcp_port - (count - 1)) {
                error(f.line, "nports " + std::to_string(pf.nports) + " runs past port " +
                                  std::to_string(last_tcp_port));
            }
            if (!pf.host_port || !in_range) continue;
            // The bound on the port ends the loop at 65535 even for an enormous nports.
            for (int i = 0; i < count && pf.host_port + i <= last_tcp_port; i++) {
                auto [it, fresh] = host_ports.emplace(pf.host_port + i, f.line);
                if (!fresh) {
                    error(f.line, "host port " + std::to_string(pf.host_port + i) +
                                      " is forwarded already (line " +
                                      std::to_string(it->second) + ")");
                    break;
                }
            }
        }
    }

    // Both values are examined only when the file gives them. The accepted names are repeated in
    // the messages, which must change together with the tables.
    void check_controller() {
        auto type = lines.find("vm_disk_controller_type");
        if (type != lines.end()) {
            bool found = false;
            for (const char* t : controller_types) found |= !strcasecmp(t, job.vm_disk_controller_type.c_str());
            if (!found) {
                error(type->second, "vm_disk_controller_type '" + job.vm_disk_controller_type +
                                        "' is none of ide, sata, scsi, sas, usb, pcie, virtio");
            }
        }
        auto model = lines.find("vm_disk_controller_model");
        if (model != lines.end()) {
            bool found = false;
            for (const char* m : controller_models) found |= job.vm_disk_controller_model == m;
            if (!found) {
                error(model->second, "vm_disk_controller_model '" + job.vm_disk_controller_model +
                                         "' is none of PIIX3, PIIX4, ICH6, IntelAHCI, LsiLogic, "
                                         "BusLogic, LSILogicSAS, USB, NVMe, VirtIO");
            }
        }
    }

    // Options that only work together with another.
    void check_combinations() {
        if (!job.enable_shared_directory) {
            for (const char* name : shared_file_elements) {
                auto at = lines.find(name);
                if (at == lines.end()) continue;
                conflict(at->second, std::string("<") + name + "> needs "
                                     "<enable_shared_directory/>: without it the guest has no "
                                     "folder \"shared\"");
            }
            auto scratch = lines.find("enable_scratch_directory");
            if (scratch != lines.end() && job.enable_scratch_directory) {
                warning(scratch->second, "<enable_scratch_directory/> has no effect without "
                                         "<enable_shared_directory/>");
            }
        }
        if (!job.enable_network) {
            auto bridged = lines.find("network_bridged_mode");
            if (bridged != lines.end() && job.network_bridged_mode) {
                warning(bridged->second, "<network_bridged_mode/> has no effect without "
                                         "<enable_network/>");
            }
            auto guest = lines.find("pf_guest_port");
            if (guest != lines.end() && job.pf_guest_port) {
                conflict(guest->second, "<pf_guest_port> needs <enable_network/>: without a "
                                        "network the port is not forwarded");
            }
            if (!forwards.empty()) {
                conflict(forwards.front().line, "<port_forward> needs <enable_network/>: "
                                                "without a network no port is forwarded");
            }
        }
        auto host = lines.find("pf_host_port");
        if (host != lines.end() && job.pf_host_port) {
            warning(host->second, "<pf_host_port> is not used: kelpmoor chooses a free host port "
                                  "on the first run and keeps it in the checkpoint");
        }
        auto fraction = lines.find("fraction_done_filename");
        if (fraction != lines.end() && job.job_duration > 0) {
            warning(fraction->second, "<fraction_done_filename> is not read: with <job_duration> "
                                      "the progress is the elapsed time over the duration");
        }
    }

    void check_values() {
        check_memory();
        check_seconds("job_duration", job.job_duration);
        check_seconds("minimum_checkpoint_interval", job.minimum_checkpoint_interval);
        check_seconds("minimum_heartbeat_interval", job.minimum_heartbeat_interval);
        check_ports();
        check_controller();
        check_combinations();
    }

    struct FORWARD {
        // Holds the values as read; the line beside them lets check_ports point at the element
        // long after the parser has moved on.
        VBOX_PORT_FORWARD pf;
        int line = 0;
    };

    XML_PARSER& xp;
    double memory_override;
    JOB_CHECK& check;
    const std::vector<std::string> known;
    const std::string* source = nullptr;

    VBOX_JOB job;                      // what the task would read
    std::map<std::string, int> lines;  // element name -> line of its last reading
    std::map<std::pair<bool, std::string>, long> repeats;  // (error, text) -> times met
    std::vector<FORWARD> forwards;
    bool complete = false;             // </vbox_job> was read
    std::vector<std::string> unclosed; // elements whose end tag is still to come
    bool in_unknown = false;           // the item before was an unknown start tag
    std::string open_name;             // the element being read, for "ends inside"
    int open_line = 0;
};

}  // namespace

bool JOB_CHECK::runnable() const {
    // Warnings do not count, and a check without any problem is runnable.
    return std::none_of(problems.begin(), problems.end(),
                        [](const JOB_PROBLEM& p) { return p.error; });
}

bool JOB_CHECK::task_can_start() const {
    return std::none_of(problems.begin(), problems.end(),
                        [](const JOB_PROBLEM& p) { return p.error && !p.conflict; });
}

std::string JOB_CHECK::text_of(const JOB_PROBLEM& problem, bool in_task) const {
    std::string where = path;
    if (problem.line > 0) where += ":" + std::to_string(problem.line);
    bool error = problem.error && !(in_task && problem.conflict);
    return where + (error ? ": error: " : ": warning: ") + problem.text;
}

void check_job(XML_PARSER& xp, double memory_override, JOB_CHECK& check) {
    // Adds to check.problems and leaves check.path as the caller set it.
    CHECKER(xp, memory_override, check).run(nullptr);
}

JOB_CHECK check_job_file(const char* name, double memory_override) {
    JOB_CHECK check;
    char path[1024];
    nuvix_resolve_filename(name, path, sizeof path);
    check.path = path;
    FILE* f = nuvix_fopen(path, "r");
    if (!f) {
        check.problems.push_back({0, true, std::string("cannot open the job file: ") +
                                               strerror(errno)});
        return check;
    }
    std::string text;
    char buf[65536];
    size_t n;
    // The size is tested before each chunk is added, so the text can pass the limit by less than
    // one buffer. Reaching the limit ends the loop and is refused below, so a file cut off here is
    // never parsed as if it were whole.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < largest_job_file) {
        text.append(buf, n);
    }
    // errno is saved before fclose, which may change it.
    int read_error = ferror(f) ? errno : 0;
    fclose(f);
    if (read_error) {
        check.problems.push_back({0, true, std::string("cannot read the job file: ") +
                                               strerror(read_error)});
        return check;
    }
    if (text.size() >= largest_job_file) {
        check.problems.push_back({0, true, "the job file is larger than 16 MB"});
        return check;
    }
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The same text is parsed and passed as the source, so the parser's line numbers fit the lines
    // that quoted_value looks up.
    CHECKER(xp, memory_override, check).run(&text);
    return check;
}
