// Coprocessor records: type tables, derived values, descriptions, the COPROCS collection and
// the readers' handling of surplus and broken elements.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "coprocs.h"
#include "record_text.h"

namespace {

// Bytes in one megabyte. The records hold memory sizes in bytes while descriptions print whole
// megabytes, so 512 * MB is 536870912 and appears as 512MB.
constexpr double MB = 1048576.0;

// n pieces made by piece(0) ... piece(n - 1).
std::string repeat(int n, const std::function<std::string(int)>& piece) {
    // Builds input longer than the fixed tables can hold. Each piece receives its index, so a test
    // can tell which pieces were kept, and a count of zero gives an empty string.
    std::string all;
    for (int i = 0; i < n; i++) all += piece(i);
    return all;
}

// The bus number equals the piece's position, so a kept slot shows where in the input it came
// from.
std::string pci_piece(int i) {
    return "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
}

// Every piece has its own type because the collection refuses a second entry of the same type;
// equal names would be dropped as duplicates before the table was full.
std::string generic_piece(int i) {
    return "<coproc><type>t" + std::to_string(i) + "</type><count>1</count></coproc>";
}

// Numbers outside the table, here 5 and -1, give "unknown". The reverse lookup is not an exact
// mirror: "CUDA" and "NVIDIA" both give 1, "CPU" gives -1 although number 0 has that name, and
// case matters, so "nvidia" is not found.
TEST(ProcTypeNames, TablesAndReverseLookup) {
    struct {
        int num;
        const char* xml;
        const char* human;
    } cases[] = {
        {0, "CPU", "CPU"},           {1, "NVIDIA", "NVIDIA GPU"}, {2, "ATI", "AMD/ATI GPU"},
        {3, "intel_gpu", "Intel GPU"}, {4, "miner_asic", "Miner ASIC"}, {5, "unknown", "unknown"},
        {-1, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(proc_type_name_xml(c.num), c.xml) << c.num;
        EXPECT_STREQ(proc_type_name(c.num), c.human) << c.num;
    }
    struct {
        const char* name;
        int num;
    } names[] = {{"CUDA", 1}, {"NVIDIA", 1}, {"ATI", 2},     {"intel_gpu", 3},
                 {"miner_asic", 4}, {"CPU", -1}, {"nvidia", -1}, {"", -1}};
    for (const auto& n : names) EXPECT_EQ(coproc_type_name_to_num(n.name), n.num) << n.name;
}

TEST(CoprocNvidia, ComputeCapability21WithoutPeakFlopsGetsItFromClock) {
    COPROC_NVIDIA nv;
    ASSERT_EQ(read_record(nv, "<coproc_cuda><count>1</count><name>GTX</name>"
                              "<totalGlobalMem>2147483648</totalGlobalMem>"
                              "<major>2</major><minor>1</minor><clockRate>1500000</clockRate>"
                              "<multiProcessorCount>7</multiProcessorCount></coproc_cuda>"),
              0);
    // Capability 2.1 counts 48 cores per processor and two operations per cycle. The clock is in
    // kHz, so 1500000 is 1.5e9 Hz, and 2 * 48 * 1.5e9 * 7 gives 1.008e12.
    EXPECT_DOUBLE_EQ(nv.peak_flops, 1.008e12);
    // The element gives no available memory, so the reader falls back to the total.
    EXPECT_DOUBLE_EQ(nv.available_ram, 2147483648.0);
    EXPECT_STREQ(nv.type, "NVIDIA");
    EXPECT_STREQ(nv.name, "GTX");
}

// The capability picks the number of cores per processor, and an OpenCL capability takes
// precedence over the CUDA one along with its own unit count and clock. The CUDA clock is in kHz
// and the OpenCL clock in MHz. In the row where OpenCL wins, 2 * 192 * 8 * 1e9 is 3.072e12. A CUDA
// clock without a capability is not enough and gives the 5e10 fallback.
TEST(CoprocNvidia, PeakFlopsCases) {
    struct {
        const char* what;
        int major, minor, clock_khz, mps;
        int cl_major, cl_minor, cl_units, cl_mhz;
        double expected;
    } cases[] = {
        {"cuda 1.3", 1, 3, 1000000, 30, 0, 0, 0, 0, 3 * 8 * 1e9 * 30},
        {"cuda 2.0", 2, 0, 1000000, 10, 0, 0, 0, 0, 2 * 32 * 1e9 * 10},
        {"cuda 3.5", 3, 5, 1000000, 8, 0, 0, 0, 0, 2 * 192 * 1e9 * 8},
        {"cuda 5.2", 5, 2, 1000000, 16, 0, 0, 0, 0, 2 * 128 * 1e9 * 16},
        {"opencl major wins", 1, 0, 0, 0, 3, 0, 8, 1000, 2 * 192 * 8 * 1e9},
        {"opencl 2.1", 0, 0, 0, 0, 2, 1, 4, 1000, 2 * 48 * 4 * 1e9},
        {"no capability", 0, 0, 0, 0, 0, 0, 10, 1000, 10 * 96 * 1e9},
        {"nothing known", 0, 0, 0, 0, 0, 0, 0, 0, 5e10},
        {"clock but no capability", 0, 0, 1000000, 4, 0, 0, 0, 0, 5e10},
    };
    for (const auto& c : cases) {
        COPROC_NVIDIA nv;
        nv.major = c.major;
        nv.minor = c.minor;
        nv.clockRate = c.clock_khz;
        nv.multiProcessorCount = c.mps;
        nv.opencl_prop.nv_compute_capability_major = c.cl_major;
        nv.opencl_prop.nv_compute_capability_minor = c.cl_minor;
        nv.opencl_prop.max_compute_units = c.cl_units;
        nv.opencl_prop.max_clock_frequency = c.cl_mhz;
        // Called directly on fields set by hand, so each row tests the calculation without the
        // reader.
        nv.set_peak_flops();
        EXPECT_DOUBLE_EQ(nv.peak_flops, c.expected) << c.what;
    }
}

// CAL figures give 10 * 64 * 800 * 5 * 1e6, which is 2.56e12. With OpenCL SIMD details the unit
// count is multiplied by those widths and by two. With only units and a clock, 80 per unit is
// assumed, so 10 units at 850 MHz give 6.8e11. With nothing known the result is 5e10.
TEST(CoprocAti, PeakFlopsCases) {
    struct {
        const char* what;
        int simd, wavefront;
        unsigned engine_mhz;
        int units, simd_per_unit, simd_width, instr_width, mhz;
        double expected;
    } cases[] = {
        {"cal figures", 10, 64, 800, 0, 0, 0, 0, 0, 10 * 64 * 800 * 5 * 1e6},
        {"opencl simd", 0, 0, 0, 20, 4, 16, 5, 1000, 20.0 * 4 * 16 * 5 * 2 * 1000 * 1e6},
        {"units only", 0, 0, 0, 10, 0, 0, 0, 850, 10 * 80 * 850 * 1e6},
        {"nothing known", 0, 0, 0, 0, 0, 0, 0, 0, 5e10},
    };
    for (const auto& c : cases) {
        COPROC_ATI ati;
        ati.numberOfSIMD = c.simd;
        ati.wavefrontSize = c.wavefront;
        ati.engineClock = c.engine_mhz;
        ati.opencl_prop.max_compute_units = c.units;
        ati.opencl_prop.amd_simd_per_compute_unit = c.simd_per_unit;
        ati.opencl_prop.amd_simd_width = c.simd_width;
        ati.opencl_prop.amd_simd_instruction_width = c.instr_width;
        ati.opencl_prop.max_clock_frequency = c.mhz;
        ati.set_peak_flops();
        EXPECT_DOUBLE_EQ(ati.peak_flops, c.expected) << c.what;
    }
}

TEST(CoprocIntel, PeakFlopsAndAvailableRamFromOpenCl) {
    COPROC_INTEL intel;
    ASSERT_EQ(read_record(intel, "<coproc_intel_gpu><count>1</count><coproc_opencl>"
                                 "<max_compute_units>16</max_compute_units>"
                                 "<max_clock_frequency>1150</max_clock_frequency>"
                                 "<global_mem_size>1073741824</global_mem_size>"
                                 "</coproc_opencl></coproc_intel_gpu>"),
              0);
    // Sixteen units at 1150 MHz with eight operations per cycle give 1.472e11. Both this and the
    // available memory come from the nested OpenCL element, so they can be set only after it has
    // been read.
    EXPECT_DOUBLE_EQ(intel.peak_flops, 16 * 1150 * 8 * 1e6);
    EXPECT_DOUBLE_EQ(intel.available_ram, 1073741824.0);

    COPROC_INTEL unknown;
    ASSERT_EQ(read_record(unknown, "<coproc_intel_gpu></coproc_intel_gpu>"), 0);
    // Even an empty element gets a peak figure, and the fallback here is 4.5e10, not the 5e10 of
    // the NVIDIA and ATI records.
    EXPECT_DOUBLE_EQ(unknown.peak_flops, 4.5e10);
}

TEST(CoprocAti, CalVersionNumberNeedsThreeNumbers) {
    COPROC_ATI three;
    ASSERT_EQ(read_record(three, "<coproc_ati><CALVersion>1.4.1848</CALVersion>"
                                 "<localRAM>512</localRAM></coproc_ati>"),
              0);
    // The three parts are packed as major * 10000000 + minor * 10000 + revision, so 1.4.1848
    // becomes 10041848. localRAM is given in megabytes and is converted to bytes for
    // available_ram.
    EXPECT_EQ(three.version_num, 10041848);
    EXPECT_DOUBLE_EQ(three.available_ram, 512 * MB);

    COPROC_ATI two;
    ASSERT_EQ(read_record(two, "<coproc_ati><CALVersion>1.4</CALVersion></coproc_ati>"), 0);
    // With only two parts the packed number stays 0, though the version text itself is kept.
    EXPECT_EQ(two.version_num, 0);
    EXPECT_STREQ(two.CALVersion, "1.4");
}

TEST(CoprocAti, DetectionFlagsAndDoublePrecisionRoundTrip) {
    COPROC_ATI ati;
    ati.count = 1;
    ati.doublePrecision = true;
    ati.atirt_detected = true;
    std::string text = written_text([&](MIOFILE& out) { ati.write_xml(out, false); });
    // A detection flag is an empty element that is written only when set, so its absence reads
    // back as false. doublePrecision carries its value as text instead.
    EXPECT_NE(text.find("\n    <atirt_detected/>\n"), std::string::npos);
    EXPECT_EQ(text.find("amdrt_detected"), std::string::npos);
    EXPECT_NE(text.find("<doublePrecision>1</doublePrecision>"), std::string::npos);

    COPROC_ATI back;
    ASSERT_EQ(read_record(back, text), 0);
    EXPECT_TRUE(back.atirt_detected);
    EXPECT_FALSE(back.amdrt_detected);
    EXPECT_TRUE(back.doublePrecision);
}

// The version becomes major * 100 + minor, so 1.2 gives 102. The number in parentheses becomes the
// driver revision times 100, so 331.20 gives 33120, and a missing one gives 0. So does 1e300,
// which would not fit an int. Text that doesn't start with "OpenCL" and a number leaves the
// version untouched.
TEST(OpenclDeviceProp, VersionNumbersFromDeviceVersion) {
    struct {
        const char* version;
        int version_int;  // 7 means "left as it was"
        int revision;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (1.5)", 102, 150},
        {"OpenCL 1.1 CUDA (331.20)", 101, 33120},
        {"OpenCL 2.0 ", 200, 0},
        {"OpenCL C 1.2", 7, 0},
        {"", 7, 0},
        {"OpenCL 3.0 (1e300)", 300, 0},
    };
    for (const auto& c : cases) {
        OPENCL_DEVICE_PROP prop;
        // Preset to a value that no row produces, so the untouched case can be told apart from a
        // version set to 0.
        prop.opencl_device_version_int = 7;
        std::string text = std::string("<coproc_opencl><opencl_device_version>") + c.version +
                           "</opencl_device_version></coproc_opencl>";
        // This reader has to be told its end tag, which is why read_record gets a third argument
        // here.
        ASSERT_EQ(read_record(prop, text, "/coproc_opencl"), 0) << c.version;
        EXPECT_EQ(prop.opencl_device_version_int, c.version_int) << c.version;
        EXPECT_EQ(prop.opencl_driver_revision, c.revision) << c.version;
    }
}

TEST(OpenclDeviceProp, DescriptionShowsUsage) {
    OPENCL_DEVICE_PROP prop;
    strcpy(prop.name, "GeForce");
    strcpy(prop.opencl_driver_version, "331.20");
    // The trailing space is deliberate: the description must drop it before the comma that
    // follows.
    strcpy(prop.opencl_device_version, "OpenCL 1.1 CUDA ");
    prop.global_mem_size = 1073741824;
    prop.opencl_available_ram = 512 * MB;
    prop.peak_flops = 1e12;
    prop.device_num = 1;
    const std::string details =
        "GeForce (driver version 331.20, device version OpenCL 1.1 CUDA, 1024MB, 512MB "
        "available, 1000 GFLOPS peak)";
    struct {
        OPENCL_USAGE usage;
        std::string expected;
    } cases[] = {
        {OPENCL_USAGE_USED, "OpenCL: NVIDIA 1: " + details},
        {OPENCL_USAGE_UNUSED, "OpenCL: NVIDIA 1 (not used): " + details},
        {OPENCL_USAGE_IGNORED, "OpenCL: NVIDIA 1 (ignored by config): " + details},
    };
    for (const auto& c : cases) {
        prop.usage = c.usage;
        char buf[1024];
        prop.description(buf, sizeof(buf), "NVIDIA");
        EXPECT_EQ(buf, c.expected);
    }
    // Twelve bytes hold eleven characters and the terminator, so longer text is cut and still
    // terminated.
    char small[12];
    prop.description(small, sizeof(small), "NVIDIA");
    EXPECT_STREQ(small, "OpenCL: NVI");
}

TEST(OpenclCpuProp, DescriptionAndRequiredVendor) {
    OPENCL_CPU_PROP cpu;
    ASSERT_EQ(read_record(cpu, "<opencl_cpu_prop><platform_vendor>Intel(R) Corporation"
                               "</platform_vendor><opencl_cpu_info><name>Xeon</name>"
                               "<opencl_device_version>OpenCL 1.2 (Build 57) </opencl_device_version>"
                               "<opencl_driver_version>1.2.0.57</opencl_driver_version>"
                               "</opencl_cpu_info></opencl_cpu_prop>"),
              0);
    char buf[512];
    cpu.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "OpenCL CPU: Xeon (OpenCL driver vendor: Intel(R) Corporation, driver "
                      "version 1.2.0.57, device version OpenCL 1.2 (Build 57))");

    // The CPU details are complete and only platform_vendor is absent, which is enough to make the
    // read fail.
    OPENCL_CPU_PROP nameless;
    EXPECT_EQ(read_record(nameless, "<opencl_cpu_prop><opencl_cpu_info><name>X</name>"
                                    "</opencl_cpu_info></opencl_cpu_prop>"),
              ERR_XML_PARSE);
}

TEST(CoprocNvidia, FakeDeviceAndDescription) {
    COPROC_NVIDIA nv;
    // The driver version is packed as major * 65536 + minor * 256 + revision, so this is 328449
    // and is described as 5.3.1.
    nv.fake(5 * 65536 + 3 * 256 + 1, 1024 * MB, 512 * MB, 2);
    // 3 * 8 * 1.25e9 * 14 is 4.2e11, which the description below prints as 420 GFLOPS.
    EXPECT_DOUBLE_EQ(nv.peak_flops, 3 * 8 * 1.25e9 * 14);
    EXPECT_EQ(nv.opencl_prop.opencl_device_version_int, 317);
    char buf[512];
    nv.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Fake NVIDIA GPU (driver version 5.3.1, CUDA version 5.0, compute "
                      "capability 1.2, 1024MB, 512MB available, 420 GFLOPS peak)");
    // Zero stands for a version that could not be determined, and each of the two is described as
    // unknown.
    nv.drvVersion = 0;
    nv.cudaVersion = 0;
    nv.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Fake NVIDIA GPU (driver version unknown, CUDA version unknown, compute "
                      "capability 1.2, 1024MB, 512MB available, 420 GFLOPS peak)");
}

TEST(CoprocAti, FakeDeviceAndDescription) {
    COPROC_ATI ati;
    ati.fake(2048 * MB, 1024 * MB, 2);
    EXPECT_EQ(ati.version_num, 10040003);
    char buf[512];
    ati.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "foobar (CAL version 1.4.3, 2048MB, 1024MB available, 2560 GFLOPS peak)");
}

