// The host record: its text form, the round trip through reader and writer, what the reader
// takes and drops, and the CPU benchmark file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hostinfo.h"
#include "record_text.h"

namespace {

// Bytes in one mebibyte. It is a double, so 3072 * MB is worked out in floating point and gives
// 3221225472.0, a value that a signed 32-bit int could not hold.
constexpr double MB = 1048576.0;

// Gives every OpenCL device in the fixture the same properties apart from the two texts passed in.
// The strcpy calls check no lengths, so both arguments must fit their arrays. The ampersand in the
// vendor text makes the round trip cover a character that is special in XML.
void fill_opencl(OPENCL_DEVICE_PROP& p, const char* name, const char* version) {
    strcpy(p.name, name);
    strcpy(p.vendor, "Vendor & Co");
    p.vendor_id = 4318;
    p.available = 1;
    p.half_fp_config = 0;
    p.single_fp_config = 191;
    p.double_fp_config = 63;
    p.endian_little = 1;
    p.execution_capabilities = 1;
    strcpy(p.extensions, "cl_khr_fp64 cl_khr_icd");
    p.global_mem_size = 3221225472ULL;
    p.local_mem_size = 49152;
    p.max_clock_frequency = 900;
    p.max_compute_units = 12;
    strcpy(p.opencl_platform_version, "OpenCL 1.2 (build 4)");
    strcpy(p.opencl_device_version, version);
    // The round trip test expects this text back as the number 33162, that is, its digits without
    // the point.
    strcpy(p.opencl_driver_version, "331.62");
}

// A host with one coprocessor of each vendor (OpenCL properties on all three, PCI slots on
// the NVIDIA one), a generic coprocessor and two OpenCL CPU platforms.
std::unique_ptr<HOST_INFO> full_host() {
    // The caller owns the record. The references nv, ati and intel below point into this one heap
    // object and stay valid while the fields are filled in.
    auto h = std::make_unique<HOST_INFO>();
    h->timezone = 3600;
    strcpy(h->domain_name, "kelp.example");
    strcpy(h->ip_addr, "192.0.2.7");
    strcpy(h->host_cpid, "0123456789abcdef0123456789abcdef");
    h->p_ncpus = 8;
    strcpy(h->p_vendor, "GenuineIntel");
    // Holds an ampersand and both angle brackets, so the text only survives the round trip if the
    // writer escapes what the reader would take for markup.
    strcpy(h->p_model, "Intel(R) Core(TM) i7 & <friends>");
    strcpy(h->p_features, "fpu vme sse2 vmx");
    h->p_fpops = 3.5e9;
    h->p_iops = 1.25e10;
    h->p_membw = 1e9;
    // The half second is exact in binary and in the six decimals the writer prints, so it can be
    // compared with plain equality after reading.
    h->p_calculated = 1700000000.5;
    h->p_vm_extensions_disabled = true;
    h->m_nbytes = 17179869184.0;
    h->m_cache = 8388608;
    h->m_swap = 2147483648.0;
    h->d_total = 500107862016.0;
    h->d_free = 250000000000.0;
    // A tab and a two-byte UTF-8 letter check that the text passes through byte for byte.
    strcpy(h->os_name, "Darwin\tcaf\xc3\xa9");
    strcpy(h->os_version, "13.4.0");
    strcpy(h->product_name, "MacBookPro11,1");
    strcpy(h->mac_address, "00:11:22:33:44:55");
    strcpy(h->virtualbox_version, "4.3.12");

    COPROC_NVIDIA& nv = h->coprocs.nvidia;
    nv.count = 2;
    strcpy(nv.name, "GeForce GTX 780");
    nv.have_cuda = true;
    nv.have_opencl = true;
    nv.cudaVersion = 6000;
    // 331 * 256 + 62 = 84798: the major number sits above the low byte and the minor number in it.
    nv.drvVersion = 331 * 256 + 62;
    nv.totalGlobalMem = 3221225472.0;
    nv.available_ram = 3000000000.0;
    nv.sharedMemPerBlock = 49152;
    nv.memPitch = 2147483647;
    nv.totalConstMem = 65536;
    nv.textureAlignment = 512;
    nv.regsPerBlock = 65536;
    nv.warpSize = 32;
    nv.maxThreadsPerBlock = 1024;
    nv.clockRate = 900000;
    nv.major = 3;
    nv.minor = 5;
    nv.deviceOverlap = 1;
    nv.multiProcessorCount = 12;
    nv.maxThreadsDim[0] = 1024;
    nv.maxThreadsDim[1] = 1024;
    nv.maxThreadsDim[2] = 64;
    // The largest signed 32-bit value, which shows that neither writer nor reader loses range. The
    // round trip test looks at this field by itself.
    nv.maxGridSize[0] = 2147483647;
    nv.maxGridSize[1] = 65535;
    nv.maxGridSize[2] = 65535;
    // The 1.1 in this text must come back as opencl_device_version_int 101, which fits 1 * 100 +
    // 1. The second number in the brackets must not be mistaken for the version.
    fill_opencl(nv.opencl_prop, "GeForce GTX 780", "OpenCL 1.1 CUDA (331.62)");
    nv.opencl_prop.nv_compute_capability_major = 3;
    nv.opencl_prop.nv_compute_capability_minor = 5;
    // One entry for each of the two boards counted above. The first value is bus_id and the last
    // domain_id: the round trip test reads bus 2 and domain 1 from the second entry.
    nv.pci_info[0] = {1, 0, 0};
    nv.pci_info[1] = {2, 0, 1};
    nv.set_peak_flops();

    COPROC_ATI& ati = h->coprocs.ati;
    ati.count = 1;
    strcpy(ati.name, "Radeon HD 7970");
    ati.have_cal = true;
    ati.have_opencl = true;
    // Read back as version_num 10041848, which fits 1 * 10000000 + 4 * 10000 + 1848.
    strcpy(ati.CALVersion, "1.4.1848");
    ati.target = 21;
    ati.localRAM = 3072;
    ati.uncachedRemoteRAM = 1024;
    ati.cachedRemoteRAM = 512;
    ati.engineClock = 1000;
    ati.memoryClock = 1375;
    ati.wavefrontSize = 64;
    ati.numberOfSIMD = 32;
    ati.pitch_alignment = 256;
    ati.surface_alignment = 4096;
    ati.maxResource1DWidth = 16384;
    ati.maxResource2DWidth = 16384;
    ati.maxResource2DHeight = 16384;
    ati.doublePrecision = true;
    ati.amdrt_detected = true;
    // This field is in bytes, whereas localRAM above holds the same 3072 in mebibytes, hence the
    // factor.
    ati.available_ram = 3072 * MB;
    fill_opencl(ati.opencl_prop, "Tahiti", "OpenCL 1.2 AMD-APP (1348.5)");
    ati.set_peak_flops();

    COPROC_INTEL& intel = h->coprocs.intel_gpu;
    intel.count = 1;
    strcpy(intel.name, "HD Graphics 4000");
    strcpy(intel.version, "9.17.10");
    intel.have_opencl = true;
    fill_opencl(intel.opencl_prop, "HD Graphics 4000", "OpenCL 1.2");
    intel.available_ram = 1073741824.0;
    intel.set_peak_flops();

    // Only the type and the count are set, so this entry stands for a device that the reader knows
    // by its type text and not by a vendor element.
    COPROC asic;
    strcpy(asic.type, "miner_asic");
    asic.count = 3;
    // A fresh list already counts one entry, so these four bring the count to 5. The checks are
    // EXPECT and not ASSERT because a fatal assertion returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(h->coprocs.add(nv), 0);
    EXPECT_EQ(h->coprocs.add(ati), 0);
    EXPECT_EQ(h->coprocs.add(intel), 0);
    EXPECT_EQ(h->coprocs.add(asic), 0);

    // Set by hand, as nothing here counts the entries. It must match the number of slots filled
    // below, for the tests expect exactly two of them in the text.
    h->opencl_cpu_prop_count = 2;
    strcpy(h->opencl_cpu_prop[0].platform_vendor, "Apple");
    fill_opencl(h->opencl_cpu_prop[0].opencl_prop, "Intel(R) Core(TM) i7", "OpenCL 1.2");
    strcpy(h->opencl_cpu_prop[1].platform_vendor, "Intel(R) Corporation");
    fill_opencl(h->opencl_cpu_prop[1].opencl_prop, "Core i7", "OpenCL 2.0 (Build 8)");
    return h;
}

// Runs the writer on a MIOFILE supplied by written_text and returns what was printed. By default
// both optional parts, network details and coprocessors, are included.
std::string host_text(const HOST_INFO& h, bool net = true, bool coprocs = true) {
    return written_text([&](MIOFILE& out) { h.write(out, net, coprocs); });
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count as well:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        n++;
    }
    return n;
}

