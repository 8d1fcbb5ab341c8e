/*
 * Turns the host record into XML and back, and keeps a separate small text file of benchmark
 * figures. Reading walks the input tag by tag, offers each tag to a chain of typed readers until
 * one claims it, and stores straight into the record, so a failed parse leaves behind whatever was
 * read before the failure. Writing uses the same element names. The benchmark pair works on plain
 * lines with string search instead of the XML parser, and touches five numeric fields only.
 */
#include "hostinfo.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "record_io.h"

namespace {

// A benchmark figure, which is never negative.
bool parse_benchmark(XML_PARSER& xp, const char* tag, double& value) {
    // False means the current tag was not claimed, which sends the caller on to the next name in
    // its chain.
    if (!xp.parse_double(tag, value)) return false;
    // The sign is dropped rather than the value rejected: -2.5e9 is stored as 2.5e9.
    value = std::fabs(value);
    return true;
}

void downcase(char* s) {
    // The cast to unsigned char matters for bytes above 127: where char is signed they would reach
    // tolower as negative numbers, which is undefined.
    for (; *s; s++) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// The value after `tag` on a line of the benchmark file. A value that does not convert or
// is not finite is ignored, so a damaged file cannot put NaN into the benchmarks.
void take_line_value(const char* line, const char* tag, double& value) {
    // The tag may stand anywhere in the line, so indentation does not matter. Callers pass it with
    // its angle brackets, which keeps the end tag from matching.
    const char* p = strstr(line, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    // strtod stops at the first character that is not part of a number, so
    // "<p_iops>1500.0</p_iops>" yields 1500 without cutting off the end tag. If nothing converts,
    // end stays equal to p.
    double v = strtod(p, &end);
    if (end == p || !std::isfinite(v)) return;
    value = v;
}

}  // namespace

// Repeated elements overwrite earlier values, except opencl_cpu_prop, whose entries accumulate.
int HOST_INFO::parse(XML_PARSER& xp, bool static_cpu_only) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/host_info")) return 0;
        if (parse_benchmark(xp, "p_fpops", p_fpops)) continue;
        if (parse_benchmark(xp, "p_iops", p_iops)) continue;
        if (parse_benchmark(xp, "p_membw", p_membw)) continue;
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // The position of this test decides what static_cpu_only takes: readers above it run in
        // both modes, p_vm_extensions_disabled included, and readers below it only in a full
        // parse. Moving a field across it changes that mode.
        if (static_cpu_only) {
            skip_element(xp, "HOST_INFO::parse");
            continue;
        }
        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // Folded in place once stored; the vendor and model strings keep their case.
            downcase(p_features);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        // Written whenever set, so read too: otherwise a record passed on loses them.
        if (xp.parse_str("product_name", product_name, sizeof(product_name))) continue;
        if (xp.parse_str("mac_address", mac_address, sizeof(mac_address))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
            continue;
        }
        if (!strcmp(xp.parsed_tag, "coprocs")) {
            // An end of input inside shows at the next get_tag.
            coprocs.parse(xp);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "opencl_cpu_prop")) {
            // Read into a scratch record, so a failed one leaves no trace and platforms
            // beyond the table are read past and dropped.
            OPENCL_CPU_PROP read;
            // The parse stands first in the condition so that the element is consumed even when
            // the table is full: with four entries stored, a fifth is read and then dropped. The
            // count is not reset here, so a second parse into the same record appends;
            // clear_host_info starts over.
            if (read.parse(xp) == 0 && opencl_cpu_prop_count < MAX_OPENCL_CPU_PLATFORMS) {
                opencl_cpu_prop[opencl_cpu_prop_count++] = read;
            }
            continue;
        }
        skip_element(xp, "HOST_INFO::parse");
    }
    // Reached only when get_tag reports the end before the closing host_info tag.
    return ERR_XML_PARSE;
}

// include_net_info governs domain_name and ip_addr, and include_coprocs governs coprocs; the
// OpenCL CPU entries are written in either case.
void HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    constexpr int in = 4;
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        write_element(out, in, "domain_name", domain_name);
        write_element(out, in, "ip_addr", ip_addr);
    }
    write_element(out, in, "host_cpid", host_cpid);
    out.printf("    <p_ncpus>%d</p_ncpus>\n", p_ncpus);
    write_element(out, in, "p_vendor", p_vendor);
    write_element(out, in, "p_model", p_model);
    write_element(out, in, "p_features", p_features);
    // %f gives plain decimals with six places and no exponent, so 1e9 becomes 1000000000.000000.
    // The argument order must follow the element order in the format.
    out.printf("    <p_fpops>%f</p_fpops>\n"
               "    <p_iops>%f</p_iops>\n"
               "    <p_membw>%f</p_membw>\n"
               "    <p_calculated>%f</p_calculated>\n"
               "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
               "    <m_nbytes>%f</m_nbytes>\n"
               "    <m_cache>%f</m_cache>\n"
               "    <m_swap>%f</m_swap>\n"
               "    <d_total>%f</d_total>\n"
               "    <d_free>%f</d_free>\n",
               p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled ? 1 : 0,
               m_nbytes, m_cache, m_swap, d_total, d_free);
    write_element(out, in, "os_name", os_name);
    write_element(out, in, "os_version", os_version);
    // These three elements are left out when empty, unlike the strings above.
    if (product_name[0]) write_element(out, in, "product_name", product_name);
    if (mac_address[0]) write_element(out, in, "mac_address", mac_address);
    if (virtualbox_version[0]) {
        write_element(out, in, "virtualbox_version", virtualbox_version);
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    for (int i = 0; i < opencl_cpu_prop_count; i++) opencl_cpu_prop[i].write_xml(out);
    out.printf("</host_info>\n");
}

int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char line[1024];
    while (fgets(line, sizeof(line), in)) {
        // Tested before the values, so anything sharing a line with the end tag is ignored.
        if (strstr(line, "</cpu_benchmarks>")) return 0;
        // Each line is offered to all five readers; one whose tag is absent leaves its field
        // unchanged, so a figure missing from the file keeps its old value.
        take_line_value(line, "<p_fpops>", p_fpops);
        take_line_value(line, "<p_iops>", p_iops);
        take_line_value(line, "<p_membw>", p_membw);
        take_line_value(line, "<p_calculated>", p_calculated);
        take_line_value(line, "<m_cache>", m_cache);
    }
    return ERR_XML_PARSE;
}

int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    int n = fprintf(out,
                    "<cpu_benchmarks>\n"
                    "    <p_fpops>%f</p_fpops>\n"
                    "    <p_iops>%f</p_iops>\n"
                    "    <p_membw>%f</p_membw>\n"
                    "    <p_calculated>%f</p_calculated>\n"
                    "    <m_cache>%f</m_cache>\n"
                    "</cpu_benchmarks>\n",
                    p_fpops, p_iops, p_membw, p_calculated, m_cache);
    // Reports only whether fprintf failed. The stream stays open and belongs to the caller.
    return n < 0 ? ERR_FWRITE : 0;
}
