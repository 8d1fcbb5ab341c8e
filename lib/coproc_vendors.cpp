/*
 * Reads, completes, writes, describes and fakes the GPU records of three vendors. Each reader
 * starts from a cleared record, offers every tag first to the shared COPROC elements and then to
 * the vendor's own, and fills in a missing peak speed and available RAM at the end tag, when all
 * inputs are known. Each writer opens with write_head, adds the request figures only for a
 * scheduler request, and closes the element itself. The fake functions set the hardware figures
 * first and call set_peak_flops last, because it computes from them.
 */
#include "coproc_vendors.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "record_io.h"

namespace {

// Bytes per megabyte. available_ram and totalGlobalMem are in bytes, while localRAM of the ATI
// record is already in megabytes.
constexpr double MEGA = 1048576.0;

// Writes the flag as 0 or 1, three blanks in.
void write_flag(MIOFILE& out, const char* tag, bool value) {
    out.printf("   <%s>%d</%s>\n", tag, value ? 1 : 0, tag);
}

// The opening part every vendor form starts with.
void write_head(MIOFILE& out, const char* element, const COPROC& c, const char* name) {
    // The element is left open for the caller to close. The name is passed separately because
    // COPROC has no such field; each vendor record declares its own.
    out.printf("<%s>\n   <count>%d</count>\n", element, c.count);
    write_element(out, 3, "name", name);
    out.printf("   <available_ram>%f</available_ram>\n", c.available_ram);
}

// a.b.c as a * 10000000 + b * 10000 + c; 0 for any other form or a value beyond an int.
int cal_version_num(const char* version) {
    int a = 0, b = 0, c = 0;
    // The width of nine keeps each part within an int, and the sum is formed in long long before
    // the range check. "1.4.3" gives 10000000 + 40000 + 3 = 10040003; "1.4" fills only two parts
    // and gives 0. Text after the third number is ignored.
    if (sscanf(version, "%9d.%9d.%9d", &a, &b, &c) != 3) return 0;
    long long v = a * 10000000LL + b * 10000LL + c;
    return v >= INT_MIN && v <= INT_MAX ? static_cast<int>(v) : 0;
}

}  // namespace

// ---- NVIDIA