// Writes, reads and writes again, then compares the two texts, which catches any written field
// that the reader drops or alters. A field that the writer left out would be absent from both
// texts, so element counts and single fields are checked too.
TEST(HostInfo, RoundTripGivesIdenticalText) {
    auto host = full_host();
    std::string first = host_text(*host);
    EXPECT_EQ(occurrences(first, "<coproc_cuda>"), 1u);
    EXPECT_EQ(occurrences(first, "<coproc_ati>"), 1u);
    EXPECT_EQ(occurrences(first, "<coproc_intel_gpu>"), 1u);
    EXPECT_EQ(occurrences(first, "<type>miner_asic</type>"), 1u);
    // One for each of the three vendor devices. The generic coprocessor has no OpenCL properties,
    // and the CPU platforms use an element of their own.
    EXPECT_EQ(occurrences(first, "<coproc_opencl>"), 3u);
    EXPECT_EQ(occurrences(first, "<pci_info>"), 2u);
    EXPECT_EQ(occurrences(first, "<opencl_cpu_prop>"), 2u);

    auto back = std::make_unique<HOST_INFO>();
    // A fatal check, since comparing the second text makes no sense if the read failed.
    ASSERT_EQ(read_record(*back, first), 0);
    EXPECT_EQ(host_text(*back), first);

    EXPECT_STREQ(back->p_model, "Intel(R) Core(TM) i7 & <friends>");
    EXPECT_STREQ(back->os_name, "Darwin\tcaf\xc3\xa9");
    // The one entry of a fresh list plus the four that full_host() added.
    EXPECT_EQ(back->coprocs.count, 5);
    EXPECT_EQ(back->coprocs.nvidia.pci_info[1].bus_id, 2);
    EXPECT_EQ(back->coprocs.nvidia.pci_info[1].domain_id, 1);
    EXPECT_EQ(back->coprocs.nvidia.opencl_prop.opencl_device_version_int, 101);
    EXPECT_EQ(back->coprocs.nvidia.opencl_prop.opencl_driver_revision, 33162);
    EXPECT_EQ(back->coprocs.ati.version_num, 10041848);
    EXPECT_EQ(back->coprocs.nvidia.maxGridSize[0], 2147483647);
    EXPECT_EQ(back->opencl_cpu_prop_count, 2);
    EXPECT_STREQ(back->opencl_cpu_prop[1].opencl_prop.name, "Core i7");
}

