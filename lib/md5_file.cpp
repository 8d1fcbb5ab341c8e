#include "md5_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "error_numbers.h"
#include "md5.h"

namespace {

// Closes the stream when the function returns, whichever way.
struct FILE_CLOSER {
    FILE* f;
    ~FILE_CLOSER() {
        if (f) fclose(f);
    }
};

constexpr size_t GZIP_HEADER_LEN = 10;

}  // namespace

int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
    nbytes = 0;
    FILE* f = fopen(path, "rbe");
    if (!f) {
        const int err = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = err;
        perror("md5_file");
        return ERR_FOPEN;
    }
    FILE_CLOSER closer{f};

    if (is_gzip) {
        uint8_t header[GZIP_HEADER_LEN];
        if (fread(header, 1, GZIP_HEADER_LEN, f) != GZIP_HEADER_LEN || header[0] != 0x1f ||
            header[1] != 0x8b || header[2] != 8) {
            return ERR_BAD_FORMAT;
        }
        nbytes = GZIP_HEADER_LEN;
    }

    md5_state_s state;
    md5_init(&state);
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        nbytes += n;
        md5_append(&state, buf, n);
    }
    // A read error (a directory, a failing disk) must not pass as the digest of the bytes
    // read before it.
    if (ferror(f)) {
        fprintf(stderr, "md5_file: can't read %s\n", path);
        return ERR_FREAD;
    }
    uint8_t digest[16];
    md5_finish(&state, digest);
    md5_digest_to_hex(digest, out);
    return 0;
}

int make_random_string(char* out) {
    FILE* f = fopen("/dev/random", "rbe");
    if (!f) return -1;
    FILE_CLOSER closer{f};
    uint8_t bytes[32];
    if (fread(bytes, 1, sizeof(bytes), f) != sizeof(bytes)) return -1;
    md5_block(bytes, sizeof(bytes), out);
    return 0;
}
