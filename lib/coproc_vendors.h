// The vendor forms of COPROC: what the client learnt about NVIDIA (element `coproc_cuda`),
// AMD/ATI (`coproc_ati`) and Intel (`coproc_intel_gpu`) GPUs. Each reads itself up to its
// own end tag, fills in the values the client left out (peak FLOPS, available RAM), and
// writes itself back in the same form.
#pragma once

#include "coproc.h"

struct COPROC_NVIDIA : public COPROC {
    bool have_cuda = false;
    int cudaVersion = 0;  // 5000 for 5.0
    int drvVersion = 0;   // major * 65536 + minor * 256 + revision
    char name[256] = {};
    double totalGlobalMem = 0;
    double sharedMemPerBlock = 0;
    double memPitch = 0;
    double totalConstMem = 0;
    double textureAlignment = 0;
    int regsPerBlock = 0;
    int warpSize = 0;
    int maxThreadsPerBlock = 0;
    int clockRate = 0;  // kHz
    int major = 0;
    int minor = 0;
    int deviceOverlap = 0;
    int multiProcessorCount = 0;
    int maxThreadsDim[3] = {};
    int maxGridSize[3] = {};

    COPROC_NVIDIA();
    void clear() { *this = COPROC_NVIDIA(); }

    // Reads up to `/coproc_cuda`. ERR_XML_PARSE at end of input; an error in the OpenCL
    // element ends the read with that error.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_rpc) const;
    // Peak FLOPS from compute capability, clock and multiprocessors; 5e10 when unknown.
    void set_peak_flops();
    // A plausible device for runs without hardware.
    void fake(int driver_version, double ram, double avail_ram, int n);
    void description(char* buf, int len) const;
};

struct COPROC_ATI : public COPROC {
    bool have_cal = false;
    char name[256] = {};
    char CALVersion[50] = {};
    int target = 0;
    int localRAM = 0;  // MB
    int uncachedRemoteRAM = 0;
    int cachedRemoteRAM = 0;
    unsigned int engineClock = 0;  // MHz
    int memoryClock = 0;
    int wavefrontSize = 0;
    int numberOfSIMD = 0;
    int pitch_alignment = 0;
    int surface_alignment = 0;
    int maxResource1DWidth = 0;
    int maxResource2DWidth = 0;
    int maxResource2DHeight = 0;
    bool doublePrecision = false;
    bool atirt_detected = false;
    bool amdrt_detected = false;
    // From a CALVersion a.b.c: a * 10000000 + b * 10000 + c; 0 for any other form.
    int version_num = 0;

    COPROC_ATI();
    void clear() { *this = COPROC_ATI(); }

    // Reads up to `/coproc_ati`; errors as for COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_rpc) const;
    // Peak FLOPS from SIMD units and clock; 5e10 when unknown.
    void set_peak_flops();
    void fake(double ram, double avail_ram, int n);
    void description(char* buf, int len) const;
};

struct COPROC_INTEL : public COPROC {
    char name[256] = {};
    char version[50] = {};

    COPROC_INTEL();
    void clear() { *this = COPROC_INTEL(); }

    // Reads up to `/coproc_intel_gpu`; errors as for COPROC_NVIDIA::parse.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool scheduler_rpc) const;
    // Peak FLOPS from the OpenCL compute units and clock; 4.5e10 when unknown.
    void set_peak_flops();
    void fake(double ram, double avail_ram, int n);
};