// Pins the exact layout: element order, indentation and six decimals for floating-point values.
// Numbers are printed even when zero, but product_name, mac_address and virtualbox_version, left
// unset here, get no line. Changing the writer's format means changing this text.
TEST(HostInfo, WriterText) {
    HOST_INFO h;
    h.timezone = -18000;
    strcpy(h.domain_name, "d");
    strcpy(h.ip_addr, "10.0.0.1");
    strcpy(h.host_cpid, "abc");
    h.p_ncpus = 2;
    strcpy(h.p_vendor, "AuthenticAMD");
    // In the expected text the ampersand and the less-than sign are escaped, while the
    // greater-than sign stays as it is.
    strcpy(h.p_model, "A&B <x>");
    strcpy(h.p_features, "fpu");
    h.p_fpops = 1.5;
    h.m_nbytes = 1024;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1");
    EXPECT_EQ(host_text(h, true, false),
              "<host_info>\n"
              "    <timezone>-18000</timezone>\n"
              "    <domain_name>d</domain_name>\n"
              "    <ip_addr>10.0.0.1</ip_addr>\n"
              "    <host_cpid>abc</host_cpid>\n"
              "    <p_ncpus>2</p_ncpus>\n"
              "    <p_vendor>AuthenticAMD</p_vendor>\n"
              "    <p_model>A&amp;B &lt;x></p_model>\n"
              "    <p_features>fpu</p_features>\n"
              "    <p_fpops>1.500000</p_fpops>\n"
              "    <p_iops>0.000000</p_iops>\n"
              "    <p_membw>0.000000</p_membw>\n"
              "    <p_calculated>0.000000</p_calculated>\n"
              "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
              "    <m_nbytes>1024.000000</m_nbytes>\n"
              "    <m_cache>0.000000</m_cache>\n"
              "    <m_swap>0.000000</m_swap>\n"
              "    <d_total>0.000000</d_total>\n"
              "    <d_free>0.000000</d_free>\n"
              "    <os_name>Linux</os_name>\n"
              "    <os_version>6.1</os_version>\n"
              "</host_info>\n");
}

