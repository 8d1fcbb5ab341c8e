// The MD5 message digest (RFC 1321) of memory blocks, and its 32-character hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Running digest state: start with md5_init, feed pieces with md5_append, end with
// md5_finish.
struct md5_state_s {
    uint32_t count[2];  // bits of input so far, low word first
    uint32_t abcd[4];   // chaining words
    uint8_t buf[64];    // the block being filled
};

void md5_init(md5_state_s* state);
void md5_append(md5_state_s* state, const void* data, size_t nbytes);
// Pads, writes the 16-byte digest; the state must be initialised again before re-use.
void md5_finish(md5_state_s* state, uint8_t digest[16]);

// A 16-byte digest as 32 lower-case hex characters and a NUL into out (33 bytes).
void md5_digest_to_hex(const uint8_t digest[16], char* out);

// Digest of a block as hex into out (at least 33 bytes); 0. A zero length is valid.
int md5_block(const void* data, size_t nbytes, char* out);

// Digest of a block (or of a string's bytes) as 32 hex characters.
std::string md5_string(const void* data, size_t nbytes);
std::string md5_string(const std::string& data);
