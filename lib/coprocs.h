// All processors of a host: the CPU entry, one entry per other coprocessor type, and the
// full vendor records behind the GPU entries.
#pragma once

#include "coproc.h"
#include "coproc_vendors.h"

struct COPROCS {
    int count = 0;  // used entries of coprocs
    COPROC coprocs[MAX_RSC];  // entry 0 is always the CPU
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    // Holds exactly the CPU entry.
    COPROCS();
    void clear();

    // Clears, then reads up to `/coprocs`. An element that fails to read, repeats a type
    // already present or finds the table full is read past and dropped; the rest is still
    // read. ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp);
    // Every entry after the CPU, in its vendor form where it has one.
    void write_xml(MIOFILE& out, bool scheduler_rpc) const;
    // Appends an entry: ERR_BUFFER_OVERFLOW when the table is full, ERR_DUP_NAME when an
    // entry after the CPU has the same type.
    int add(const COPROC& c);
    // "[CUDA|...]", "[CAL|...]", "[INTEL|...]" for each GPU vendor present, bounded by len.
    void summary_string(char* buf, int len) const;
};