TEST(Coprocs, SummaryStringForEachVendorPresent) {
    COPROCS c;
    char buf[512];
    // A collection with only the CPU entry gives an empty string, since the summary lists the
    // vendor records and not the table.
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");

    c.nvidia.fake(328449, 1024 * MB, 512 * MB, 1);
    c.ati.fake(2048 * MB, 1024 * MB, 2);
    // The five extra bytes must vanish: sizes are printed in whole megabytes, so this still reads
    // 1024MB.
    c.intel_gpu.fake(1024 * MB + 5, 512 * MB, 1);
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf, "[CUDA|Fake NVIDIA GPU|1|1024MB|328449|317][CAL|foobar|2|2048MB|1.4.3|0]"
                      "[INTEL|foobar|1|1024MB|1.4.3|0]");
    // The size includes the terminator, so ten bytes keep nine characters.
    c.summary_string(buf, 10);
    EXPECT_STREQ(buf, "[CUDA|Fak");
}

TEST(Coprocs, FreshAndClearedHoldOnlyTheCpu) {
    COPROCS c;
    EXPECT_EQ(c.count, 1);
    EXPECT_STREQ(c.coprocs[0].type, "CPU");
    EXPECT_STREQ(c.nvidia.type, "NVIDIA");
    EXPECT_EQ(c.nvidia.estimated_delay, -1);
    EXPECT_STREQ(c.ati.type, "ATI");
    EXPECT_STREQ(c.intel_gpu.type, "intel_gpu");
    // The vendor record and the table entry made by add() are separate, so clear() has to reset
    // both: the table goes back to the CPU alone, and the NVIDIA count to 0.
    c.nvidia.count = 3;
    c.add(c.nvidia);
    c.clear();
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.nvidia.count, 0);
}

