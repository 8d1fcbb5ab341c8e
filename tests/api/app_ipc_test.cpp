/*
 * Checks the one-message channels that an application and its client share in memory. The first
 * tests drive a single channel in one thread: cutting, refusal, overwriting and the raw byte
 * layout. The next ones tie the named channels to their offsets in the shared block, then threads
 * push thousands of messages through one channel to show that none is lost, reordered or mixed.
 * The last test forks a child and repeats the exchange between two processes over a mapped file,
 * using the polling helpers with a time limit.
 */
#include "app_ipc.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string received(MSG_CHANNEL& channel) {
    std::vector<char> out(MSG_CHANNEL_MAX_TEXT + 1, 'x');
    if (!channel.get_msg(out.data())) return "<none>";
    return out.data();
}

// A text whose every character follows from its tag and position, so a message stitched
// from two sends, or cut short, does not pass check_message.
std::string make_message(int writer, int seq) {
    std::string msg = std::to_string(writer) + ":" + std::to_string(seq) + ":";
    // Gives 50 to 949 letters, with neighbouring messages differing in length: seq 0 has 50, seq
    // 24 has 938 and seq 25 drops back to 75. A short text written after a long one would show any
    // leftover tail.
    const size_t len = static_cast<size_t>(seq * 37 % 900) + 50;
    for (size_t i = 0; i < len; i++) msg += static_cast<char>('a' + (seq + writer + i) % 26);
    return msg;
}

TEST(MsgChannel, LongMessagesAreCutToTheChannelText) {
    // The lengths cover the empty text, three consecutive sizes and one far too long. substr
    // returns the whole string when it is short enough, so one expectation serves both the cut and
    // the uncut cases.
    for (size_t len : {0ul, 1ul, 1021ul, 1022ul, 1023ul, 5000ul}) {
        MSG_CHANNEL channel{};
        std::string msg(len, 'q');
        for (size_t i = 0; i < len; i++) msg[i] = static_cast<char>('A' + i % 26);
        ASSERT_TRUE(channel.send_msg(msg.c_str())) << len;
        EXPECT_EQ(received(channel), msg.substr(0, MSG_CHANNEL_MAX_TEXT)) << len;
    }
}

TEST(MsgChannel, SecondSendIsRefusedUntilTheFirstIsRead) {
    MSG_CHANNEL channel{};
    EXPECT_TRUE(channel.send_msg("first"));
    EXPECT_FALSE(channel.send_msg("second"));
    EXPECT_TRUE(channel.has_msg());
    EXPECT_EQ(received(channel), "first");
    EXPECT_FALSE(channel.has_msg());
    EXPECT_TRUE(channel.send_msg("second"));
    EXPECT_EQ(received(channel), "second");
}

TEST(MsgChannel, GetOnEmptyChannelLeavesTheBufferAsItWas) {
    MSG_CHANNEL channel{};
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    memset(buf, '#', sizeof buf);
    EXPECT_FALSE(channel.get_msg(buf));
    for (char c : buf) ASSERT_EQ(c, '#');
    channel.send_msg("once");
    EXPECT_TRUE(channel.get_msg(buf));
    memset(buf, '#', sizeof buf);
    EXPECT_FALSE(channel.get_msg(buf));
    EXPECT_EQ(buf[0], '#');
}

TEST(MsgChannel, OverwriteReplacesAnUnreadMessage) {
    MSG_CHANNEL channel{};
    // The first text is the longer one on purpose: if the overwrite did not end its own text, the
    // rest of the old message would show behind "short".
    channel.send_msg("a rather long first message");
    channel.send_msg_overwrite("short");
    EXPECT_EQ(received(channel), "short");
    channel.send_msg_overwrite("into an empty channel");
    EXPECT_EQ(received(channel), "into an empty channel");
}

