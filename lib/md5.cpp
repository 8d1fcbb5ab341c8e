// MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps.
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23. For
// example, rotl(0x80000001, 4) is 0x00000018.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Assembles the word byte by byte, so the result does not depend on the machine's byte order or on
// the alignment of p: bytes 01 02 03 04 give 0x04030201. Widening before the shift keeps a high
// top byte out of the sign bit of an int.
inline uint32_t load_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The four auxiliary functions, in the forms that need fewest operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    // A bitwise choice: where a bit of x is 1 the result takes y, where it is 0 it takes z.
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    // The same choice with z as the selector: x where z is 1, y where it is 0.
    return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// Only the variable passed as a changes. Callers rotate the names (a, d, c, b) from step to step
// instead of moving four values around. All additions wrap modulo 2^32, which the algorithm relies
// on.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + (x) + (t), s)

// Processes whole 64-byte blocks from data.
void md5_blocks(uint32_t abcd[4], const uint8_t* data, size_t nblocks) {
    // Works on local copies and stores them back at the end; with nblocks 0 the state comes out
    // unchanged, which md5_append relies on for short input.
    uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    for (; nblocks > 0; nblocks--, data += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; i++)
            X[i] = load_le(data + 4 * i);
        // Kept for the additions after the last round.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The first round takes the words in order; the later rounds use each word once too, but
        // in another order.
        MD5_STEP(F, a, b, c, d, X[0], 0xd76aa478, 7);
        MD5_STEP(F, d, a, b, c, X[1], 0xe8c7b756, 12);
        MD5_STEP(F, c, d, a, b, X[2], 0x242070db, 17);
        MD5_STEP(F, b, c, d, a, X[3], 0xc1bdceee, 22);
        MD5_STEP(F, a, b, c, d, X[4], 0xf57c0faf, 7);
        MD5_STEP(F, d, a, b, c, X[5], 0x4787c62a, 12);
        MD5_STEP(F, c, d, a, b, X[6], 0xa8304613, 17);
        MD5_STEP(F, b, c, d, a, X[7], 0xfd469501, 22);
        MD5_STEP(F, a, b, c, d, X[8], 0x698098d8, 7);
        MD5_STEP(F, d, a, b, c, X[9], 0x8b44f7af, 12);
        MD5_STEP(F, c, d, a, b, X[10], 0xffff5bb1, 17);
        MD5_STEP(F, b, c, d, a, X[11], 0x895cd7be, 22);
        MD5_STEP(F, a, b, c, d, X[12], 0x6b901122, 7);
        MD5_STEP(F, d, a, b, c, X[13], 0xfd987193, 12);
        MD5_STEP(F, c, d, a, b, X[14], 0xa679438e, 17);
        MD5_STEP(F, b, c, d, a, X[15], 0x49b40821, 22);

        // Word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
        MD5_STEP(G, a, b, c, d, X[1], 0xf61e2562, 5);
        MD5_STEP(G, d, a, b, c, X[6], 0xc040b340, 9);
        MD5_STEP(G, c, d, a, b, X[11], 0x265e5a51, 14);
        MD5_STEP(G, b, c, d, a, X[0], 0xe9b6c7aa, 20);
        MD5_STEP(G, a, b, c, d, X[5], 0xd62f105d, 5);
        MD5_STEP(G, d, a, b, c, X[10], 0x02441453, 9);
        MD5_STEP(G, c, d, a, b, X[15], 0xd8a1e681, 14);
        MD5_STEP(G, b, c, d, a, X[4], 0xe7d3fbc8, 20);
        MD5_STEP(G, a, b, c, d, X[9], 0x21e1cde6, 5);
        MD5_STEP(G, d, a, b, c, X[14], 0xc33707d6, 9);
        MD5_STEP(G, c, d, a, b, X[3], 0xf4d50d87, 14);
        MD5_STEP(G, b, c, d, a, X[8], 0x455a14ed, 20);
        MD5_STEP(G, a, b, c, d, X[13], 0xa9e3e905, 5);
        MD5_STEP(G, d, a, b, c, X[2], 0xfcefa3f8, 9);
        MD5_STEP(G, c, d, a, b, X[7], 0x676f02d9, 14);
        MD5_STEP(G, b, c, d, a, X[12], 0x8d2a4c8a, 20);

        // Starts at 5 and advances by 3 modulo 16.
        MD5_STEP(H, a, b, c, d, X[5], 0xfffa3942, 4);
        MD5_STEP(H, d, a, b, c, X[8], 0x8771f681, 11);
        MD5_STEP(H, c, d, a, b, X[11], 0x6d9d6122, 16);
        MD5_STEP(H, b, c, d, a, X[14], 0xfde5380c, 23);
        MD5_STEP(H, a, b, c, d, X[1], 0xa4beea44, 4);
        MD5_STEP(H, d, a, b, c, X[4], 0x4bdecfa9, 11);
        MD5_STEP(H, c, d, a, b, X[7], 0xf6bb4b60, 16);
        MD5_STEP(H, b, c, d, a, X[10], 0xbebfbc70, 23);
        MD5_STEP(H, a, b, c, d, X[13], 0x289b7ec6, 4);
        MD5_STEP(H, d, a, b, c, X[0], 0xeaa127fa, 11);
        MD5_STEP(H, c, d, a, b, X[3], 0xd4ef3085, 16);
        MD5_STEP(H, b, c, d, a, X[6], 0x04881d05, 23);
        MD5_STEP(H, a, b, c, d, X[9], 0xd9d4d039, 4);
        MD5_STEP(H, d, a, b, c, X[12], 0xe6db99e5, 11);
        MD5_STEP(H, c, d, a, b, X[15], 0x1fa27cf8, 16);
        MD5_STEP(H, b, c, d, a, X[2], 0xc4ac5665, 23);

        // Starts at 0 and advances by 7 modulo 16.
        MD5_STEP(I, a, b, c, d, X[0], 0xf4292244, 6);
        MD5_STEP(I, d, a, b, c, X[7], 0x432aff97, 10);
        MD5_STEP(I, c, d, a, b, X[14], 0xab9423a7, 15);
        MD5_STEP(I, b, c, d, a, X[5], 0xfc93a039, 21);
        MD5_STEP(I, a, b, c, d, X[12], 0x655b59c3, 6);
        MD5_STEP(I, d, a, b, c, X[3], 0x8f0ccc92, 10);
        MD5_STEP(I, c, d, a, b, X[10], 0xffeff47d, 15);
        MD5_STEP(I, b, c, d, a, X[1], 0x85845dd1, 21);
        MD5_STEP(I, a, b, c, d, X[8], 0x6fa87e4f, 6);
        MD5_STEP(I, d, a, b, c, X[15], 0xfe2ce6e0, 10);
        MD5_STEP(I, c, d, a, b, X[6], 0xa3014314, 15);
        MD5_STEP(I, b, c, d, a, X[13], 0x4e0811a1, 21);
        MD5_STEP(I, a, b, c, d, X[4], 0xf7537e82, 6);
        MD5_STEP(I, d, a, b, c, X[11], 0xbd3af235, 10);
        MD5_STEP(I, c, d, a, b, X[2], 0x2ad7d2bb, 15);
        MD5_STEP(I, b, c, d, a, X[9], 0xeb86d391, 21);

        // Adding the values from before the block makes the transformation one-way; the steps
        // alone could be run backwards.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    abcd[0] = a;
    abcd[1] = b;
    abcd[2] = c;
    abcd[3] = d;
}