TEST(HostInfo, WritingWithoutNetworkDetailsOrCoprocessors) {
    auto host = full_host();
    std::string bare = host_text(*host, false, false);
    EXPECT_EQ(bare.find("domain_name"), std::string::npos);
    EXPECT_EQ(bare.find("ip_addr"), std::string::npos);
    EXPECT_EQ(bare.find("coprocs"), std::string::npos);
    // The coprocessor flag does not govern the OpenCL CPU platforms, so both are still written.
    EXPECT_EQ(occurrences(bare, "<opencl_cpu_prop>"), 2u);
    // Searching for the three lines as one piece also proves that they are adjacent and in this
    // order. The MAC address is not among the details that the network flag holds back.
    EXPECT_NE(bare.find("    <product_name>MacBookPro11,1</product_name>\n"
                        "    <mac_address>00:11:22:33:44:55</mac_address>\n"
                        "    <virtualbox_version>4.3.12</virtualbox_version>\n"),
              std::string::npos);

    std::string with_net = host_text(*host, true, false);
    EXPECT_NE(with_net.find("    <timezone>3600</timezone>\n"
                            "    <domain_name>kelp.example</domain_name>\n"
                            "    <ip_addr>192.0.2.7</ip_addr>\n"),
              std::string::npos);
    // Network details off and coprocessors on: the two flags work independently.
    EXPECT_NE(host_text(*host, false, true).find("    <coprocs>\n"), std::string::npos);
}

// The reader drops the sign of a benchmark, so -3e9 is stored as 3e9, and folds the feature list
// to lower case, so a later search for a feature needs just one spelling.
TEST(HostInfo, NegativeBenchmarksReadAsAbsoluteAndFeaturesLowerCased) {
    HOST_INFO h;
    ASSERT_EQ(read_record(h, "<host_info><p_fpops>-3e9</p_fpops><p_iops>-2.5</p_iops>"
                             "<p_membw>7</p_membw><p_features>FPU SSE2 Vmx</p_features>"
                             "</host_info>"),
              0);
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_iops, 2.5);
    EXPECT_EQ(h.p_membw, 7);
    EXPECT_STREQ(h.p_features, "fpu sse2 vmx");
}