// What the other side sees and does: it reads byte 0 as the flag and the text after it,
// and empties a channel by clearing that byte alone.
TEST(MsgChannel, FlagByteAndTextFollowTheSharedLayout) {
    MSG_CHANNEL channel{};
    channel.send_msg("<heartbeat/>");
    EXPECT_NE(channel.buf[0], 0);
    EXPECT_STREQ(channel.buf + 1, "<heartbeat/>");
    EXPECT_FALSE(channel.send_msg("refused"));
    // Only the flag is cleared and the old text stays in place, yet the next send must succeed,
    // because the flag alone decides whether the channel is free.
    channel.buf[0] = 0;
    EXPECT_TRUE(channel.send_msg("<quit/>"));

    MSG_CHANNEL incoming{};
    // Text without the flag is not a message, so the first read finds nothing. Reading it later
    // must clear the flag again.
    strcpy(incoming.buf + 1, "<suspend/>");
    EXPECT_EQ(received(incoming), "<none>");
    incoming.buf[0] = 7;  // any non-zero value marks a message
    EXPECT_EQ(received(incoming), "<suspend/>");
    EXPECT_EQ(incoming.buf[0], 0);
}

TEST(MsgChannel, UnterminatedTextIsReadUpToTheChannelEnd) {
    MSG_CHANNEL channel;
    // This fills the flag as well, so the channel counts as full while its text has no NUL
    // anywhere. get_msg has to stop at the channel's end and add the terminator itself.
    memset(channel.buf, 'z', sizeof channel.buf);
    EXPECT_EQ(received(channel), std::string(MSG_CHANNEL_MAX_TEXT, 'z'));
}

TEST(SharedChannels, ChannelsLieInTheClientsOrder) {
    // A pointer to member lets one loop compare each named channel with its raw position in the
    // block.
    struct Case { MSG_CHANNEL SHARED_CHANNELS::*channel; size_t index; };
    const Case cases[] = {
        {&SHARED_CHANNELS::control_request, 0}, {&SHARED_CHANNELS::control_reply, 1},
        {&SHARED_CHANNELS::graphics_request, 2}, {&SHARED_CHANNELS::graphics_reply, 3},
        {&SHARED_CHANNELS::heartbeat, 4}, {&SHARED_CHANNELS::app_status, 5},
        {&SHARED_CHANNELS::trickle_up, 6}, {&SHARED_CHANNELS::trickle_down, 7},
    };
    for (const Case& c : cases) {
        SHARED_CHANNELS block{};
        char* raw = reinterpret_cast<char*>(&block);
        // Writes flag and text by offset alone, as a program that knows only the layout would. For
        // heartbeat the flag lies at 4 * MSG_CHANNEL_SIZE, and reading through the named member
        // must find the text there.
        raw[c.index * MSG_CHANNEL_SIZE] = 1;
        strcpy(raw + c.index * MSG_CHANNEL_SIZE + 1, "here");
        EXPECT_EQ(received(block.*c.channel), "here") << c.index;
    }
}

TEST(SharedChannels, ResetEmptiesEveryChannel) {
    SHARED_CHANNELS block;
    // The fill makes every flag and text byte non-zero, so the loop at the end proves that the
    // whole block is cleared and not just the flags.
    memset(&block, 0x55, sizeof block);
    APP_CLIENT_SHM holder;
    holder.reset_msgs();  // nothing attached yet: nothing to do
    holder.shm = &block;
    holder.reset_msgs();
    const char* raw = reinterpret_cast<const char*>(&block);
    for (size_t i = 0; i < sizeof block; i++) ASSERT_EQ(raw[i], 0) << i;
}

TEST(MsgChannel, WriterAndReaderThreadsPassEveryMessageWhole) {
    constexpr int count = 20000;
    MSG_CHANNEL channel{};
    std::thread writer([&] {
        for (int seq = 0; seq < count; seq++) {
            const std::string msg = make_message(0, seq);
            while (!channel.send_msg(msg.c_str())) std::this_thread::yield();
        }
    });
    std::vector<char> buf(MSG_CHANNEL_MAX_TEXT + 1);
    int next = 0;
    while (next < count) {
        if (!channel.get_msg(buf.data())) {
            std::this_thread::yield();
            continue;
        }
        // The channel holds one message and refuses a send until it is read, so texts must arrive
        // in exactly the order sent. A lost, repeated or torn one fails here at once.
        ASSERT_EQ(std::string(buf.data()), make_message(0, next));
        next++;
    }
    writer.join();
    EXPECT_FALSE(channel.has_msg());
}

