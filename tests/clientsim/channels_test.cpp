// clientsim's side of the channels against blocks laid out byte by byte: channel k starts
// at k * 1024, its byte 0 is the full flag, its text follows with a NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels.h"

namespace {

class ChannelsTest : public testing::Test {
protected:
    void SetUp() override { channels.attach(block.data()); }

    char* at(int channel) { return block.data() + channel * 1024; }
    // Lays a message as the application would: the text, then the flag.
    void lay(int channel, const std::string& bytes) {
        memcpy(at(channel) + 1, bytes.data(), bytes.size());
        at(channel)[0] = 1;
    }

    std::vector<char> block = std::vector<char>(8192, 0);
    CLIENT_CHANNELS channels;
};

TEST_F(ChannelsTest, TakesTheApplicationsMessageFromItsPlaceAndEmptiesOnlyThatChannel) {
    const std::vector<std::pair<CHANNEL, int>> application_channels = {
        {CHANNEL::control_reply, 1}, {CHANNEL::graphics_reply, 3}, {CHANNEL::app_status, 5},
        {CHANNEL::trickle_up, 6}};
    for (const auto& [channel, index] : application_channels) {
        lay(index, std::string("message ") + char('0' + index) + '\0');
        lay(index - 1, std::string("other\0", 6));  // the channel before it is full too
        const std::vector<char> before = block;
        EXPECT_TRUE(channels.full(channel));
        std::string text;
        ASSERT_TRUE(channels.take(channel, text)) << index;
        EXPECT_EQ(text, std::string("message ") + char('0' + index));
        EXPECT_FALSE(channels.full(channel));
        // Only the flag changed.
        std::vector<char> expected = before;
        expected[index * 1024] = 0;
        EXPECT_EQ(block, expected) << index;
        EXPECT_FALSE(channels.take(channel, text));
        EXPECT_EQ(text, std::string("message ") + char('0' + index));
        channels.clear_all();
    }
}

TEST_F(ChannelsTest, TextWithoutItsEndIsCutAtTheChannelsRoom) {
    lay(5, std::string(1023, 'x'));
    std::string text;
    ASSERT_TRUE(channels.take(CHANNEL::app_status, text));
    EXPECT_EQ(text, std::string(1022, 'x'));
    // A NUL inside the text ends it.
    lay(6, std::string("ab\0cd\0", 6));
    ASSERT_TRUE(channels.take(CHANNEL::trickle_up, text));
    EXPECT_EQ(text, "ab");
}

TEST_F(ChannelsTest, PlacesTheClientsMessagesWhereTheApplicationReadsThem) {
    const std::vector<std::pair<CHANNEL, int>> client_channels = {
        {CHANNEL::control_request, 0}, {CHANNEL::graphics_request, 2}, {CHANNEL::heartbeat, 4},
        {CHANNEL::trickle_down, 7}};
    for (const auto& [channel, index] : client_channels) {
        ASSERT_TRUE(channels.place(channel, "<heartbeat/>"));
        EXPECT_EQ(at(index)[0], 1);
        EXPECT_STREQ(at(index) + 1, "<heartbeat/>");
        // Nothing else in the block was touched.
        int set = 0;
        for (char c : block) set += c != 0;
        EXPECT_EQ(set, 1 + 12) << index;
        // Unread: the next message waits, the first stays as it was.
        EXPECT_FALSE(channels.place(channel, "<quit/>"));
        EXPECT_STREQ(at(index) + 1, "<heartbeat/>");
        at(index)[0] = 0;  // the application took it
        ASSERT_TRUE(channels.place(channel, "<quit/>"));
        EXPECT_STREQ(at(index) + 1, "<quit/>");
        channels.clear_all();
    }
}

TEST_F(ChannelsTest, LongMessageIsCutToTheChannelsRoomWithItsEnd) {
    ASSERT_TRUE(channels.place(CHANNEL::trickle_down, std::string(2000, 'y')));
    EXPECT_EQ(std::string(at(7) + 1), std::string(1022, 'y'));
    EXPECT_EQ(at(7)[1023], 0);
}

TEST_F(ChannelsTest, ClearAllEmptiesTheWholeBlock) {
    lay(0, "a");
    lay(7, std::string(1023, 'z'));
    channels.clear_all();
    EXPECT_EQ(block, std::vector<char>(8192, 0));
}

}  // namespace
