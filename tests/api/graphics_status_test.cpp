#include "graphics_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../lib/full_disk.h"
#include "../lib/scratch_dir.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "util.h"

namespace {

using nuvix_runtime::status_flag;

// Each test works in a fresh slot of its own as the working directory, with the client's
// requests as the runtime last recorded them.
class GraphicsStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // The status functions take no path and use the current directory, so the test has to move
        // into its slot first. TearDown returns to the saved directory.
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
        set_requests(0, 0, 0, 0, 0);
    }
    void TearDown() override {
        // The requests are process-wide, so they are cleared again to keep one test's values out
        // of whatever runs next in the same process.
        set_requests(0, 0, 0, 0, 0);
        ASSERT_EQ(chdir(cwd), 0);
    }
    static void set_requests(int no_heartbeat, int suspended, int quit, int abort, int network) {
        status_flag(nuvix_status.no_heartbeat) = no_heartbeat;
        status_flag(nuvix_status.suspended) = suspended;
        status_flag(nuvix_status.quit_request) = quit;
        status_flag(nuvix_status.abort_request) = abort;
        status_flag(nuvix_status.network_suspended) = network;
    }
    std::string file_text() const {
        std::ifstream in(slot / GRAPHICS_STATUS_FILE, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Outputs of the reader, preset to values a reader must overwrite or keep.
    double updated = -1, cpu = -1, elapsed = -1, fraction = -1;
    // Non-zero everywhere, so that a field the reader clears to 0 can be told from one it never
    // touched.
    NUVIX_STATUS status{7, 7, 7, 7, 7, 7.0, 7.0, 7};
    int parse() {
        return nuvix_parse_graphics_status(&updated, &cpu, &elapsed, &fraction, &status);
    }

    ScratchDir slot;
    char cwd[4096];
};

TEST_F(GraphicsStatus, FileHasTheFixedLayout) {
    // Neighbouring requests differ, so two elements written in swapped order would change the
    // text.
    set_requests(1, 0, 1, 0, 1);
    const double before = dtime();
    ASSERT_EQ(nuvix_write_graphics_status(12.5, 30, 0.25), 0);
    const std::string text = file_text();
    double written_time = 0;
    // The time of writing cannot be known beforehand, so it is read back, checked against the
    // clock and printed again with %f. The rest of the file can then be compared character by
    // character.
    ASSERT_EQ(sscanf(text.c_str(), "<graphics_status>\n    <updated_time>%lf", &written_time), 1)
        << text;
    // The file keeps six decimals, so rounding may move the time by up to half a microsecond past
    // either reading of the clock.
    EXPECT_GE(written_time, before - 1e-6);
    EXPECT_LE(written_time, dtime() + 1e-6);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%f", written_time);
    EXPECT_EQ(text, std::string("<graphics_status>\n"
                                "    <updated_time>") +
                        stamp +
                        "</updated_time>\n"
                        "    <cpu_time>12.500000</cpu_time>\n"
                        "    <elapsed_time>30.000000</elapsed_time>\n"
                        "    <fraction_done>0.250000</fraction_done>\n"
                        "    <nuvix_status>\n"
                        "        <no_heartbeat>1</no_heartbeat>\n"
                        "        <suspended>0</suspended>\n"
                        "        <quit_request>1</quit_request>\n"
                        "        <abort_request>0</abort_request>\n"
                        "        <network_suspended>1</network_suspended>\n"
                        "    </nuvix_status>\n"
                        "</graphics_status>\n");
}

TEST_F(GraphicsStatus, WrittenFileReadsBackToSixDecimals) {
    // Five different values, so a request read into the wrong field shows up.
    set_requests(1, 2, 3, 4, 5);
    // Two inputs have more than six decimals: 1234.5678914 must come back as 1234.567891 and
    // 0.1234564 as 0.123456, while 98765.4321 survives unchanged.
    ASSERT_EQ(nuvix_write_graphics_status(1234.5678914, 98765.4321, 0.1234564), 0);
    ASSERT_EQ(parse(), 0);
    EXPECT_NEAR(updated, dtime(), 5);
    EXPECT_DOUBLE_EQ(cpu, 1234.567891);
    EXPECT_DOUBLE_EQ(elapsed, 98765.4321);
    EXPECT_DOUBLE_EQ(fraction, 0.123456);
    EXPECT_EQ(status.no_heartbeat, 1);
    EXPECT_EQ(status.suspended, 2);
    EXPECT_EQ(status.quit_request, 3);
    EXPECT_EQ(status.abort_request, 4);
    EXPECT_EQ(status.network_suspended, 5);
    // Not in the file: cleared, not left as the caller had them.
    EXPECT_EQ(status.reread_app_info, 0);
    EXPECT_EQ(status.wss, 0);
    EXPECT_EQ(status.max_wss, 0);
}

TEST_F(GraphicsStatus, RewriteReplacesTheEarlierFile) {
    ASSERT_EQ(nuvix_write_graphics_status(1, 2, 0.5), 0);
    ASSERT_EQ(nuvix_write_graphics_status(3, 4, 0.75), 0);
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(cpu, 3);
    EXPECT_EQ(elapsed, 4);
    EXPECT_EQ(fraction, 0.75);
}

TEST_F(GraphicsStatus, MissingFileLeavesOutputsUntouched) {
    // A file that cannot be opened ends the read before any output is cleared, so the -1 and 7
    // presets remain. Once a file is open the outputs start from 0, as the next test shows.
    EXPECT_EQ(parse(), ERR_FOPEN);
    EXPECT_EQ(updated, -1);
    EXPECT_EQ(cpu, -1);
    EXPECT_EQ(elapsed, -1);
    EXPECT_EQ(fraction, -1);
    EXPECT_EQ(status.suspended, 7);
    EXPECT_EQ(status.wss, 7.0);
}

TEST_F(GraphicsStatus, IncompleteFileGivesParseErrorWithValuesReadSoFar) {
    struct Case {
        const char* label;
        const char* text;
        double cpu;
        int suspended;
    } cases[] = {
        {"cut before the end tag",
         "<graphics_status>\n<cpu_time>5.5</cpu_time>\n<nuvix_status>\n<suspended>1</suspended>\n"
         "</nuvix_status>\n",
         5.5, 1},
        {"cut inside the requests",
         "<graphics_status>\n<cpu_time>2</cpu_time>\n<nuvix_status>\n<suspended>1</suspended>\n", 2,
         1},
        {"cut inside a value", "<graphics_status>\n<cpu_time>3</cpu_time>\n<elapsed_time>4", 3, 0},
        {"another record", "<graphics_reply>\n<cpu_time>3</cpu_time>\n</graphics_reply>\n", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        slot.write(GRAPHICS_STATUS_FILE, c.text);
        // The presets are restored for every case, so a 0 found afterwards comes from this parse
        // and not from the one before.
        updated = cpu = elapsed = fraction = -1;
        status = NUVIX_STATUS{7, 7, 7, 7, 7, 7.0, 7.0, 7};
        EXPECT_EQ(parse(), ERR_XML_PARSE);
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(status.suspended, c.suspended);
        // None of the texts holds an updated_time or an abort_request, so these zeros show that
        // the reader clears its outputs even when it goes on to report an error.
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(status.abort_request, 0);
    }
}

TEST_F(GraphicsStatus, UnknownElementsAndTextAreIgnored) {
    // The wss element sits among the requests but is not one the reader takes, so it must leave
    // the field at 0 while the abort_request after it is still read.
    slot.write(GRAPHICS_STATUS_FILE,
               "<?xml version=\"1.0\"?>\n<graphics_status>\nstray text\n<colour>red</colour>\n"
               "<fraction_done>0.5</fraction_done>\n<nuvix_status>\n<wss>9</wss>\n"
               "<abort_request>1</abort_request>\n</nuvix_status>\n</graphics_status>\n");
    ASSERT_EQ(parse(), 0);
    EXPECT_EQ(fraction, 0.5);
    EXPECT_EQ(status.abort_request, 1);
    EXPECT_EQ(status.wss, 0);
}

TEST_F(GraphicsStatus, FileThatCannotBeCreatedGivesFopen) {
    // A directory already has the file's name, so opening it for writing fails.
    ASSERT_EQ(mkdir(GRAPHICS_STATUS_FILE, 0755), 0);
    EXPECT_EQ(nuvix_write_graphics_status(1, 2, 0.5), ERR_FOPEN);
}

TEST_F(GraphicsStatus, FileThatCannotBeWrittenGivesWriteError) {
    slot.write(GRAPHICS_STATUS_FILE, "the last status\n");
    int retval;
    {
        FULL_DISK full(0);
        ASSERT_TRUE(full.set);
        retval = nuvix_write_graphics_status(1, 2, 0.5);
    }
    EXPECT_EQ(retval, ERR_WRITE);
    EXPECT_EQ(file_text(), "the last status\n");
}

// A link planted at the file is replaced by the status, never written through.
TEST_F(GraphicsStatus, LinkAtTheFileIsReplacedNotFollowed) {
    slot.write("decoy", "host file\n");
    ASSERT_EQ(symlink("decoy", GRAPHICS_STATUS_FILE), 0);
    EXPECT_EQ(nuvix_write_graphics_status(1, 2, 0.5), 0);
    std::string decoy;
    EXPECT_EQ(read_file_string("decoy", decoy), 0);
    EXPECT_EQ(decoy, "host file\n");
    EXPECT_TRUE(is_file(GRAPHICS_STATUS_FILE));
    EXPECT_NE(file_text().find("<fraction_done>0.500000</fraction_done>"),
              std::string::npos);
}

TEST_F(GraphicsStatus, GraphicsProgramSeesTheApplicationsMappedFile) {
    // The slot number becomes part of the file name, here "nuvix_viewer_3". It is process-wide
    // state and is set back to 0 at the end.
    nuvix_runtime::aid.slot = 3;
    char* made = static_cast<char*>(nuvix_graphics_make_shmem("viewer", 4096));
    ASSERT_NE(made, nullptr);
    struct stat st;
    ASSERT_EQ(stat("nuvix_viewer_3", &st), 0);
    // The mask drops the file type bits and leaves only the permissions to compare.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, 4096);
    strcpy(made, "frame 17");
    // A second mapping of the same file, found by name alone. The text written through the first
    // must be visible here, which holds only if both mappings are shared and not private copies.
    char* seen = static_cast<char*>(nuvix_graphics_get_shmem("viewer"));
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "frame 17");
    EXPECT_EQ(nuvix_graphics_get_shmem("other"), nullptr);
    EXPECT_EQ(nuvix_graphics_make_shmem("empty", 0), nullptr);
    nuvix_runtime::aid.slot = 0;
    munmap(made, 4096);
    munmap(seen, 4096);
}

}  // namespace