#undef MD5_STEP

}  // namespace

// Must run before the first md5_append. The buffer needs no clearing, because only bytes already
// counted in it are ever read.
void md5_init(md5_state_s* state) {
    state->count[0] = state->count[1] = 0;
    state->abcd[0] = 0x67452301;
    state->abcd[1] = 0xefcdab89;
    state->abcd[2] = 0x98badcfe;
    state->abcd[3] = 0x10325476;
}

// May be called repeatedly with pieces of any size; the digest depends only on the joined bytes.
// Between calls, buf holds the bytes that do not yet fill a block.
void md5_append(md5_state_s* state, const void* data, size_t nbytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Returns before data is used, so a null pointer is fine with a zero length.
    if (nbytes == 0) return;
    // The count is in bits, low word first, so its fill level must be taken before the count is
    // advanced: after 70 bytes it is 560, and 560 / 8 modulo 64 gives 6 buffered bytes.
    size_t used = (state->count[0] >> 3) & 63;
    // Added in 64 bits so that a carry out of the low word reaches the high one; beyond 2^64 bits
    // the length wraps.
    const uint64_t bits =
        (uint64_t(state->count[1]) << 32 | state->count[0]) + (uint64_t(nbytes) << 3);
    state->count[0] = uint32_t(bits);
    state->count[1] = uint32_t(bits >> 32);

    if (used > 0) {
        const size_t room = 64 - used;
        // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 go on below. With
        // only 3 arriving, the buffer holds 63 and the function returns.
        const size_t n = nbytes < room ? nbytes : room;
        memcpy(state->buf + used, p, n);
        p += n;
        nbytes -= n;
        if (used + n < 64) return;
        md5_blocks(state->abcd, state->buf, 1);
    }
    // Whole blocks straight from the caller's memory, without a copy.
    md5_blocks(state->abcd, p, nbytes / 64);
    // Skips the whole blocks just processed: of 200 bytes, 192 are passed over and 8 remain.
    p += nbytes & ~size_t(63);
    nbytes &= 63;
    // The tail goes to the start of buf, which is free here: it was either empty or has just been
    // processed.
    if (nbytes > 0) memcpy(state->buf, p, nbytes);
}

