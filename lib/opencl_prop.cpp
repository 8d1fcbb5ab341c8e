/*
 * Reads OpenCL device records from XML, writes them back and describes them in one line of text.
 * The device parser fills the fields in whatever order the elements come and, at the end tag,
 * derives a comparable version number and a driver revision from the device version text. The CPU
 * record wraps one device record with the name of its platform vendor and leaves the inner element
 * to the device's own parser and writer. The derived numbers are not written out, since parsing
 * computes them again.
 */
#include "opencl_prop.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "record_io.h"

namespace {

// Reads a non-negative decimal number at p that fits an int; advances p past it.
bool read_small_int(const char*& p, long& value) {
    // strtol would accept leading blanks and a sign, so the first character must be a digit; "-1"
    // and " 2" are refused. The cast is needed because isdigit is undefined for negative char
    // values.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    value = strtol(p, &end, 10);
    if (errno != 0 || value > INT_MAX) return false;
    // p moves only on success; after a refusal it still points at the start of the number.
    p = end;
    return true;
}

// The device version without trailing blanks, as the descriptions show it.
void trimmed_version(const char* version, char (&out)[64]) {
    set_text(out, version);
    // Blanks are cut from the end only: "OpenCL 3.0 " goes from 11 characters to 10 and keeps its
    // inner blank. The test for n > 0 stops the loop when the text is all blanks.
    size_t n = strlen(out);
    while (n > 0 && isspace(static_cast<unsigned char>(out[n - 1]))) out[--n] = 0;
}

}  // namespace

// end_tag is given with its slash, as in "/opencl_cpu_info". Fields whose elements do not appear
// keep the values they had, and input that ends before the end tag gives ERR_XML_PARSE with the
// fields read so far already changed.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, end_tag)) {
            // The version text may come anywhere in the record, so the derived values wait for the
            // end tag. Their results are ignored on purpose of the flow here: a version text of
            // another form does not make the record invalid.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (parse_uint(xp, "vendor_id", vendor_id)) continue;
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.parse_int("max_compute_units", max_compute_units)) continue;
        if (xp.parse_int("nv_compute_capability_major", nv_compute_capability_major)) continue;
        if (xp.parse_int("nv_compute_capability_minor", nv_compute_capability_minor)) continue;
        if (xp.parse_int("amd_simd_per_compute_unit", amd_simd_per_compute_unit)) continue;
        if (xp.parse_int("amd_simd_width", amd_simd_width)) continue;
        if (xp.parse_int("amd_simd_instruction_width", amd_simd_instruction_width)) continue;
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
        // Only a tag that none of the parsers above accepted gets here, so a new field needs its
        // line before this one.
        skip_element(xp, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_PARSE;
}

// Element names must stay the same as those in parse, or a written record will not read back.
// Texts go through write_element, while numbers are printed directly.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool with_extras) const {
    constexpr int indent = 6;
    const char* in = "      ";  // the same indent for the lines printed whole
    out.printf("   <%s>\n", tag);
    write_element(out, indent, "name", name);
    write_element(out, indent, "vendor", vendor);
    // Each line of the format takes two arguments, the indent and then the value, so a line and
    // its pair must be added or removed together.
    out.printf("%s<vendor_id>%u</vendor_id>\n"
               "%s<available>%d</available>\n"
               "%s<half_fp_config>%llu</half_fp_config>\n"
               "%s<single_fp_config>%llu</single_fp_config>\n"
               "%s<double_fp_config>%llu</double_fp_config>\n"
               "%s<endian_little>%d</endian_little>\n"
               "%s<execution_capabilities>%llu</execution_capabilities>\n",
               in, vendor_id, in, available, in, half_fp_config, in, single_fp_config, in,
               double_fp_config, in, endian_little, in, execution_capabilities);
    write_element(out, indent, "extensions", extensions);
    out.printf("%s<global_mem_size>%llu</global_mem_size>\n"
               "%s<local_mem_size>%llu</local_mem_size>\n"
               "%s<max_clock_frequency>%d</max_clock_frequency>\n"
               "%s<max_compute_units>%d</max_compute_units>\n"
               "%s<nv_compute_capability_major>%d</nv_compute_capability_major>\n"
               "%s<nv_compute_capability_minor>%d</nv_compute_capability_minor>\n"
               "%s<amd_simd_per_compute_unit>%d</amd_simd_per_compute_unit>\n"
               "%s<amd_simd_width>%d</amd_simd_width>\n"
               "%s<amd_simd_instruction_width>%d</amd_simd_instruction_width>\n",
               in, global_mem_size, in, local_mem_size, in, max_clock_frequency, in,
               max_compute_units, in, nv_compute_capability_major, in,
               nv_compute_capability_minor, in, amd_simd_per_compute_unit, in, amd_simd_width,
               in, amd_simd_instruction_width);
    write_element(out, indent, "opencl_platform_version", opencl_platform_version);
    write_element(out, indent, "opencl_device_version", opencl_device_version);
    write_element(out, indent, "opencl_driver_version", opencl_driver_version);
    // parse accepts these five elements whenever they are present, so both forms of the record can
    // be read back. %f keeps six decimals.
    if (with_extras) {
        out.printf("%s<device_num>%d</device_num>\n"
                   "%s<peak_flops>%f</peak_flops>\n"
                   "%s<opencl_available_ram>%f</opencl_available_ram>\n"
                   "%s<opencl_device_index>%d</opencl_device_index>\n"
                   "%s<warn_bad_cuda>%d</warn_bad_cuda>\n",
                   in, device_num, in, peak_flops, in, opencl_available_ram, in,
                   opencl_device_index, in, warn_bad_cuda ? 1 : 0);
    }
    out.printf("   </%s>\n", tag);
}