TEST(Coprocs, AddRefusesDuplicatesAndAFullTable) {
    COPROCS c;
    COPROC entry;
    strcpy(entry.type, "NVIDIA");
    EXPECT_EQ(c.add(entry), 0);
    EXPECT_EQ(c.add(entry), ERR_DUP_NAME);
    // Starts at 2 because the CPU and the NVIDIA entry already fill two places. MAX_RSC counts the
    // CPU too, so this loop fills the table exactly, and the refused entry after it must not
    // change the count.
    for (int i = 2; i < MAX_RSC; i++) {
        snprintf(entry.type, sizeof(entry.type), "t%d", i);
        EXPECT_EQ(c.add(entry), 0);
    }
    EXPECT_EQ(c.count, MAX_RSC);
    strcpy(entry.type, "one_more");
    EXPECT_EQ(c.add(entry), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(c.count, MAX_RSC);
}

TEST(Coprocs, OneCudaElementGivesCpuAndNvidiaEntries) {
    COPROCS c;
    ASSERT_EQ(read_record(c, "<coprocs><coproc_cuda><count>2</count><name>GTX</name>"
                             "</coproc_cuda></coprocs>"),
              0);
    // The CPU keeps place 0 and the element is added after it. Its data goes both into the table
    // and into the nvidia member.
    ASSERT_EQ(c.count, 2);
    EXPECT_STREQ(c.coprocs[0].type, "CPU");
    EXPECT_STREQ(c.coprocs[1].type, "NVIDIA");
    EXPECT_EQ(c.coprocs[1].count, 2);
    EXPECT_STREQ(c.nvidia.name, "GTX");
}

TEST(Coprocs, SurplusEntriesAreReadPastAndDropped) {
    std::string text = "<coprocs>" + repeat(9, generic_piece) +
                       "<coproc_cuda><count>1</count><name>late</name></coproc_cuda>"
                       "</coprocs><after/>";
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The parser expects the start tag to be consumed already, so it is taken here first; get_tag
    // returns false when it succeeds.
    ASSERT_FALSE(xp.get_tag());
    COPROCS c;
    ASSERT_EQ(c.parse(xp), 0);
    EXPECT_EQ(c.count, MAX_RSC);
    // The CPU holds place 0, so t0 goes to place 1 and t6 to the last one. The later t7 and t8 are
    // dropped, as is the NVIDIA element, whose member record has to stay blank too.
    EXPECT_STREQ(c.coprocs[MAX_RSC - 1].type, "t6");
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_STREQ(c.nvidia.name, "");
    // Dropped elements must still be read to their ends. Reaching the tag after the collection
    // shows that the parser stopped just behind the end tag, ready for the caller to continue.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.parsed_tag, "after/");
}

TEST(Coprocs, RepeatedVendorElementKeepsTheFirst) {
    COPROCS c;
    ASSERT_EQ(read_record(c, "<coprocs><coproc_cuda><count>1</count><name>A</name></coproc_cuda>"
                             "<coproc_cuda><count>4</count><name>B</name></coproc_cuda>"
                             "</coprocs>"),
              0);
    EXPECT_EQ(c.count, 2);
    // The second element must not overwrite the member record either, or it would disagree with
    // the entry in the table.
    EXPECT_STREQ(c.nvidia.name, "A");
    EXPECT_EQ(c.nvidia.count, 1);
}

TEST(Coprocs, FailedGenericCoprocIsReportedDroppedAndTheRestRead) {
    COPROCS c;
    testing::internal::CaptureStderr();
    int retval = read_record(c, "<coprocs><coproc><count>3</count></coproc>"
                                "<future><coproc><type>hidden</type></coproc></future>"
                                "<coproc_ati><count>1</count><name>R9</name></coproc_ati>"
                                "</coprocs>");
    // Collected before the first assertion, so the capture has ended even when that assertion
    // leaves the test.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(retval, 0);
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");
    // These are the CPU and ATI. The coproc without a type is reported with its error code and
    // skipped without failing the whole read, and the one inside the unknown element is not seen
    // as an entry.
    ASSERT_EQ(c.count, 2);
    EXPECT_STREQ(c.coprocs[1].type, "ATI");
    EXPECT_STREQ(c.ati.name, "R9");
}

TEST(Coprocs, TruncatedInputGivesParseErrorAndKeepsEarlierEntries) {
    COPROCS c;
    EXPECT_EQ(read_record(c, "<coprocs><coproc_ati><count>1</count></coproc_ati>"
                             "<coproc_cuda><count>1</count><coproc_opencl><name>x"),
              ERR_XML_PARSE);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.ati.count, 1);
    // A count of 1 had been read before the input ended, but a vendor element that fails must
    // leave its record blank. The ATI entry before it was complete and stays.
    EXPECT_EQ(c.nvidia.count, 0);
}

