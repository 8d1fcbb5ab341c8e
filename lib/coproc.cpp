/*
 * Maps processor-type numbers to names and back, and reads and writes the generic device record,
 * its PCI slots and a job's request record as XML. The readers share one loop: take a tag, pass
 * over text, stop at the end tag, offer the tag to the reader of each known element and leave the
 * rest to skip_element, so unknown elements do no harm. Input that ends first gives ERR_XML_PARSE,
 * with the fields already read left in place. The vendor records build on parse_common_element and
 * write_request.
 */
#include "coproc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "record_io.h"

namespace {

struct PROC_TYPE_NAMES {
    const char* xml;
    const char* human;
};

// The row index is the PROC_TYPE_ number, so rows must keep the order of those constants; row 2,
// for instance, is PROC_TYPE_AMD_GPU, spelled ATI in XML.
constexpr PROC_TYPE_NAMES proc_type_names[] = {
    {"CPU", "CPU"},
    {"NVIDIA", "NVIDIA GPU"},
    {"ATI", "AMD/ATI GPU"},
    {"intel_gpu", "Intel GPU"},
    {"miner_asic", "Miner ASIC"},
};
constexpr int nproc_types = sizeof(proc_type_names) / sizeof(proc_type_names[0]);

// "0 1 3" into the leading device numbers; at most MAX_COPROC_INSTANCES are taken and the
// rest keep their defaults. Reading stops at the first thing that is not a number.
bool parse_device_nums(XML_PARSER& xp, int device_nums[MAX_COPROC_INSTANCES]) {
    char buf[1024];
    if (!xp.parse_str("device_nums", buf, sizeof(buf))) return false;
    const char* p = buf;
    // "0 1 3" sets the first three entries to 0, 1 and 3, while entry 3 keeps the 3 the
    // constructor gave it.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(p, &end, 10);
        // end == p means no digits were found, which also covers the end of the text. strtol does
        // not reset errno on success, hence the clearing before each call.
        if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) break;
        device_nums[i] = static_cast<int>(v);
        p = end;
    }
    // True means the element was consumed, even when it held no usable number.
    return true;
}

}  // namespace

const char* proc_type_name_xml(int pt) {
    return pt >= 0 && pt < nproc_types ? proc_type_names[pt].xml : "unknown";
}

const char* proc_type_name(int pt) {
    return pt >= 0 && pt < nproc_types ? proc_type_names[pt].human : "unknown";
}

int coproc_type_name_to_num(const char* name) {
    // CUDA is an alias without a row of its own, so it is tested before the search, which starts
    // past the CPU row.
    if (!strcmp(name, "CUDA")) return PROC_TYPE_NVIDIA_GPU;
    for (int pt = PROC_TYPE_NVIDIA_GPU; pt < nproc_types; pt++) {
        if (!strcmp(name, proc_type_names[pt].xml)) return pt;
    }
    return -1;
}

int PCI_INFO::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
        skip_element(xp, "PCI_INFO::parse");
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf("   <pci_info>\n"
               "      <bus_id>%d</bus_id>\n"
               "      <device_id>%d</device_id>\n"
               "      <domain_id>%d</domain_id>\n"
               "   </pci_info>\n",
               bus_id, device_id, domain_id);
}

COPROC::COPROC() {
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
}

// The record is not cleared first, so fields without an element keep what they held;
// COPROCS::parse passes a fresh one.
int COPROC::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_device_nums(xp, device_nums)) continue;
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
        skip_element(xp, "COPROC::parse");
    }
    return ERR_XML_PARSE;
}

bool COPROC::parse_common_element(XML_PARSER& xp, int& err) {
    err = 0;
    if (xp.parse_int("count", count)) return true;
    if (xp.parse_double("available_ram", available_ram)) return true;
    if (xp.parse_bool("have_opencl", have_opencl)) return true;
    if (xp.parse_double("req_secs", req_secs)) return true;
    if (xp.parse_double("req_instances", req_instances)) return true;
    if (xp.parse_double("estimated_delay", estimated_delay)) return true;
    if (xp.parse_double("peak_flops", peak_flops)) return true;
    // The one shared element that is itself a record, and the only source of a nonzero err.
    if (!strcmp(xp.parsed_tag, "coproc_opencl")) {
        err = opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    return false;
}

void COPROC::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf("<coproc>\n");
    write_element(out, 3, "type", type);
    out.printf("   <count>%d</count>\n", count);
    if (scheduler_rpc) write_request(out);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc>\n");
}

void COPROC::write_request(MIOFILE& out) const {
    out.printf("   <req_secs>%f</req_secs>\n"
               "   <req_instances>%f</req_instances>\n"
               "   <estimated_delay>%f</estimated_delay>\n",
               req_secs, req_instances, estimated_delay);
}

int COPROC_REQ::parse(XML_PARSER& xp) {
    // Cleared so that a reused record cannot pass the type check below with an earlier type.
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
        skip_element(xp, "COPROC_REQ::parse");
    }
    return ERR_XML_PARSE;
}