// The text is built in two steps: the details of the device first, then the frame with type,
// number and usage around them. Either step cuts a text that is too long and still ends it with a
// NUL.
void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* type) const {
    char version[64];
    trimmed_version(opencl_device_version, version);
    char details[2048];
    // Sizes are divided by 1048576 and speed by 1e9: 8589934592 bytes show as 8192MB and 2.5e12 as
    // 2500 GFLOPS.
    snprintf(details, sizeof(details),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, opencl_driver_version, version,
             static_cast<double>(global_mem_size) / 1048576.0,
             opencl_available_ram / 1048576.0, peak_flops / 1e9);
    // The plain form stands for every usage other than the two tested below. All three forms must
    // take type, number and details in this order, as they share one snprintf call.
    const char* form = "OpenCL: %s %d: %s";
    if (usage == OPENCL_USAGE_UNUSED) form = "OpenCL: %s %d (not used): %s";
    if (usage == OPENCL_USAGE_IGNORED) form = "OpenCL: %s %d (ignored by config): %s";
    // A negative length would turn into a huge size in the cast below; here buf is left untouched
    // instead.
    if (len <= 0) return;
    snprintf(buf, static_cast<size_t>(len), form, type, device_num, details);
}

// Turns "OpenCL 1.2 CUDA" into 1 * 100 + 2 = 102, so versions compare as plain integers. When the
// text has another form, the field keeps its earlier value and ERR_NOT_FOUND is returned.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    const char* prefix = "OpenCL ";
    if (strncmp(opencl_device_version, prefix, strlen(prefix)) != 0) return ERR_NOT_FOUND;
    const char* p = opencl_device_version + strlen(prefix);
    long major = 0;
    long minor = 0;
    // The tests run from left to right and share p: the major number, one dot that p++ steps over,
    // then the minor number. Whatever follows the minor number is ignored.
    if (!read_small_int(p, major) || *p++ != '.' || !read_small_int(p, minor)) {
        return ERR_NOT_FOUND;
    }
    // major may be as large as INT_MAX, so the product needs long long, and the range is checked
    // before the cast to int.
    long long v = major * 100LL + minor;
    if (v > INT_MAX) return ERR_NOT_FOUND;
    opencl_device_version_int = static_cast<int>(v);
    return 0;
}

// Takes the number after the last opening parenthesis times 100: "OpenCL 1.2 AMD-APP (1800.8)"
// gives 180080. The return value is the revision itself, not an error number, and 0 means that
// none was found.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    const char* paren = strrchr(opencl_device_version, '(');
    if (!paren) return 0;
    char* end = nullptr;
    double v = strtod(paren + 1, &end);
    // strtod leaves end at its start when no number follows, as in "(abc)". After a number it
    // stops by itself at the closing parenthesis.
    if (end == paren + 1) return 0;
    // A decimal fraction is seldom exact in binary, so the product can fall just below the whole
    // number; a plain cast would then lose one.
    double rounded = std::round(v * 100);
    // Out of the int range (or not a number at all) cannot be a revision.
    if (!(rounded >= INT_MIN && rounded <= INT_MAX)) return 0;
    opencl_driver_revision = static_cast<int>(rounded);
    return opencl_driver_revision;
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/opencl_cpu_prop")) {
            // The vendor is required, but a record without an opencl_cpu_info element is accepted.
            return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (!strcmp(xp.parsed_tag, "opencl_cpu_info")) {
            // The inner parser reads on through its own end tag, so this loop continues with the
            // element after it. Its failure ends the outer parse too.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
            continue;
        }
        skip_element(xp, "OPENCL_CPU_PROP::parse");
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("<opencl_cpu_prop>\n");
    write_element(out, 3, "platform_vendor", platform_vendor);
    // The tag goes without a slash here; write_xml adds it for the closing tag, which must match
    // the end tag used in parse.
    opencl_prop.write_xml(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) const {
    // As in the device's description, this must come before the cast of len to an unsigned size.
    if (len <= 0) return;
    char version[64];
    trimmed_version(opencl_prop.opencl_device_version, version);
    snprintf(buf, static_cast<size_t>(len),
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}