TEST(CoprocNvidia, PciSlotsBeyondTheTableAreDropped) {
    COPROC_NVIDIA nv;
    ASSERT_EQ(read_record(nv, "<coproc_cuda><count>70</count>" + repeat(70, pci_piece) +
                                  "<name>after</name></coproc_cuda>"),
              0);
    EXPECT_EQ(nv.pci_info[0].bus_id, 0);
    // Each slot still holds its own index, so the surplus elements neither overwrote earlier slots
    // nor ran past the table. The name after them shows that they were read past.
    EXPECT_EQ(nv.pci_info[MAX_COPROC_INSTANCES - 1].bus_id, MAX_COPROC_INSTANCES - 1);
    EXPECT_STREQ(nv.name, "after");
    std::string text = written_text([&](MIOFILE& out) { nv.write_xml(out, false); });
    size_t n = 0;
    for (size_t at = text.find("<pci_info>"); at != std::string::npos;
         at = text.find("<pci_info>", at + 1)) {
        n++;
    }
    // The input claimed 70 devices, so the writer's loop must also stop at the table size.
    EXPECT_EQ(n, static_cast<size_t>(MAX_COPROC_INSTANCES));
}

TEST(CoprocNvidia, RequestFiguresReplacePciSlots) {
    COPROC_NVIDIA nv;
    nv.count = 1;
    nv.req_secs = 100;
    nv.req_instances = 0.5;
    nv.estimated_delay = 30;
    // The second argument selects the form: true writes the request figures and leaves out the PCI
    // slots, false does the opposite. The order of the figures is checked as well, with peak_flops
    // directly after them.
    std::string rpc = written_text([&](MIOFILE& out) { nv.write_xml(out, true); });
    EXPECT_EQ(rpc.find("pci_info"), std::string::npos);
    EXPECT_NE(rpc.find("   <req_secs>100.000000</req_secs>\n"
                       "   <req_instances>0.500000</req_instances>\n"
                       "   <estimated_delay>30.000000</estimated_delay>\n"
                       "   <peak_flops>"),
              std::string::npos);
    COPROC_NVIDIA back;
    ASSERT_EQ(read_record(back, rpc), 0);
    EXPECT_EQ(back.req_secs, 100);
    EXPECT_EQ(back.req_instances, 0.5);
    EXPECT_EQ(back.estimated_delay, 30);

    std::string plain = written_text([&](MIOFILE& out) { nv.write_xml(out, false); });
    EXPECT_EQ(plain.find("req_secs"), std::string::npos);
    EXPECT_NE(plain.find("<pci_info>"), std::string::npos);
}