// The application writes its status from two threads; neither may spoil the other's text.
TEST(MsgChannel, TwoSendingThreadsNeverMixTheirTexts) {
    constexpr int count = 5000;
    MSG_CHANNEL channel{};
    auto send_all = [&](int writer) {
        for (int seq = 0; seq < count; seq++) {
            const std::string msg = make_message(writer, seq);
            while (!channel.send_msg(msg.c_str())) std::this_thread::yield();
        }
    };
    std::thread first(send_all, 1);
    std::thread second(send_all, 2);
    std::vector<char> buf(MSG_CHANNEL_MAX_TEXT + 1);
    // Indexed by the sender's tag, 1 or 2, so entry 0 stays unused. The two senders may interleave
    // in any way, but each one's own messages must arrive in sequence.
    int next[3] = {0, 0, 0};
    while (next[1] + next[2] < 2 * count) {
        if (!channel.get_msg(buf.data())) {
            std::this_thread::yield();
            continue;
        }
        const std::string msg = buf.data();
        // The tags are single digits, so the first character identifies the sender. It is checked
        // before it is used as an index, since a spoiled text could start with anything.
        const int writer = msg[0] - '0';
        ASSERT_TRUE(writer == 1 || writer == 2) << msg;
        ASSERT_EQ(msg, make_message(writer, next[writer]));
        next[writer]++;
    }
    first.join();
    second.join();
}

class MappedChannels : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char dir_template[] = "/tmp/app_ipc_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/" + MMAPPED_FILE_NAME;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string path;
};

// Retries `attempt` for up to ten seconds, so a lost message fails instead of hanging.
template <class ATTEMPT>
bool within_ten_seconds(ATTEMPT attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The attempt comes before the deadline check, so it is made at least once. The 50 microsecond
    // pause keeps the polling from taking a whole processor.
    while (!attempt()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

bool wait_msg(MSG_CHANNEL& channel, char* buf) {
    return within_ten_seconds([&] { return channel.get_msg(buf); });
}

bool wait_send(MSG_CHANNEL& channel, const char* msg) {
    return within_ten_seconds([&] { return channel.send_msg(msg); });
}

// The child plays the client: it creates the file, sends heartbeats and expects each one
// acknowledged on app_status by the parent, which attaches the file as the runtime does.
TEST_F(MappedChannels, MessagesCrossBetweenProcessesThroughTheMappedFile) {
    constexpr int rounds = 200;
    // The child sends one byte through this pipe once the file exists and its channels are reset.
    // Without it the parent could attach too early, or have its first messages wiped by the reset.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        void* p = nullptr;
        // The child leaves through _exit with a different code for each failed step, which the
        // parent reads from the wait status. _exit also keeps the forked copy from running the
        // test program's exit handlers.
        if (create_shmem_mmap(path.c_str(), SHARED_CHANNELS_SIZE, &p) != 0) _exit(2);
        APP_CLIENT_SHM client;
        client.shm = static_cast<SHARED_CHANNELS*>(p);
        client.reset_msgs();
        if (write(ready[1], "r", 1) != 1) _exit(3);
        char buf[MSG_CHANNEL_MAX_TEXT + 1];
        for (int i = 0; i < rounds; i++) {
            const std::string beat = "<heartbeat/><wss>" + std::to_string(i) + "</wss>";
            // Both sides move in lockstep: beat i + 1 is sent only after "ack i" has come back, so
            // neither channel ever needs to hold two messages.
            if (!wait_send(client.shm->heartbeat, beat.c_str())) _exit(4);
            if (!wait_msg(client.shm->app_status, buf)) _exit(5);
            if (std::string(buf) != "ack " + std::to_string(i)) _exit(6);
        }
        _exit(0);
    }
    // With the parent's own write end closed, a child that dies early makes the read below return
    // 0 instead of blocking for good.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    void* p = nullptr;
    size_t size = 0;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p, &size), 0);
    ASSERT_EQ(size, SHARED_CHANNELS_SIZE);
    APP_CLIENT_SHM app;
    app.shm = static_cast<SHARED_CHANNELS*>(p);
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    for (int i = 0; i < rounds; i++) {
        ASSERT_TRUE(wait_msg(app.shm->heartbeat, buf)) << i;
        ASSERT_EQ(std::string(buf), "<heartbeat/><wss>" + std::to_string(i) + "</wss>");
        ASSERT_TRUE(wait_send(app.shm->app_status, ("ack " + std::to_string(i)).c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // Code 0 is reached only after all 200 rounds, so this also covers the child's side of the
    // exchange.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(detach_shmem_mmap(p, size), 0);
}

}  // namespace