COPROC_NVIDIA::COPROC_NVIDIA() {
    // The type comes from the shared table and parse has no reader for a type element, so the
    // record keeps the spelling that COPROCS::write_xml later maps back to this vendor's writer.
    set_text(type, proc_type_name_xml(PROC_TYPE_NVIDIA_GPU));
    estimated_delay = -1;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    // Clearing also resets peak_flops and available_ram to 0, which the end tag relies on to tell
    // that the client left them out. A reported 0 is treated the same way.
    clear();
    int npci = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_cuda")) {
            // This has to wait for the end tag: the capability, clock and OpenCL figures it uses
            // may come in any order.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        int err = 0;
        // A true result means the element is already consumed, so the vendor readers below must
        // not see it. An error inside it abandons the whole record.
        if (parse_common_element(xp, err)) {
            if (err) return err;
            continue;
        }
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (parse_int_triple(xp, "maxThreadsDim", maxThreadsDim)) continue;
        if (parse_int_triple(xp, "maxGridSize", maxGridSize)) continue;
        if (!strcmp(xp.parsed_tag, "pci_info")) {
            // Slots beyond the table are read (to stay in step) and dropped.
            PCI_INFO surplus;
            // The reference lets parse fill the table slot directly, and npci advances only while
            // there is room, so it never passes the end of the table.
            PCI_INFO& slot = npci < MAX_COPROC_INSTANCES ? pci_info[npci++] : surplus;
            int retval = slot.parse(xp);
            if (retval) return retval;
            continue;
        }
        skip_element(xp, "COPROC_NVIDIA::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    write_head(out, "coproc_cuda", *this, name);
    write_flag(out, "have_cuda", have_cuda);
    write_flag(out, "have_opencl", have_opencl);
    if (scheduler_rpc) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n"
               "   <cudaVersion>%d</cudaVersion>\n"
               "   <drvVersion>%d</drvVersion>\n"
               "   <totalGlobalMem>%f</totalGlobalMem>\n"
               "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
               "   <memPitch>%f</memPitch>\n"
               "   <totalConstMem>%f</totalConstMem>\n"
               "   <textureAlignment>%f</textureAlignment>\n"
               "   <regsPerBlock>%d</regsPerBlock>\n"
               "   <warpSize>%d</warpSize>\n"
               "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
               "   <clockRate>%d</clockRate>\n"
               "   <major>%d</major>\n"
               "   <minor>%d</minor>\n"
               "   <deviceOverlap>%d</deviceOverlap>\n"
               "   <multiProcessorCount>%d</multiProcessorCount>\n"
               "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
               "   <maxGridSize>%d %d %d</maxGridSize>\n",
               peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, memPitch,
               totalConstMem, textureAlignment, regsPerBlock, warpSize, maxThreadsPerBlock,
               clockRate, major, minor, deviceOverlap, multiProcessorCount, maxThreadsDim[0],
               maxThreadsDim[1], maxThreadsDim[2], maxGridSize[0], maxGridSize[1],
               maxGridSize[2]);
    // The nested OpenCL element depends on the flag alone, so figures held in opencl_prop are not
    // written while have_opencl is false.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    if (!scheduler_rpc) {
        // The count is read from XML and may exceed the table, so it is capped at the number of
        // slots. A zero or negative count writes no slot. Scheduler requests leave the slots out.
        int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
        for (int i = 0; i < n; i++) pci_info[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_prop;
    // The capability reported through OpenCL wins over the record's own major and minor. Each half
    // is chosen separately, so a zero in one falls back without affecting the other.
    int cc_major = cl.nv_compute_capability_major ? cl.nv_compute_capability_major : major;
    int cc_minor = cl.nv_compute_capability_minor ? cl.nv_compute_capability_minor : minor;
    double cores_per_mp = 0;
    double flops_per_clock = 0;
    // Cores per multiprocessor and operations per clock follow from the capability. The minor
    // number matters only for major 2, and every major without a branch of its own shares the last
    // one. With no capability at all both factors stay 0.
    if (cc_major == 1) {
        cores_per_mp = 8;
        flops_per_clock = 3;
    } else if (cc_major == 2) {
        cores_per_mp = cc_minor ? 48 : 32;
        flops_per_clock = 2;
    } else if (cc_major == 3) {
        cores_per_mp = 192;
        flops_per_clock = 2;
    } else if (cc_major) {
        cores_per_mp = 128;
        flops_per_clock = 2;
    }
    double x;
    // clockRate is in kHz, hence the 1000. For the device made by fake this gives 3 * 8 * 1.25e9 *
    // 14 = 4.2e11, or 420 GFLOPS.
    if (clockRate) {
        x = flops_per_clock * cores_per_mp * (clockRate * 1000.0) * multiProcessorCount;
    } else if (cl.nv_compute_capability_major) {
        // Without a clockRate the OpenCL clock, in MHz, and the compute units take over.
        x = flops_per_clock * cores_per_mp * cl.max_compute_units * cl.max_clock_frequency * 1e6;
    } else {
        // With neither a clockRate nor an OpenCL capability, a flat 96 operations per clock and
        // compute unit is assumed.
        x = cl.max_compute_units * 96.0 * cl.max_clock_frequency * 1e6;
    }
    // Any missing factor makes the product 0, as when the clock is known but the capability is
    // not. The fallback keeps the result above zero.
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    // Starting from a cleared record keeps figures of an earlier device, such as an OpenCL
    // capability that would win in set_peak_flops, out of the fake one.
    clear();
    count = n;
    have_cuda = true;
    cudaVersion = 5000;
    drvVersion = driver_version;
    set_text(name, "Fake NVIDIA GPU");
    totalGlobalMem = ram;
    available_ram = avail_ram;
    sharedMemPerBlock = 16384;
    regsPerBlock = 8192;
    warpSize = 32;
    memPitch = 2147483647;
    maxThreadsPerBlock = 512;
    maxThreadsDim[0] = 512;
    maxThreadsDim[1] = 512;
    maxThreadsDim[2] = 64;
    maxGridSize[0] = 65535;
    maxGridSize[1] = 65535;
    maxGridSize[2] = 1;
    clockRate = 1250000;
    totalConstMem = 65536;
    major = 1;
    minor = 2;
    textureAlignment = 256;
    deviceOverlap = 1;
    multiProcessorCount = 14;
    set_text(opencl_prop.opencl_device_version, "OpenCL 3.17");
    // The integer form is derived from the version text, so the text must be set first.
    // COPROCS::summary_string prints the integer even though have_opencl stays false here.
    opencl_prop.get_device_version_int();
    set_peak_flops();
}

void COPROC_NVIDIA::description(char* buf, int len) const {
    char driver[64] = "unknown";
    // Undoes the packing of drvVersion: 1246467 is 19 * 65536 + 5 * 256 + 3 and prints as 19.5.3.
    // Zero counts as not reported.
    if (drvVersion) {
        snprintf(driver, sizeof(driver), "%d.%d.%d", drvVersion / 65536,
                 (drvVersion / 256) % 256, drvVersion % 256);
    }
    char cuda[64] = "unknown";
    if (cudaVersion) {
        // The thousands are the major version and the tens the minor: 5000 prints as 5.0 and 5050
        // as 5.5.
        snprintf(cuda, sizeof(cuda), "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    }
    // A negative length would become a huge size_t in the cast below. With a positive one,
    // snprintf cuts the text to fit and terminates it.
    if (len <= 0) return;
    snprintf(buf, static_cast<size_t>(len),
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, "
             "%.0fMB available, %.0f GFLOPS peak)",
             name, driver, cuda, major, minor, totalGlobalMem / MEGA, available_ram / MEGA,
             peak_flops / 1e9);
}

// ---- ATI

COPROC_ATI::COPROC_ATI() {
    set_text(type, proc_type_name_xml(PROC_TYPE_AMD_GPU));
    estimated_delay = -1;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_ati")) {
            // The number is not part of the XML, so it is rebuilt from the text on each read. A
            // missing or malformed CALVersion leaves it 0.
            version_num = cal_version_num(CALVersion);
            if (peak_flops == 0) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes, hence the factor.
            if (available_ram == 0) available_ram = localRAM * MEGA;
            return 0;
        }
        int err = 0;
        if (parse_common_element(xp, err)) {
            if (err) return err;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        // The engine clock is the one unsigned field here, so it needs its own reader and %u when
        // written.
        if (parse_uint(xp, "engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        // The flag travels as a number, so it is read through an int and any nonzero value sets
        // it.
        int double_precision = 0;
        if (xp.parse_int("doublePrecision", double_precision)) {
            doublePrecision = double_precision != 0;
            continue;
        }
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        skip_element(xp, "COPROC_ATI::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    write_head(out, "coproc_ati", *this, name);
    write_flag(out, "have_cal", have_cal);
    write_flag(out, "have_opencl", have_opencl);
    if (scheduler_rpc) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    write_element(out, 3, "CALVersion", CALVersion);
    out.printf("   <target>%d</target>\n"
               "   <localRAM>%d</localRAM>\n"
               "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
               "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
               "   <engineClock>%u</engineClock>\n"
               "   <memoryClock>%d</memoryClock>\n"
               "   <wavefrontSize>%d</wavefrontSize>\n"
               "   <numberOfSIMD>%d</numberOfSIMD>\n"
               "   <pitch_alignment>%d</pitch_alignment>\n"
               "   <surface_alignment>%d</surface_alignment>\n"
               "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
               "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
               "   <maxResource2DHeight>%d</maxResource2DHeight>\n"
               "   <doublePrecision>%d</doublePrecision>\n",
               target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock, memoryClock,
               wavefrontSize, numberOfSIMD, pitch_alignment, surface_alignment,
               maxResource1DWidth, maxResource2DWidth, maxResource2DHeight,
               doublePrecision ? 1 : 0);
    // Unlike the 0 or 1 flags above, these two are written as empty elements and only when set;
    // absence stands for false, which is what the cleared record starts with in parse.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    const OPENCL_DEVICE_PROP& cl = opencl_prop;
    double x;
    if (numberOfSIMD) {
        // The cast comes first so that the whole product is computed in double and cannot overflow
        // an int. The device made by fake gives 10 * 64 * 800 * 5 * 1e6 = 2.56e12, or 2560 GFLOPS.
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
    } else if (cl.amd_simd_per_compute_unit) {
        // Without a SIMD count, the AMD-specific OpenCL figures describe the width of a compute
        // unit.
        x = static_cast<double>(cl.max_compute_units) * cl.amd_simd_per_compute_unit *
            cl.amd_simd_width * cl.amd_simd_instruction_width * 2 * cl.max_clock_frequency * 1e6;
    } else {
        // Last resort: a flat 80 operations per clock and compute unit.
        x = cl.max_compute_units * 80.0 * cl.max_clock_frequency * 1e6;
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    count = n;
    have_cal = true;
    set_text(name, "foobar");
    set_text(CALVersion, "1.4.3");
    // Normally parse derives this at the end tag; a fake record never passes through it, so the
    // number is set here.
    version_num = cal_version_num(CALVersion);
    localRAM = whole_megabytes(ram);
    available_ram = avail_ram;
    engineClock = 800;
    memoryClock = 900;
    wavefrontSize = 64;
    numberOfSIMD = 10;
    doublePrecision = true;
    set_peak_flops();
}

void COPROC_ATI::description(char* buf, int len) const {
    if (len <= 0) return;
    // Only the available RAM is converted from bytes, since localRAM already counts megabytes.
    snprintf(buf, static_cast<size_t>(len),
             "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name, CALVersion,
             localRAM, available_ram / MEGA, peak_flops / 1e9);
}

// ---- Intel

COPROC_INTEL::COPROC_INTEL() {
    set_text(type, proc_type_name_xml(PROC_TYPE_INTEL_GPU));
    estimated_delay = -1;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                // This record has no memory size of its own, so the device memory reported through
                // OpenCL stands in. If that is 0 too, available_ram stays 0.
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            }
            return 0;
        }
        int err = 0;
        if (parse_common_element(xp, err)) {
            if (err) return err;
            continue;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        skip_element(xp, "COPROC_INTEL::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool scheduler_rpc) const {
    write_head(out, "coproc_intel_gpu", *this, name);
    write_flag(out, "have_opencl", have_opencl);
    if (scheduler_rpc) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    write_element(out, 3, "version", version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl");
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    // Assumes eight operations per clock and compute unit. The device made by fake gives 16 * 1150
    // * 8 * 1e6 = 1.472e11, or about 147 GFLOPS; a zero in either OpenCL figure leads to the
    // fallback.
    double x = static_cast<double>(opencl_prop.max_compute_units) *
               opencl_prop.max_clock_frequency * 8 * 1e6;
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    count = n;
    set_text(name, "foobar");
    set_text(version, "1.4.3");
    // Converting a negative double to an unsigned type is undefined, so such a size becomes 0.
    opencl_prop.global_mem_size = ram > 0 ? static_cast<unsigned long long>(ram) : 0;
    available_ram = avail_ram;
    opencl_prop.max_compute_units = 16;
    opencl_prop.max_clock_frequency = 1150;
    set_peak_flops();
}