TEST(CoprocNvidia, MarkupInNamesIsEscapedAndReadsBack) {
    COPROC_NVIDIA nv;
    nv.count = 1;
    strcpy(nv.name, "A<B & C</name>");
    std::string text = written_text([&](MIOFILE& out) { nv.write_xml(out, false); });
    // Only the opening bracket and the ampersand are escaped; the closing bracket may stand as it
    // is. Unescaped, the end tag inside the name would cut it short on reading.
    EXPECT_NE(text.find("   <name>A&lt;B &amp; C&lt;/name></name>\n"), std::string::npos);
    COPROC_NVIDIA back;
    ASSERT_EQ(read_record(back, text), 0);
    EXPECT_STREQ(back.name, "A<B & C</name>");
}

TEST(Coproc, GenericWriterText) {
    COPROC c;
    strcpy(c.type, "miner_asic");
    c.count = 2;
    c.req_secs = 1.5;
    c.req_instances = 2;
    c.estimated_delay = -1;
    EXPECT_EQ(written_text([&](MIOFILE& out) { c.write_xml(out, true); }),
              "<coproc>\n   <type>miner_asic</type>\n   <count>2</count>\n"
              "   <req_secs>1.500000</req_secs>\n   <req_instances>2.000000</req_instances>\n"
              "   <estimated_delay>-1.000000</estimated_delay>\n</coproc>\n");
    // The nested OpenCL element appears only when this flag is set, and its name element is
    // written even when empty.
    c.have_opencl = true;
    std::string with_opencl = written_text([&](MIOFILE& out) { c.write_xml(out, false); });
    EXPECT_NE(with_opencl.find("   <coproc_opencl>\n      <name></name>\n"), std::string::npos);
}

