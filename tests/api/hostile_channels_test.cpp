// The client writes the heartbeat, control and trickle-down channels, and a broken or
// hostile client can put anything there: bytes that are no text, a text that fills the whole
// channel without an end, tags cut short or cut by the channel's end. One timer tick over
// such a message must take it off the channel, change no request and no reading, and leave
// the channel working for the next good message.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../lib/scratch_dir.h"
#include "runtime_state.h"

using namespace nuvix_runtime;

namespace {

struct HOSTILE_MESSAGE {
    const char* what;
    MSG_CHANNEL SHARED_CHANNELS::*channel;
    std::string bytes;  // laid into the channel's text as they are, cut to its room
};

// Every byte value but the terminator, over the channel's whole text.
std::string all_bytes_without_end() {
    std::string s;
    while (s.size() < MSG_CHANNEL_SIZE) s += static_cast<char>(1 + s.size() % 255);
    return s;
}

// `tag` placed so that the channel's end cuts off its last character.
std::string cut_by_channel_end(const std::string& tag) {
    return std::string(MSG_CHANNEL_MAX_TEXT - tag.size() + 1, 'x') + tag;
}

void PrintTo(const HOSTILE_MESSAGE& m, std::ostream* os) { *os << m.what; }

class HostileChannelTest : public ::testing::TestWithParam<HOSTILE_MESSAGE> {
protected:
    void SetUp() override {
        ASSERT_FALSE(slot.path().empty());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        previous_dir = buf;
        // An upload-status scan reads the working directory: make it an empty slot.
        ASSERT_EQ(chdir(slot.path().c_str()), 0);
        holder.shm = &channels;
        app_client_shm = &holder;
        holder.reset_msgs();
        options = NUVIX_OPTIONS{};
        options.watch_heartbeat = 1;
        options.obey_control_msgs = 1;
        handle_trickle_downs = true;
        have_trickle_down = false;
        nuvix_status = NUVIX_STATUS{};
        nuvix_status.wss = 7;
        nuvix_status.max_wss = 9;
        worker_thread_exit_flag = false;
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    void TearDown() override {
        app_client_shm = nullptr;
        ASSERT_EQ(chdir(previous_dir.c_str()), 0);
    }

    // Lays `bytes` raw into the channel and raises its flag, as a client writing the shared
    // memory directly would.
    void place_raw(MSG_CHANNEL& channel, const std::string& bytes) {
        memset(channel.buf, 0, sizeof channel.buf);
        memcpy(channel.buf + 1, bytes.data(), std::min(bytes.size(), sizeof channel.buf - 1));
        channel.buf[0] = 1;
    }

    ScratchDir slot;
    std::string previous_dir;
    SHARED_CHANNELS channels;
    APP_CLIENT_SHM holder;
};

TEST_P(HostileChannelTest, MessageIsTakenAndChangesNothing) {
    MSG_CHANNEL& channel = channels.*GetParam().channel;
    place_raw(channel, GetParam().bytes);
    timer_tick();
    EXPECT_FALSE(channel.has_msg());
    EXPECT_FALSE(worker_thread_exit_flag);
    EXPECT_FALSE(have_trickle_down);
    EXPECT_EQ(nuvix_status.suspended, 0);
    EXPECT_EQ(nuvix_status.quit_request, 0);
    EXPECT_EQ(nuvix_status.abort_request, 0);
    EXPECT_EQ(nuvix_status.reread_app_info, 0);
    EXPECT_EQ(nuvix_status.network_suspended, 0);
    EXPECT_EQ(nuvix_status.no_heartbeat, 0);
    EXPECT_EQ(nuvix_status.wss, 7);
    EXPECT_EQ(nuvix_status.max_wss, 9);
}

TEST_P(HostileChannelTest, ChannelStillCarriesTheNextGoodMessage) {
    MSG_CHANNEL& channel = channels.*GetParam().channel;
    place_raw(channel, GetParam().bytes);
    timer_tick();
    if (&channel == &channels.heartbeat) {
        ASSERT_TRUE(channel.send_msg("<heartbeat/><wss>5</wss><max_wss>6</max_wss>"));
        timer_tick();
        EXPECT_EQ(nuvix_status.wss, 5);
        EXPECT_EQ(nuvix_status.max_wss, 6);
    } else if (&channel == &channels.control_request) {
        ASSERT_TRUE(channel.send_msg("<suspend/>"));
        timer_tick();
        EXPECT_EQ(nuvix_status.suspended, 1);
    } else {
        ASSERT_TRUE(channel.send_msg("<have_trickle_down/>"));
        timer_tick();
        EXPECT_TRUE(have_trickle_down);
    }
}

const auto heartbeat = &SHARED_CHANNELS::heartbeat;
const auto control = &SHARED_CHANNELS::control_request;
const auto trickle_down = &SHARED_CHANNELS::trickle_down;

INSTANTIATE_TEST_SUITE_P(
    Messages, HostileChannelTest,
    ::testing::Values(
        HOSTILE_MESSAGE{"heartbeat of every byte without an end", heartbeat,
                        all_bytes_without_end()},
        HOSTILE_MESSAGE{"heartbeat with readings beyond a double", heartbeat,
                        "<wss>" + std::string(400, '9') + "</wss><max_wss>1e999</max_wss>"},
        HOSTILE_MESSAGE{"heartbeat with readings that are no numbers", heartbeat,
                        "<wss>nan</wss><max_wss>inf</max_wss><wss></wss>"},
        HOSTILE_MESSAGE{"heartbeat with the network flag cut short", heartbeat,
                        "<suspend_network>"},
        HOSTILE_MESSAGE{"heartbeat tag cut by the channel end", heartbeat,
                        cut_by_channel_end("<wss>5")},
        HOSTILE_MESSAGE{"control of every byte without an end", control,
                        all_bytes_without_end()},
        HOSTILE_MESSAGE{"control tags broken by a zero byte", control,
                        std::string("<susp\0end/><quit/>", 18)},
        HOSTILE_MESSAGE{"control tags misspelt", control,
                        "<suspend /><quit><abort/ ><reread_app_info>"},
        HOSTILE_MESSAGE{"control tag cut by the channel end", control,
                        cut_by_channel_end("<abort/>")},
        HOSTILE_MESSAGE{"trickle-down of every byte without an end", trickle_down,
                        all_bytes_without_end()},
        HOSTILE_MESSAGE{"trickle-down tag cut by the channel end", trickle_down,
                        cut_by_channel_end("<have_trickle_down/>")}));

}  // namespace