// With the last argument of read_record set, the reader takes the benchmark values, the VM
// extensions flag and the host_cpid. The other elements in this input are passed over and leave
// the record as it was.
TEST(HostInfo, StaticCpuOnlyTakesJustTheBenchmarks) {
    HOST_INFO h;
    // Preset so that a value wrongly taken from the input, 64 or "other", would show.
    h.p_ncpus = 4;
    strcpy(h.os_name, "kept");
    ASSERT_EQ(read_record(h,
                          "<host_info><p_ncpus>64</p_ncpus><os_name>other</os_name>"
                          "<p_fpops>2e9</p_fpops><p_iops>3e9</p_iops><p_membw>4e9</p_membw>"
                          "<p_calculated>5</p_calculated><p_vm_extensions_disabled>1"
                          "</p_vm_extensions_disabled><host_cpid>cpid</host_cpid>"
                          "<coprocs><coproc><type>x</type><p_fpops>1</p_fpops></coproc>"
                          "</coprocs><opencl_cpu_prop><platform_vendor>v</platform_vendor>"
                          "</opencl_cpu_prop></host_info>",
                          true),
              0);
    // The coprocessor further on in the input carries a p_fpops of 1. Getting 2e9 here shows that
    // its content was skipped as a whole and not read as the host's own.
    EXPECT_EQ(h.p_fpops, 2e9);
    EXPECT_EQ(h.p_iops, 3e9);
    EXPECT_EQ(h.p_membw, 4e9);
    EXPECT_EQ(h.p_calculated, 5);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.host_cpid, "cpid");
    EXPECT_EQ(h.p_ncpus, 4);
    EXPECT_STREQ(h.os_name, "kept");
    // The count of a fresh list: the coprocessor in the input was not added.
    EXPECT_EQ(h.coprocs.count, 1);
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);
}

TEST(HostInfo, SurplusAndFailedOpenclCpuPropsAreDropped) {
    // The first element has an empty opencl_cpu_info and fails to parse. It must not use up a
    // slot, which is why v0 is expected at index 0 below.
    std::string text = "<host_info><opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info>"
                       "</opencl_cpu_prop>";
    // Six usable entries, v0 to v5, are more than the array takes. The first ones are kept and the
    // rest dropped without an error.
    for (int i = 0; i < 6; i++) {
        text += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(i) +
                "</platform_vendor></opencl_cpu_prop>";
    }
    // Placed after the surplus entries to show that the reader is still in step with the input
    // once it has dropped them.
    text += "<p_ncpus>4</p_ncpus></host_info>";
    HOST_INFO h;
    ASSERT_EQ(read_record(h, text), 0);
    EXPECT_EQ(h.opencl_cpu_prop_count, MAX_OPENCL_CPU_PLATFORMS);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "v0");
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "v3");
    EXPECT_EQ(h.p_ncpus, 4);
}

TEST(HostInfo, UnknownElementsAreSkippedWithTheirContent) {
    HOST_INFO h;
    // The second p_ncpus comes after the unknown element, so the reader has to carry on past that
    // element and not stop at it.
    ASSERT_EQ(read_record(h, "<host_info><future><p_ncpus>9</p_ncpus></future>"
                             "<p_ncpus>2</p_ncpus></host_info>"),
              0);
    EXPECT_EQ(h.p_ncpus, 2);
}

// The input ends two levels down, inside a coprocessor, so the error has to travel up through the
// nested readers. Nothing is rolled back: after an error the caller holds a partly filled record.
TEST(HostInfo, TruncatedInputGivesParseErrorAndKeepsWhatWasRead) {
    HOST_INFO h;
    EXPECT_EQ(read_record(h, "<host_info><p_ncpus>6</p_ncpus><coprocs><coproc_cuda>"),
              ERR_XML_PARSE);
    EXPECT_EQ(h.p_ncpus, 6);
}

TEST(HostInfo, ClearEmptiesEverything) {
    auto host = full_host();
    host->clear_host_info();
    HOST_INFO fresh;
    // Comparing the texts covers every field that the writer prints by default, including network
    // details and coprocessors.
    EXPECT_EQ(host_text(*host), host_text(fresh));
    // A cleared list keeps one entry, the same as a new one, so an empty list is recognised by a
    // count of 1 and not 0.
    EXPECT_EQ(host->coprocs.count, 1);
    EXPECT_EQ(host->opencl_cpu_prop_count, 0);
}

