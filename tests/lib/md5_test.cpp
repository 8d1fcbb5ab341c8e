/*
 * Checks MD5 at three levels: blocks and strings in memory against known digests, the incremental
 * state fed in pieces of various sizes, and whole files against the system's md5sum. The file
 * tests share a fixture that makes a temporary directory for each test and removes it afterwards.
 * They also pin the gzip mode, in which the header counts towards the size but not the digest, and
 * the error codes for files that cannot be opened, read or accepted. The last test covers random
 * strings.
 */
#include "md5.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "error_numbers.h"
#include "md5_file.h"

namespace fs = std::filesystem;

namespace {

// The test suite of RFC 1321, appendix A.5.
struct RFC_CASE {
    const char* text;
    const char* digest;
};
// The last entry has 80 characters and is the only one longer than a 64-byte block. The pieces
// test picks it by its index, 6, so further entries belong after it.
const RFC_CASE rfc_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Lengths around the padding boundaries (56 bytes leaves no room for the length).
struct LENGTH_CASE {
    size_t n;
    const char* digest;
};
// With 55 bytes the marker byte and the 8-byte length exactly fill one 64-byte block: 55 + 1 + 8.
// With 56 the length moves to a second block. At 64 and 128 the data ends on a block edge and the
// padding takes up a block of its own.
const LENGTH_CASE length_cases[] = {
    {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
    {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
    {65, "c743a45e0d2e6a95cb859adae0248435"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
};

// Feeds data to one state in steps of piece bytes, which must not be 0 or the loop would not
// advance. Empty data leads to no append at all.
std::string digest_in_pieces(const std::string& data, size_t piece) {
    md5_state_s state;
    md5_init(&state);
    for (size_t i = 0; i < data.size(); i += piece) {
        // The last step may be shorter: 1000 bytes in steps of 65 end with one of 25.
        md5_append(&state, data.data() + i, std::min(piece, data.size() - i));
    }
    uint8_t digest[16];
    md5_finish(&state, digest);
    char hex[33];
    md5_digest_to_hex(digest, hex);
    return hex;
}

// What the system's md5sum prints for path (its first 32 characters), run without a shell.
std::string md5sum_of(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // Makes the pipe the child's standard output. Both original descriptors can then be
        // closed, as the copy stays open across the exec.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit avoids running the exit handlers and flushing the
        // buffers inherited from the test process.
        _exit(127);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the data.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    // The pipe is drained before waitpid, so the child cannot block on a full pipe while the
    // parent waits for it.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        text.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "md5sum failed";
    return text.substr(0, 32);
}

class Md5File : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/md5_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned. An existing file of that name is replaced, which the
        // loop over bad headers relies on.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Bytes that are not all alike, so a digest of the wrong range cannot match.
    static std::string pattern(size_t n) {
        std::string s(n, 0);
        uint32_t x = 12345;
        for (char& c : s) {
            // A linear congruential generator in unsigned arithmetic, where wrapping is well
            // defined. The fixed start value gives the same bytes in each run. The byte is taken
            // from bit 16 upwards because the lowest bits of such a generator repeat after a short
            // period.
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 16);
        }
        return s;
    }

    std::string dir;
};

}  // namespace

TEST(Md5, RfcTestSuiteDigests) {
    // Each text goes through all three ways in: the C buffer, the pointer with a length and the
    // std::string.
    for (const RFC_CASE& c : rfc_cases) {
        char out[33];
        EXPECT_EQ(md5_block(c.text, strlen(c.text), out), 0);
        EXPECT_STREQ(out, c.digest) << '"' << c.text << '"';
        EXPECT_EQ(md5_string(c.text, strlen(c.text)), c.digest);
        EXPECT_EQ(md5_string(std::string(c.text)), c.digest);
    }
}

TEST(Md5, PaddingBoundaries) {
    for (const LENGTH_CASE& c : length_cases) {
        EXPECT_EQ(md5_string(std::string(c.n, 'a')), c.digest) << c.n;
    }
}

TEST(Md5, PiecesGiveTheSameDigestAsOneBlock) {
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += static_cast<char>(i * 7);
    const std::string whole = md5_string(data);
    // Sizes below, at and above the 64-byte block, so that pieces fill a block slowly, match it or
    // straddle its edge. 200 covers three blocks and leaves 8 bytes over.
    for (size_t piece : {1, 3, 55, 63, 64, 65, 200}) {
        EXPECT_EQ(digest_in_pieces(data, piece), whole) << piece;
    }
    EXPECT_EQ(digest_in_pieces(rfc_cases[6].text, 7), rfc_cases[6].digest);
}

TEST_F(Md5File, DigestEqualsWhatMd5sumPrints) {
    for (size_t n : {0, 1, 4096, 4097, 100000}) {
        const std::string path = write_file("f" + std::to_string(n), pattern(n));
        char out[33];
        // Starts at -1 so that the 0 expected for the empty file must come from the call.
        double nbytes = -1;
        ASSERT_EQ(md5_file(path.c_str(), out, nbytes), 0);
        EXPECT_EQ(nbytes, n);
        EXPECT_EQ(out, md5sum_of(path)) << n;
    }
}

TEST_F(Md5File, GzipModeLeavesTheHeaderOutOfTheDigestButCountsIt) {
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end.
    const std::string header("\x1f\x8b\x08\x00\x01\x02\x03\x04\x00\x03", 10);
    const std::string body = pattern(9000);
    const std::string path = write_file("a.gz", header + body);
    char out[33];
    double nbytes = 0;
    ASSERT_EQ(md5_file(path.c_str(), out, nbytes, true), 0);
    EXPECT_EQ(out, md5_string(body));
    // 10 header bytes plus 9000 of body.
    EXPECT_EQ(nbytes, 9010);

    // Without the gzip mode the same file is digested whole.
    ASSERT_EQ(md5_file(path.c_str(), out, nbytes, false), 0);
    EXPECT_EQ(out, md5_string(header + body));
    EXPECT_EQ(nbytes, 9010);

    // A header alone is a valid, empty gzip body.
    const std::string bare = write_file("bare.gz", header);
    ASSERT_EQ(md5_file(bare.c_str(), out, nbytes, true), 0);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(nbytes, 10);
}

TEST_F(Md5File, GzipModeRefusesAFileWithoutTheSignature) {
    // Each binary literal is split before the digits, since a hex escape takes in all hex digits
    // that follow. The explicit lengths count 3 + 10 bytes.
    const std::string cases[] = {
        std::string("\x1f\x8c\x08"
                    "1234567890",
                    13),  // second signature byte wrong
        std::string("\x1f\x8b\x07"
                    "1234567890",
                    13),  // not deflate
        std::string("plain text, no header"),
        std::string("\x1f\x8b\x08\x00\x00", 5),  // header cut short
        std::string(),
    };
    for (const std::string& content : cases) {
        const std::string path = write_file("bad.gz", content);
        char out[33];
        double nbytes = -1;
        EXPECT_EQ(md5_file(path.c_str(), out, nbytes, true), ERR_BAD_FORMAT) << content;
        // Even on refusal the size is set, here from -1 to 0.
        EXPECT_EQ(nbytes, 0);
    }
}

TEST_F(Md5File, MissingFileIsAnOpenError) {
    char out[33];
    double nbytes = -1;
    EXPECT_EQ(md5_file((dir + "/absent").c_str(), out, nbytes), ERR_FOPEN);
    EXPECT_EQ(nbytes, 0);
}

// A directory opens but cannot be read: that is no digest of an empty file.
TEST_F(Md5File, ReadErrorIsReportedNotDigested) {
    char out[33];
    double nbytes = -1;
    EXPECT_EQ(md5_file(dir.c_str(), out, nbytes), ERR_FREAD);
}

TEST(MakeRandomString, ThirtyTwoHexCharactersDifferentEachTime) {
    char a[33], b[33];
    ASSERT_EQ(make_random_string(a), 0);
    ASSERT_EQ(make_random_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    // strspn counts the leading characters found in the set, so 32 means that the whole string is
    // lower-case hex. The arrays have 33 places to hold the terminator too.
    EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
    EXPECT_STRNE(a, b);
}
