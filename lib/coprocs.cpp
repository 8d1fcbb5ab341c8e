/*
 * Keeps the table of a host's processors, with the CPU fixed at entry 0, beside one full record
 * for each GPU vendor. Reading sends each element to its vendor or generic reader, and add decides
 * whether the result gets an entry. The entry holds only the common COPROC part of a vendor
 * record, so writing uses the entry's type to find the full record. Code that changes a vendor's
 * figures must therefore change the vendor record, since write_xml and summary_string take them
 * from there.
 */
#include "coprocs.h"

#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "record_io.h"

namespace {

// Reads one vendor element into a scratch record and keeps it only when it read cleanly
// and has room in the table. A repeated vendor element or one beyond the eighth entry is
// read past and dropped, so the vendor record always matches the entry that names it.
template <typename VENDOR>
void parse_vendor(XML_PARSER& xp, COPROCS& coprocs, VENDOR& kept) {
    VENDOR read;
    if (read.parse(xp)) return;
    // add comes before the assignment so that a refused duplicate cannot overwrite the record
    // belonging to the existing entry. Passing read as a COPROC drops its vendor fields from the
    // entry.
    if (coprocs.add(read)) return;
    kept = read;
}

}  // namespace

COPROCS::COPROCS() { clear(); }

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    // The loop above emptied every type, so the CPU's name is set again afterwards. With count at
    // 1, the first device added goes to entry 1.
    set_text(coprocs[0].type, proc_type_name_xml(PROC_TYPE_CPU));
    count = 1;
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coprocs")) return 0;
        if (!strcmp(xp.parsed_tag, "coproc_cuda")) {
            parse_vendor(xp, *this, nvidia);
        } else if (!strcmp(xp.parsed_tag, "coproc_ati")) {
            parse_vendor(xp, *this, ati);
        } else if (!strcmp(xp.parsed_tag, "coproc_intel_gpu")) {
            parse_vendor(xp, *this, intel_gpu);
        } else if (!strcmp(xp.parsed_tag, "coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            // A bad element is reported and dropped without failing the whole read; only running
            // out of input does that.
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                // Like a vendor element, a repeated type or a ninth entry is dropped.
                add(c);
            }
        } else {
            skip_element(xp, "COPROCS::parse");
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    out.printf("    <coprocs>\n");
    // Entry 0, the CPU, is not written.
    for (int i = 1; i < count; i++) {
        switch (coproc_type_name_to_num(coprocs[i].type)) {
        case PROC_TYPE_NVIDIA_GPU:
            nvidia.write_xml(out, scheduler_rpc);
            break;
        case PROC_TYPE_AMD_GPU:
            ati.write_xml(out, scheduler_rpc);
            break;
        case PROC_TYPE_INTEL_GPU:
            intel_gpu.write_xml(out, scheduler_rpc);
            break;
        default:
            // Types without a vendor record, such as miner_asic or a name the table does not know,
            // are complete in their entry and use the generic form.
            coprocs[i].write_xml(out, scheduler_rpc);
        }
    }
    out.printf("    </coprocs>\n");
}

int COPROCS::add(const COPROC& c) {
    // The table holds MAX_RSC = 8 entries including the CPU, so an eighth device is refused. On
    // either error the table is unchanged.
    if (count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < count; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_DUP_NAME;
    }
    coprocs[count++] = c;
    return 0;
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    // An empty text is the result when no vendor has a device, and the starting point for the
    // appends below. Generic entries do not appear in the summary.
    buf[0] = 0;
    if (nvidia.count) {
        append_format(buf, len, "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                      whole_megabytes(nvidia.totalGlobalMem), nvidia.drvVersion,
                      nvidia.opencl_prop.opencl_device_version_int);
    }
    if (ati.count) {
        append_format(buf, len, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                      ati.CALVersion, ati.opencl_prop.opencl_device_version_int);
    }
    if (intel_gpu.count) {
        append_format(buf, len, "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                      whole_megabytes(static_cast<double>(intel_gpu.opencl_prop.global_mem_size)),
                      intel_gpu.version, intel_gpu.opencl_prop.opencl_device_version_int);
    }
}
