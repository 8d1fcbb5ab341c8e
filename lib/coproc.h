// Coprocessors as the client describes them: the processor-type tables, the common record
// COPROC (read and written as `coproc` when no vendor form applies), PCI slots and the
// request record COPROC_REQ. The vendor forms are in coproc_vendors.h, the collection of
// them all in coprocs.h.
#pragma once

#include "miofile.h"
#include "opencl_prop.h"
#include "parse.h"

inline constexpr int MAX_COPROC_INSTANCES = 64;  // device numbers and PCI slots per record
inline constexpr int MAX_RSC = 8;                // entries of COPROCS, the CPU included

// Processor-type numbers.
inline constexpr int PROC_TYPE_CPU = 0;
inline constexpr int PROC_TYPE_NVIDIA_GPU = 1;
inline constexpr int PROC_TYPE_AMD_GPU = 2;
inline constexpr int PROC_TYPE_INTEL_GPU = 3;
inline constexpr int PROC_TYPE_MINER_ASIC = 4;

// The type's name in XML ("CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic") and for
// people ("NVIDIA GPU" ...); "unknown" for other numbers.
const char* proc_type_name_xml(int pt);
const char* proc_type_name(int pt);
// 1 for "CUDA" and "NVIDIA", 2 "ATI", 3 "intel_gpu", 4 "miner_asic"; -1 for anything else,
// the CPU included.
int coproc_type_name_to_num(const char* name);

// Where one GPU instance sits on the PCI bus.
struct PCI_INFO {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    void clear() { *this = PCI_INFO(); }
    // Reads up to `/pci_info`; ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out) const;
};

// One kind of processor with its instance count. Entry 0 of COPROCS is the CPU.
struct COPROC {
    char type[256] = {};
    int count = 0;
    double peak_flops = 0;
    // What the client asks of the scheduler for this type.
    double req_secs = 0;
    double req_instances = 0;
    double estimated_delay = 0;
    int device_nums[MAX_COPROC_INSTANCES];  // 0, 1, 2 ... unless the client says otherwise
    bool non_gpu = false;
    double available_ram = 0;  // bytes
    bool have_opencl = false;
    OPENCL_DEVICE_PROP opencl_prop;
    PCI_INFO pci_info[MAX_COPROC_INSTANCES];  // NVIDIA only, one per instance

    COPROC();
    void clear() { *this = COPROC(); }

    // Reads a generic `coproc` element up to `/coproc`. ERR_XML_PARSE at end of input or
    // when it names no type.
    int parse(XML_PARSER& xp);
    // Writes the generic element; with scheduler_rpc the request figures too.
    void write_xml(MIOFILE& out, bool scheduler_rpc) const;
    // The request figures: req_secs, req_instances, estimated_delay.
    void write_request(MIOFILE& out) const;

protected:
    // Offers the current tag to the elements every vendor form shares (count,
    // available_ram, have_opencl, request figures, peak_flops, coproc_opencl). Returns true
    // when it took the element; err is then the result of reading it.
    bool parse_common_element(XML_PARSER& xp, int& err);
};

// One coprocessor type and how many instances a job wants.
struct COPROC_REQ {
    char type[256] = {};
    double count = 0;

    // Reads up to `/coproc`; ERR_XML_PARSE at end of input or without a type.
    int parse(XML_PARSER& xp);
};
