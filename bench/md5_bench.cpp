// md5_file's throughput beside the system md5sum's, on the same 256 MiB file in the page
// cache. Each is run three times; the best run counts. Prints figures, passes or fails
// nothing on speed (a digest mismatch is an error, though).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "md5_file.h"

namespace {

// 268435456 bytes, a whole number of the 1 MiB chunks write_test_file writes, so its loop ends
// exactly on this size.
constexpr size_t FILE_SIZE = size_t(256) << 20;
constexpr int RUNS = 3;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Fills the file from a shift-and-xor generator with a fixed start value, so each run of the bench
// hashes the same bytes. One chunk is 262144 words of 4 bytes, written 256 times.
bool write_test_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint32_t> chunk((1 << 20) / sizeof(uint32_t));
    uint64_t x = 0x9e3779b97f4a7c15ull;
    bool ok = true;
    for (size_t written = 0; ok && written < FILE_SIZE; written += chunk.size() * 4) {
        for (uint32_t& w : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = static_cast<uint32_t>(x);
        }
        ok = fwrite(chunk.data(), 4, chunk.size(), f) == chunk.size();
    }
    // fclose comes first in the condition so that it runs even after a failed write; its own
    // result counts because buffered data may fail to reach the file only here.
    return fclose(f) == 0 && ok;
}

// Runs md5sum on path without a shell; its digest text, or empty on failure.
std::string run_md5sum(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    const pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        // The pipe's write end becomes standard output. Both original descriptors are then surplus
        // and are closed before the exec.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // The output is drained before waitpid, so the child cannot block on a full pipe while the
    // parent waits for it.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.size() < 32) return "";
    return out.substr(0, 32);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/md5_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string path = dir + "/data.bin";
    int rc = 0;
    // A failure here only sets rc: the loop and the figures are skipped, but the directory is
    // still removed at the end.
    if (!write_test_file(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        rc = 1;
    }

    double ours_best = 1e9, theirs_best = 1e9;
    std::string ours_digest, theirs_digest;
    for (int i = 0; rc == 0 && i < RUNS; i++) {
        char out[33];
        double nbytes = 0;
        double t0 = now();
        if (md5_file(path.c_str(), out, nbytes) != 0 || nbytes != FILE_SIZE) {
            fprintf(stderr, "md5_file failed\n");
            rc = 1;
            break;
        }
        ours_best = std::min(ours_best, now() - t0);
        ours_digest = out;

        t0 = now();
        // The time taken for md5sum includes the fork, the exec and the pipe, not hashing alone.
        theirs_digest = run_md5sum(path);
        if (theirs_digest.empty()) {
            fprintf(stderr, "md5sum failed\n");
            rc = 1;
            break;
        }
        theirs_best = std::min(theirs_best, now() - t0);
    }
    if (rc == 0 && ours_digest != theirs_digest) {
        fprintf(stderr, "digests differ: md5_file %s, md5sum %s\n", ours_digest.c_str(),
                theirs_digest.c_str());
        rc = 1;
    }
    if (rc == 0) {
        const double mib = FILE_SIZE / double(1 << 20);
        printf("file: 256 MiB, digest %s (best of %d runs each)\n", ours_digest.c_str(), RUNS);
        printf("md5_file: %8.1f MiB/s (%.3f s)\n", mib / ours_best, ours_best);
        printf("md5sum:   %8.1f MiB/s (%.3f s)\n", mib / theirs_best, theirs_best);
        // Throughput is inverse to time, so the times are divided the other way round: 0.5 s for
        // md5sum against 0.4 s for md5_file prints 125%.
        printf("md5_file / md5sum: %.0f%%\n", 100 * theirs_best / ours_best);
    }
    std::filesystem::remove_all(dir);
    return rc;
}
