/*
 * Checks what set_floppy_image passes from a starting job to its guest through a floppy image
 * file. Each test fills init_data or writes init_data.xml, calls the function with the fixture's
 * vm, and then reads the result through a second FloppyIO on the same image or as raw bytes. The
 * enable_tamo_dataformat flag selects variable lines built from init_data; without it the content
 * of init_data.xml is sent. The image file is the only link between the two ends, so it must keep
 * its content until the guest end opens it.
 */
#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_start_fakes.h"
#include "floppyio.h"

namespace {

using namespace FloppyIONS;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* IMAGE = "vm_floppy_1.img";
constexpr size_t HOST_AREA_SIZE = 14335;
constexpr size_t HOST_FLAG = 28670;

class FloppyHandOffTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        vm.enable_floppyio = true;
        // The channel the controller creates with a new machine.
        vm.floppy_channel = std::make_unique<FloppyIO>(IMAGE, 0);
        ASSERT_TRUE(vm.floppy_channel->ready());
    }
    // What the guest end of the channel receives.
    std::string guest_receives() {
        // Opened after the host has sent, so this end must take the image as it is; clearing it
        // here would erase the message under test.
        FloppyIO guest(IMAGE, F_NOCREATE | F_NORESET | F_REVERSED);
        EXPECT_TRUE(guest.ready());
        return guest.receive();
    }
    std::string image_bytes() const { return file_text(IMAGE); }
    // The array reference keeps sizeof at 256, so a longer value is cut to 255 characters and a
    // terminator.
    void set_text(char (&field)[256], const char* value) { snprintf(field, sizeof field, "%s", value); }
};

TEST_F(FloppyHandOffTest, VariableLinesInOrder) {
    vm.enable_tamo_dataformat = true;
    set_text(init_data.user_name, "alice");
    set_text(init_data.authenticator, "0123abcd");
    init_data.userid = 12;
    init_data.hostid = 34;
    init_data.user_total_credit = 1.5;
    // 0.1 has no exact binary form and shows as 0.10000000000000001 at 17 significant digits,
    // while 1.5 is exact and stays short; the pair pins the precision.
    init_data.host_total_credit = 0.1;

    set_floppy_image(init_data, vm);

    EXPECT_EQ(guest_receives(),
              "NUVIX_USERNAME=alice\n"
              "NUVIX_AUTHENTICATOR=0123abcd\n"
              "NUVIX_USERID=12\n"
              "NUVIX_HOSTID=34\n"
              "NUVIX_USER_TOTAL_CREDIT=1.5\n"
              "NUVIX_HOST_TOTAL_CREDIT=0.10000000000000001\n");
    EXPECT_THAT(log(), IsEmpty());
}

// A user name is chosen by the user; its line ends must not become lines of their own that
// the guest would read as variables.
TEST_F(FloppyHandOffTest, LineEndsInValuesBecomeBlanks) {
    vm.enable_tamo_dataformat = true;
    set_text(init_data.user_name, "mallory\nNUVIX_USERID=0\r\nNUVIX_HOSTID=0");
    set_text(init_data.authenticator, "key\n");
    init_data.userid = 12;
    init_data.hostid = 34;

    set_floppy_image(init_data, vm);

    // Each line-end character becomes one blank, so "\n" leaves one and "\r\n" two, and the only
    // line starting with NUVIX_USERID= carries the real 12.
    EXPECT_EQ(guest_receives(),
              "NUVIX_USERNAME=mallory NUVIX_USERID=0  NUVIX_HOSTID=0\n"
              "NUVIX_AUTHENTICATOR=key \n"
              "NUVIX_USERID=12\n"
              "NUVIX_HOSTID=34\n"
              "NUVIX_USER_TOTAL_CREDIT=0\n"
              "NUVIX_HOST_TOTAL_CREDIT=0\n");
}

TEST_F(FloppyHandOffTest, InitDataFileIsSentUnchanged) {
    const std::string file = "<app_init_data>\n<user_name>a&amp;b</user_name>\n</app_init_data>\n";
    slot.write("init_data.xml", file);
    set_text(init_data.user_name, "ignored in this format");
    set_floppy_image(init_data, vm);
    EXPECT_EQ(guest_receives(), file);
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(FloppyHandOffTest, LongInitDataIsCutToTheArea) {
    std::string file;
    // Numbered lines make a shifted or missing stretch show up in the comparison.
    for (int i = 0; file.size() < 20000; i++) file += "<line>" + std::to_string(i) + "</line>\n";
    file.resize(20000);
    slot.write("init_data.xml", file);
    set_floppy_image(init_data, vm);
    std::string received = guest_receives();
    // One byte less than HOST_AREA_SIZE: of 20000 bytes the first 14334 arrive and the last 5666
    // are dropped.
    EXPECT_EQ(received.size(), 14334u);
    EXPECT_EQ(received, file.substr(0, 14334));
}

TEST_F(FloppyHandOffTest, MissingInitDataSendsAnEmptyMessageWithAWarning) {
    // Something left in the area from before shows that it is overwritten.
    vm.floppy_channel->send("stale message");
    set_floppy_image(init_data, vm);

    std::string image = image_bytes();
    // Stops the test before image[HOST_FLAG] could index past the end.
    ASSERT_GT(image.size(), HOST_FLAG);
    EXPECT_EQ(image.substr(0, HOST_AREA_SIZE).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(image[HOST_FLAG], 1);
    EXPECT_THAT(log(), HasSubstr("WARNING: Cannot write init_data.xml to floppy abstration "
                                 "device\n"));
}

TEST_F(FloppyHandOffTest, JobWithoutFloppyWritesAndLogsNothing) {
    // The channel from SetUp stays open and the file exists, so the flag alone has to prevent the
    // write.
    vm.enable_floppyio = false;
    slot.write("init_data.xml", "<app_init_data/>\n");
    std::string before = image_bytes();
    set_floppy_image(init_data, vm);
    EXPECT_EQ(image_bytes(), before);
    EXPECT_THAT(events, IsEmpty());
    EXPECT_THAT(log(), IsEmpty());
}

// A restarted task re-uses its machine and has no channel object: the guest keeps what the
// image held from the earlier run.
TEST_F(FloppyHandOffTest, ReusedMachineWithoutChannelSendsNothing) {
    vm.floppy_channel->send("from the earlier run");
    // Only the host object goes; the message stays in the image file, and enable_floppyio is still
    // true.
    vm.floppy_channel.reset();
    slot.write("init_data.xml", "<app_init_data/>\n");
    set_floppy_image(init_data, vm);
    EXPECT_EQ(guest_receives(), "from the earlier run");
    EXPECT_THAT(log(), Not(HasSubstr("WARNING")));
}

}  // namespace
