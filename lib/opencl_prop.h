// The OpenCL view of one device, as the client reports it for a GPU (element
// `coproc_opencl`) or for the CPU (element `opencl_cpu_info` inside `opencl_cpu_prop`).
#pragma once

#include "miofile.h"
#include "parse.h"

// Whether the client uses a device; code outside this program decides it, the description
// only shows it.
enum OPENCL_USAGE {
    OPENCL_USAGE_USED = 0,
    OPENCL_USAGE_UNUSED = 1,
    OPENCL_USAGE_IGNORED = 2,  // excluded by the client's configuration
};

struct OPENCL_DEVICE_PROP {
    char name[256] = {};
    char vendor[256] = {};
    unsigned int vendor_id = 0;
    int available = 0;
    unsigned long long half_fp_config = 0;
    unsigned long long single_fp_config = 0;
    unsigned long long double_fp_config = 0;
    int endian_little = 0;
    unsigned long long execution_capabilities = 0;
    char extensions[1024] = {};
    unsigned long long global_mem_size = 0;
    unsigned long long local_mem_size = 0;
    int max_clock_frequency = 0;  // MHz
    int max_compute_units = 0;
    int nv_compute_capability_major = 0;
    int nv_compute_capability_minor = 0;
    int amd_simd_per_compute_unit = 0;
    int amd_simd_width = 0;
    int amd_simd_instruction_width = 0;
    char opencl_platform_version[64] = {};
    char opencl_device_version[64] = {};
    char opencl_driver_version[32] = {};
    int device_num = 0;
    double peak_flops = 0;
    double opencl_available_ram = 0;
    int opencl_device_index = 0;
    bool warn_bad_cuda = false;
    OPENCL_USAGE usage = OPENCL_USAGE_USED;

    // Derived from opencl_device_version when read.
    int opencl_device_version_int = 0;  // major * 100 + minor
    int opencl_driver_revision = 0;     // number in the last parenthesis * 100

    void clear() { *this = OPENCL_DEVICE_PROP(); }

    // Reads elements until end_tag (for example "/coproc_opencl"), then derives the two
    // version numbers. ERR_XML_PARSE if the input ends first; what was read is kept.
    int parse(XML_PARSER& xp, const char* end_tag);

    // Writes the element `tag`; with_extras adds the fields the client keeps to itself.
    void write_xml(MIOFILE& out, const char* tag, bool with_extras = false) const;

    // One line for the log, bounded by len; type names the kind of device ("NVIDIA" ...).
    void description(char* buf, int len, const char* type) const;

    // Set opencl_device_version_int from "OpenCL %d.%d"; ERR_NOT_FOUND (and the field
    // unchanged) when the version does not have that form.
    int get_device_version_int();

    // Set opencl_driver_revision from the last parenthesis of the device version; 0 when
    // there is none. Returns the revision.
    int get_opencl_driver_revision();
};

// The OpenCL view of the CPU on one platform.
struct OPENCL_CPU_PROP {
    char platform_vendor[256] = {};
    OPENCL_DEVICE_PROP opencl_prop;

    void clear() { *this = OPENCL_CPU_PROP(); }

    // Reads up to `/opencl_cpu_prop`; ERR_XML_PARSE at end of input or without a
    // platform_vendor.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int len) const;
};