TEST(Coproc, GenericReaderTakesDeviceNumbersAndNeedsType) {
    COPROC c;
    ASSERT_EQ(read_record(c, "<coproc><type>asic</type><count>3</count><peak_flops>1e9</peak_flops>"
                             "<device_nums>3 1</device_nums><non_gpu/></coproc>"),
              0);
    EXPECT_EQ(c.device_nums[0], 3);
    EXPECT_EQ(c.device_nums[1], 1);
    // Two numbers were listed for a count of three. The third entry keeps its initial value, which
    // is its own position, so a short list changes only the entries it covers.
    EXPECT_EQ(c.device_nums[2], 2);
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.peak_flops, 1e9);
    EXPECT_TRUE(c.non_gpu);

    COPROC untyped;
    EXPECT_EQ(read_record(untyped, "<coproc><count>1</count></coproc>"), ERR_XML_PARSE);
}

TEST(CoprocReq, NeedsType) {
    COPROC_REQ req;
    ASSERT_EQ(read_record(req, "<coproc><type>NVIDIA</type><count>0.5</count></coproc>"), 0);
    EXPECT_STREQ(req.type, "NVIDIA");
    // A request may ask for part of a device, so its count is fractional, unlike the whole device
    // count of a COPROC.
    EXPECT_EQ(req.count, 0.5);
    COPROC_REQ untyped;
    EXPECT_EQ(read_record(untyped, "<coproc><count>1</count></coproc>"), ERR_XML_PARSE);
    // Here the type is present and the end tag is missing: reaching the end of the input is an
    // error even when the required field was read.
    EXPECT_EQ(read_record(untyped, "<coproc><type>ATI</type>"), ERR_XML_PARSE);
}

}  // namespace