// A stdio stream over a copy of text, closed when the holder goes.
struct TEXT_STREAM {
    std::string text;
    FILE* f;
    explicit TEXT_STREAM(std::string t) : text(std::move(t)) {
        // The stream works directly on the string's storage, so text must not change or move while
        // f is open. The size leaves out the terminating zero, which would otherwise be read as
        // content.
        f = fmemopen(text.data(), text.size(), "r");
    }
    ~TEXT_STREAM() {
        // The destructor body runs before the members are destroyed, so the stream is closed while
        // its buffer still exists.
        if (f) fclose(f);
    }
};

TEST(CpuBenchmarks, WrittenFileReadsBack) {
    HOST_INFO h;
    h.p_fpops = 3.5e9;
    h.p_iops = 1.25e10;
    h.p_membw = 1e9;
    h.p_calculated = 1700000000.5;
    h.m_cache = 8388608;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(h.write_cpu_benchmarks(out), 0);
    // open_memstream guarantees buf and len only after a flush or a close, so the stream is closed
    // before they are used. The buffer then belongs to the test and is freed once copied.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text, "<cpu_benchmarks>\n"
                    "    <p_fpops>3500000000.000000</p_fpops>\n"
                    "    <p_iops>12500000000.000000</p_iops>\n"
                    "    <p_membw>1000000000.000000</p_membw>\n"
                    "    <p_calculated>1700000000.500000</p_calculated>\n"
                    "    <m_cache>8388608.000000</m_cache>\n"
                    "</cpu_benchmarks>\n");

    TEXT_STREAM in(text);
    HOST_INFO back;
    ASSERT_EQ(back.parse_cpu_benchmarks(in.f), 0);
    EXPECT_EQ(back.p_fpops, 3.5e9);
    EXPECT_EQ(back.p_iops, 1.25e10);
    EXPECT_EQ(back.p_membw, 1e9);
    EXPECT_EQ(back.p_calculated, 1700000000.5);
    EXPECT_EQ(back.m_cache, 8388608);
}

// Number parsing in C accepts "nan" and "inf", so these need refusing just as much as text without
// a number. A bad value is not an error: the call returns 0 and the field keeps its earlier value.
TEST(CpuBenchmarks, UnusableValuesAreIgnored) {
    for (const char* value : {"nan", "inf", "-inf", "abc", ""}) {
        TEXT_STREAM in(std::string("<cpu_benchmarks>\n<m_cache>") + value +
                       "</m_cache>\n<p_fpops>" + value + "</p_fpops>\n</cpu_benchmarks>\n");
        HOST_INFO h;
        // Values that differ from zero and from each other, so a field that was reset or mixed up
        // would show.
        h.m_cache = 5;
        h.p_fpops = 6;
        ASSERT_EQ(h.parse_cpu_benchmarks(in.f), 0) << value;
        EXPECT_EQ(h.m_cache, 5) << value;
        EXPECT_EQ(h.p_fpops, 6) << value;
    }
}

// Without the closing element the file may have been cut short, so an error is returned, yet the
// values read up to then stay in the record.
TEST(CpuBenchmarks, MissingEndTagIsAnError) {
    TEXT_STREAM in("<cpu_benchmarks>\n<p_fpops>2</p_fpops>\n<p_iops>3</p_iops>\n");
    HOST_INFO h;
    EXPECT_EQ(h.parse_cpu_benchmarks(in.f), ERR_XML_PARSE);
    EXPECT_EQ(h.p_fpops, 2);
    EXPECT_EQ(h.p_iops, 3);
}

TEST(CpuBenchmarks, WriteToUnwritableStreamFails) {
    // The stream is open for reading only, so writing to it fails without needing a full disk.
    FILE* read_only = fopen("/dev/null", "r");
    ASSERT_NE(read_only, nullptr);
    HOST_INFO h;
    EXPECT_EQ(h.write_cpu_benchmarks(read_only), ERR_FWRITE);
    fclose(read_only);
}

}  // namespace