void md5_finish(md5_state_s* state, uint8_t digest[16]) {
    // The length is captured before padding, because md5_append counts the padding bytes too. It
    // is stored low byte first.
    uint8_t length[8];
    for (int i = 0; i < 8; i++)
        length[i] = uint8_t(state->count[i >> 2] >> ((i & 3) * 8));
    static const uint8_t pad[64] = {0x80};
    // At least one padding byte is added, even when the data already ends at 56. With 10 bytes
    // used the padding is 46; with 60 it is also 60, filling this block with 4 and putting 56 in
    // the next. The maximum, at 56 used, is 64, the size of pad.
    const size_t used = (state->count[0] >> 3) & 63;
    // Pad to 56 bytes modulo 64, then the 64-bit length.
    md5_append(state, pad, used < 56 ? 56 - used : 120 - used);
    // These 8 bytes complete the last block, so nothing is left in the buffer when the digest is
    // read. The state now includes the padding and needs md5_init before another message.
    md5_append(state, length, 8);
    for (int i = 0; i < 16; i++)
        digest[i] = uint8_t(state->abcd[i >> 2] >> ((i & 3) * 8));
}

// out needs 33 bytes: two lower-case digits per byte, high half first (0x3f gives "3f"), and the
// terminator.
void md5_digest_to_hex(const uint8_t digest[16], char* out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

// Hashes one complete buffer; out must hold 33 bytes, and the result is 0 in every case.
int md5_block(const void* data, size_t nbytes, char* out) {
    md5_state_s state;
    md5_init(&state);
    md5_append(&state, data, nbytes);
    uint8_t digest[16];
    md5_finish(&state, digest);
    md5_digest_to_hex(digest, out);
    return 0;
}

std::string md5_string(const void* data, size_t nbytes) {
    char out[33];
    md5_block(data, nbytes, out);
    return out;
}

std::string md5_string(const std::string& data) {
    // Passes the stored size, so NUL bytes inside the string are hashed as well.
    return md5_string(data.data(), data.size());
}
