// The client's description of the host (element `host_info` of the init data): CPU and its
// benchmarks, memory, disk, operating system, the VirtualBox version the client found, the
// coprocessors and the OpenCL view of the CPU. Also the CPU benchmark file.
#pragma once

#include <cstdio>

#include "coprocs.h"
#include "miofile.h"
#include "opencl_prop.h"
#include "parse.h"

inline constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone = 0;  // seconds east of UTC
    char domain_name[256] = {};
    char ip_addr[256] = {};
    char host_cpid[64] = {};
    int p_ncpus = 0;
    char p_vendor[256] = {};
    char p_model[256] = {};
    char p_features[1024] = {};  // lower case
    double p_fpops = 0;  // benchmark results, never negative
    double p_iops = 0;
    double p_membw = 0;
    double p_calculated = 0;  // when the benchmarks ran
    bool p_vm_extensions_disabled = false;
    double m_nbytes = 0;  // bytes
    double m_cache = 0;
    double m_swap = 0;
    double d_total = 0;
    double d_free = 0;
    char os_name[256] = {};
    char os_version[256] = {};
    char product_name[256] = {};
    char mac_address[256] = {};
    char virtualbox_version[256] = {};
    COPROCS coprocs;
    int opencl_cpu_prop_count = 0;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // Every field 0 or empty; the coprocessors back to the CPU entry alone.
    void clear_host_info() { *this = HOST_INFO(); }

    // Reads up to `/host_info` into this record (fields not present keep their values).
    // With static_cpu_only just the benchmark figures and host_cpid are taken, the rest,
    // coprocessors included, is skipped. ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp, bool static_cpu_only = false);
    void write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;

    // The CPU benchmark file: one value per line between <cpu_benchmarks> and its end tag.
    // parse_cpu_benchmarks gives ERR_XML_PARSE when the end tag never comes.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};
