/*
 * Drives FloppyIO, a message channel held in an ordinary image file, and checks both what its
 * calls return and the bytes they leave on disk. A host end and a guest end (F_REVERSED) open the
 * same path, and each writes its own text area and flag, which the other end reads and clears. In
 * tests with both ends the host opens first and lays down a zeroed image, then the guest joins
 * with F_NOCREATE | F_NORESET so that it keeps what is there. The fixture gives each test a fresh
 * directory, and the last groups cover timeouts, nested error texts, failed writes and throwing
 * mode.
 */
#include "floppyio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../lib/full_disk.h"

using namespace FloppyIONS;
namespace fs = std::filesystem;

namespace {

// The layout is two text areas followed by two flag bytes: 2 * 14335 = 28670 is the host flag,
// 28671 the guest flag, and 28672 the whole size. These values are written out here, so a change
// of layout must be made here too.
constexpr size_t IMAGE = 28672;
constexpr size_t AREA = 14335;
constexpr size_t HOST_AREA = 0;
constexpr size_t GUEST_AREA = 14335;
constexpr size_t HOST_FLAG = 28670;
constexpr size_t GUEST_FLAG = 28671;

class FloppyIOTest : public ::testing::Test {
protected:
    // Only the directory is made, so a test starts with no image unless it writes one or opens a
    // channel.
    void SetUp() override {
        char dir_template[] = "/tmp/floppyio_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        image = (dir / "floppy.img").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reads through a stream of its own, so it sees only bytes a channel has already handed to the
    // file. Checks made right after send therefore also require that send leaves nothing in a
    // buffer.
    std::string read_image() const {
        std::ifstream in(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates first, so the file ends up exactly as long as the given bytes; the short-image
    // tests depend on that.
    void write_image(const std::string& bytes) const {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Overwrites bytes at offset in the image file, as the peer's system would.
    void poke(size_t offset, const std::string& bytes) const {
        // Opening for both reading and writing keeps the other bytes of the file, but needs the
        // image to exist already.
        std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(offset));
        io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path dir;
    std::string image;
};

// An empty string counts as all zero, so tests check the image size separately.
bool all_zero(const std::string& bytes) {
    return bytes.find_first_not_of('\0') == std::string::npos;
}

// The descriptors of this process open on `path`, with whether each closes at exec.
std::vector<bool> descriptors_on(const std::string& path) {
    // One entry per descriptor, so the result also tells how many are open on the path.
    std::vector<bool> closes_at_exec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code an unreadable entry yields an empty path and is skipped instead of
        // throwing.
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != path) continue;
        const int fd = std::stoi(entry.path().filename().string());
        closes_at_exec.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return closes_at_exec;
}

// The image stays kelpmoor's: a program kelpmoor starts never inherits it, however it
// was opened.
TEST_F(FloppyIOTest, ImageIsOpenedCloseOnExecInEveryMode) {
    // The first pass creates the image and the later ones find it. Comparing with a single true
    // demands exactly one descriptor, closed at exec.
    for (int flags : {0, F_NOCREATE, F_NOCREATE | F_NORESET, F_THROW}) {
        SCOPED_TRACE(flags);
        FloppyIO floppy(image, flags);
        ASSERT_TRUE(floppy.ready());
        EXPECT_EQ(descriptors_on(image), std::vector<bool>{true});
    }
}

TEST_F(FloppyIOTest, MissingPathBecomesImageOfZeroBytes) {
    FloppyIO host(image, 0);
    ASSERT_TRUE(host.ready());
    const std::string bytes = read_image();
    EXPECT_EQ(bytes.size(), IMAGE);
    EXPECT_TRUE(all_zero(bytes));
}

TEST_F(FloppyIOTest, OpeningTruncatesAndResetsUnlessToldOtherwise) {
    const std::string old(IMAGE, 'x');
    const std::string zeros(IMAGE, '\0');
    struct Case {
        int flags;
        std::string left;
    };
    // Truncation and reset are separate steps: F_NOCREATE leaves out the first, F_NORESET the
    // second. Only both together keep the old bytes.
    const Case cases[] = {
        {0, zeros},
        {F_NORESET, ""},  // truncated, and nothing written back
        {F_NOCREATE, zeros},
        {F_NOCREATE | F_NORESET, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        write_image(old);
        FloppyIO host(image, c.flags);
        ASSERT_TRUE(host.ready());
        EXPECT_TRUE(read_image() == c.left);
    }
}

TEST_F(FloppyIOTest, NoCreateOnMissingPathCreatesAndResetsDespiteNoReset) {
    FloppyIO host(image, F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    const std::string bytes = read_image();
    EXPECT_EQ(bytes.size(), IMAGE);
    EXPECT_TRUE(all_zero(bytes));
}

TEST_F(FloppyIOTest, ThreeLetterSendLaysOutBytesAndRaisesHostFlag) {
    FloppyIO host(image, 0);
    EXPECT_EQ(host.send("abc"), 3);
    const std::string bytes = read_image();
    // Fatal, because substr throws when its start lies past the end of a shorter string.
    ASSERT_EQ(bytes.size(), IMAGE);
    EXPECT_EQ(bytes.substr(HOST_AREA, 3), "abc");
    EXPECT_TRUE(all_zero(bytes.substr(HOST_AREA + 3, AREA - 3)));  // 14332 zero bytes
    EXPECT_TRUE(all_zero(bytes.substr(GUEST_AREA, AREA)));
    EXPECT_EQ(bytes[HOST_FLAG], 1);
    EXPECT_EQ(bytes[GUEST_FLAG], 0);
}

TEST_F(FloppyIOTest, SendCutsTextToOneByteLessThanTheArea) {
    struct Case {
        size_t length;
        int placed;
    };
    // The last byte of the area stays zero to end the text, so 14334 letters fit whole while 14335
    // and 20000 are both cut to 14334. An empty text places nothing but still raises the flag.
    const Case cases[] = {{0, 0}, {1, 1}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    FloppyIO host(image, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'm');
        // A distinct first letter shows that the head of the text is kept, not its tail. The guard
        // is needed because front() on an empty string is undefined.
        if (!text.empty()) text.front() = 'A';
        EXPECT_EQ(host.send(text), c.placed);
        const std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), IMAGE);
        EXPECT_EQ(bytes.substr(HOST_AREA, c.placed), text.substr(0, c.placed));
        EXPECT_TRUE(all_zero(bytes.substr(HOST_AREA + c.placed, AREA - c.placed)));
        EXPECT_EQ(bytes[HOST_FLAG], 1);
    }
}

TEST_F(FloppyIOTest, SendStopsAtEmbeddedZeroByte) {
    FloppyIO host(image, 0);
    // The explicit length 5 carries the zero byte into the string; without it the constructor
    // itself would stop after "ab".
    EXPECT_EQ(host.send(std::string("ab\0cd", 5)), 2);
    const std::string bytes = read_image();
    EXPECT_EQ(bytes.substr(HOST_AREA, 2), "ab");
    EXPECT_TRUE(all_zero(bytes.substr(HOST_AREA + 2, AREA - 2)));
}

TEST_F(FloppyIOTest, GuestEndWritesTheSecondAreaAndFlag) {
    FloppyIO host(image, 0);
    FloppyIO guest(image, F_REVERSED | F_NOCREATE | F_NORESET);
    EXPECT_EQ(guest.send("reply"), 5);
    const std::string bytes = read_image();
    EXPECT_TRUE(all_zero(bytes.substr(HOST_AREA, AREA)));
    EXPECT_EQ(bytes.substr(GUEST_AREA, 5), "reply");
    EXPECT_EQ(bytes[GUEST_FLAG], 1);
    EXPECT_EQ(bytes[HOST_FLAG], 0);
    std::string got;
    EXPECT_EQ(host.receive(&got), 5);
    EXPECT_EQ(got, "reply");
    EXPECT_EQ(read_image()[GUEST_FLAG], 0);
}

TEST_F(FloppyIOTest, GuestReceivesClearsFlagAndReceivesSameTextAgain) {
    FloppyIO host(image, 0);
    FloppyIO guest(image, F_REVERSED | F_NOCREATE | F_NORESET);
    ASSERT_EQ(host.send("abc"), 3);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 3);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(read_image()[HOST_FLAG], 0);
    // Receiving lowers the flag but leaves the text in place, and without F_SYNC the flag is not
    // waited for, so the same text comes back.
    EXPECT_EQ(guest.receive(), "abc");
}

TEST_F(FloppyIOTest, ShorterMessageReplacesWholeArea) {
    FloppyIO host(image, 0);
    FloppyIO guest(image, F_REVERSED | F_NOCREATE | F_NORESET);
    ASSERT_EQ(host.send("a much longer first message"), 27);
    // Writing just two letters would leave "himuch longer first message" for the guest.
    ASSERT_EQ(host.send("hi"), 2);  // no sync: the unread first message is overwritten
    EXPECT_EQ(guest.receive(), "hi");
}

TEST_F(FloppyIOTest, AreaWithoutZeroByteIsTakenWhole) {
    FloppyIO host(image, 0);
    // send stops at 14334 letters, so a full area has to be poked in. It covers bytes 14335 to
    // 28669 and leaves both flags alone.
    poke(GUEST_AREA, std::string(AREA, 'x'));
    std::string got;
    EXPECT_EQ(host.receive(&got), static_cast<int>(AREA));
    EXPECT_EQ(got, std::string(AREA, 'x'));
}

TEST_F(FloppyIOTest, ShortImageIsRefusedNotReadPastItsEnd) {
    write_image(std::string(100, 'y'));
    FloppyIO host(image, F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    std::string got = "untouched";
    EXPECT_EQ(host.receive(&got), FLOPPY_STREAM_NOT_GOOD);
    EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while receiving!");
    EXPECT_EQ(got, "untouched");
    // The failure above is still recorded, so this call is refused at once. This form returns ""
    // on failure, and only error_code tells that from an empty message.
    EXPECT_EQ(host.receive(), "");
    EXPECT_EQ(host.error_code, FLOPPY_NOT_READY);
}

TEST_F(FloppyIOTest, SyncWaitOnImageWithoutFlagByteFails) {
    write_image(std::string(100, 'y'));
    // The host waits on byte 28671, far beyond the 100 present, and this must end as a stream
    // error instead of a timeout.
    FloppyIO host(image, F_NOCREATE | F_NORESET | F_SYNC);
    EXPECT_EQ(host.receive(nullptr), FLOPPY_STREAM_NOT_GOOD);
    EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while waiting for sync!");
}

TEST_F(FloppyIOTest, SyncSendWithSilentPeerTimesOutThenRefusesUntilClear) {
    FloppyIO host(image, F_SYNC);
    ASSERT_EQ(host.sync_timeout, 5);
    const auto start = std::chrono::steady_clock::now();
    // The image starts with its flag at zero, so the wait that runs out is the one after the flag
    // is raised, for a peer to lower it. The upper bound of 10 seconds leaves room for a slow
    // machine.
    EXPECT_EQ(host.send("abc"), FLOPPY_SYNC_TIMEOUT);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), 5.0);
    EXPECT_LT(waited.count(), 10.0);
    EXPECT_EQ(host.error_text, "Timed-out while waiting for sync!");
    EXPECT_FALSE(host.ready());

    EXPECT_EQ(host.send("abc"), FLOPPY_NOT_READY);
    EXPECT_EQ(host.send("abc"), FLOPPY_NOT_READY);
    host.clear();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(host.error_text, "");
    // No peer will ever lower the flag here, so with sync still on this send would time out again.
    host.sync_mode = false;
    EXPECT_EQ(host.send("abc"), 3);
}

TEST_F(FloppyIOTest, SyncReceiveWithoutMessageTimesOut) {
    FloppyIO host(image, F_SYNC);
    host.sync_timeout = 1;
    EXPECT_EQ(host.receive(), "");
    EXPECT_EQ(host.error_code, FLOPPY_SYNC_TIMEOUT);
}

TEST_F(FloppyIOTest, SyncEndsHandOverMessagesBothWays) {
    // Opened before the thread starts, so the image is created and reset before the guest joins
    // it.
    FloppyIO host(image, F_SYNC);
    std::string guest_got;
    int guest_received = 0;
    int guest_sent = 0;
    std::thread guest_thread([&] {
        FloppyIO guest(image, F_REVERSED | F_NOCREATE | F_NORESET | F_SYNC);
        guest_received = guest.receive(&guest_got);
        guest_sent = guest.send("pong");
    });
    // Returns once the guest has taken "ping"; the host then waits for the guest's flag, and its
    // receive in turn releases the guest's send.
    const int host_sent = host.send("ping");
    std::string host_got;
    const int host_received = host.receive(&host_got);
    // The guest results are plain variables, so they may be read only after the join. No fatal
    // check comes earlier, since leaving with the thread unjoined would end the program.
    guest_thread.join();

    EXPECT_EQ(host_sent, 4);
    EXPECT_EQ(guest_received, 4);
    EXPECT_EQ(guest_got, "ping");
    EXPECT_EQ(host_received, 4);
    EXPECT_EQ(host_got, "pong");
    EXPECT_EQ(guest_sent, 4);
    const std::string bytes = read_image();
    EXPECT_EQ(bytes[HOST_FLAG], 0);
    EXPECT_EQ(bytes[GUEST_FLAG], 0);
}

TEST_F(FloppyIOTest, UnopenablePathLeavesChannelNotReady) {
    struct Case {
        int flags;
        const char* text;
    };
    // The wording follows the flag, while the path and the error code are the same in both cases.
    const Case cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though "
         "F_NOCREATE was specified!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        FloppyIO host(dir.string(), c.flags);  // a directory cannot be opened as an image
        EXPECT_FALSE(host.ready());
        EXPECT_EQ(host.error_code, FLOPPY_OPEN_FAILED);
        EXPECT_EQ(host.error_text, c.text);
        EXPECT_EQ(host.send("abc"), FLOPPY_NOT_READY);
        EXPECT_EQ(host.error_text, std::string("Stream is not ready! (") + c.text + ")");
        host.clear();
        EXPECT_FALSE(host.ready());  // the stream is still not open
    }
}

TEST_F(FloppyIOTest, ErrorTextsNestNewestFirst) {
    FloppyIO host(image, 0);
    // setError hands back the code it was given. The newest code replaces the old one, while older
    // texts stay in brackets.
    EXPECT_EQ(host.setError(-1, "first"), -1);
    EXPECT_EQ(host.setError(-2, "second"), -2);
    EXPECT_EQ(host.error_text, "second (first)");
    host.setError(-4, "third");
    EXPECT_EQ(host.error_text, "third (second (first))");
    EXPECT_EQ(host.error_code, -4);
}

TEST_F(FloppyIOTest, WriteFailuresAreReportedNotSwallowed) {
    FULL_DISK full(0);
    // Without the limit in force the writes would succeed and the checks below would mean nothing.
    ASSERT_TRUE(full.set);
    {
        FloppyIO host(image, 0);
        EXPECT_FALSE(host.ready());
        EXPECT_EQ(host.error_code, FLOPPY_STREAM_NOT_GOOD);
        EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while resetting!");
    }
    // The failed channel above still left a file behind. Opening it without truncation or reset
    // writes nothing, so the channel is ready and the first failure comes from send.
    FloppyIO host(image, F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.send("abc"), FLOPPY_STREAM_NOT_GOOD);
    EXPECT_EQ(host.error_text, "I/O Stream reported no-good state while sending!");
}

TEST_F(FloppyIOTest, ThrowingModeThrowsCreationFailure) {
    try {
        // The constructor throws, so there is no channel to question afterwards; the exception and
        // the shared singleton must both carry the error.
        FloppyIO host(dir.string(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
        EXPECT_EQ(e.error_code, -3);
        EXPECT_EQ(e.error_text, "Error while creating floppy I/O file!");
        EXPECT_EQ(__FloppyIOExceptionSingleton.error_code, -3);
        EXPECT_STREQ(__FloppyIOExceptionSingleton.what(), e.what());
    }
}

TEST_F(FloppyIOTest, ThrowingModeTurnsStreamFailuresIntoChannelExceptions) {
    { FloppyIO created(image, 0); }
    // Starts only after the image exists, because a reset under the limit would already fail in
    // the constructor.
    FULL_DISK full(0);
    ASSERT_TRUE(full.set);
    // Declared outside the try block so that the channel outlives the exception and its recorded
    // error can be tested.
    FloppyIO host(image, F_THROW | F_NOCREATE | F_NORESET);
    try {
        host.send("abc");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.error_code, FLOPPY_STREAM_NOT_GOOD);
        EXPECT_EQ(e.error_text, "I/O Stream reported no-good state while sending!");
    }
    // The recorded error keeps later calls from touching the stream.
    EXPECT_THROW(host.receive(), FloppyIOException);
    // EXPECT_THROW discards the exception it catches, so the code is read from the singleton.
    EXPECT_EQ(__FloppyIOExceptionSingleton.error_code, FLOPPY_NOT_READY);
    EXPECT_EQ(host.error_text,
              "Stream is not ready! (I/O Stream reported no-good state while sending!)");
}

TEST_F(FloppyIOTest, ThrowingModeWorksNormallyOnAGoodImage) {
    FloppyIO host(image, F_THROW);
    FloppyIO guest(image, F_THROW | F_REVERSED | F_NOCREATE | F_NORESET);
    EXPECT_EQ(host.send("abc"), 3);
    EXPECT_EQ(guest.receive(), "abc");
}

TEST(FloppyIOExceptionTest, DefaultHasCodeZeroAndEmptyText) {
    FloppyIOException e;
    EXPECT_EQ(e.error_code, 0);
    EXPECT_EQ(e.error_text, "");
    // what() must follow values set after construction, not only those given to a constructor.
    e.set(-2, "late");
    EXPECT_STREQ(e.what(), "late. Error code = -2");
}

}  // namespace
