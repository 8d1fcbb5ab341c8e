/*
 * Collects output in a growing heap buffer and passes it to a stdio stream only on flush or close.
 * The formatted, raw, character and string writers all end in append, which alone enlarges the
 * buffer and keeps the NUL behind the content. After close or get_buf there is no buffer, and the
 * next append or open allocates one again.
 */
#include "mfile.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

namespace {

constexpr size_t initial_capacity = 65536;
constexpr int printf_bufsize = 100000;

}  // namespace

MFILE::MFILE() : buf(static_cast<char*>(malloc(initial_capacity))), len(0), f(nullptr) {
    if (buf) buf[0] = 0;
}

MFILE::~MFILE() { free(buf); }

int MFILE::open(const char* path, const char* mode) {
    f = nuvix_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    // The buffer is missing after close or get_buf. A failed malloc here is not an error yet,
    // because append's realloc of a null pointer allocates afresh.
    if (!buf) {
        buf = static_cast<char*>(malloc(initial_capacity));
        if (buf) buf[0] = 0;
        len = 0;
    }
    return 0;
}

void MFILE::append(const char* p, size_t n, const char* fail_line, unsigned long a,
                   unsigned long b) {
    // The content length is an int: a total beyond it counts as a failed enlargement.
    char* nb = nullptr;
    // The strict comparison leaves room for the NUL: with len 10 the largest n is INT_MAX - 11, so
    // len + n + 1 is exactly INT_MAX.
    if (n < static_cast<size_t>(INT_MAX - len)) {
        nb = static_cast<char*>(realloc(buf, static_cast<size_t>(len) + n + 1));
    }
    if (!nb) {
        fprintf(stderr, fail_line, len, a, b);
        exit(1);
    }
    buf = nb;
    if (n) memcpy(buf + len, p, n);
    len += static_cast<int>(n);
    buf[len] = 0;
}

int MFILE::vprintf(const char* format, va_list ap) {
    char text[printf_bufsize];
    va_list aq;
    va_copy(aq, ap);
    int k = vsnprintf(text, sizeof text, format, aq);
    va_end(aq);
    if (k < 0) return -1;
    // vsnprintf returns the length the whole text needs without its NUL, so k equal to the buffer
    // size already means a cut text.
    if (k >= printf_bufsize) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, printf_bufsize);
        return -1;
    }
    append(text, static_cast<size_t>(k),
           "ERROR: realloc() failed in MFILE::vprintf(); len %d n %lu\n",
           static_cast<unsigned long>(k), 0);
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    size_t n = size * nitems;
    // SIZE_MAX cannot pass append's length check, so a wrapped product ends the process instead of
    // storing too few bytes.
    if (nitems && n / nitems != size) n = SIZE_MAX;  // overflow: cannot be held
    append(static_cast<const char*>(ptr), n,
           "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
           static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
    return nitems;
}

int MFILE::_putchar(char c) {
    append(&c, 1, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", 0, 0);
    return c;
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    append(s, n, "ERROR: realloc() failed in MFILE::puts() len %d n %lu\n",
           static_cast<unsigned long>(n), 0);
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!f) return ERR_NULL;
    // The length is kept in want because len is reset before the result of the write is checked.
    size_t want = static_cast<size_t>(len);
    size_t n = want ? fwrite(buf, 1, want, f) : 0;
    len = 0;
    if (buf) buf[0] = 0;
    if (n != want) return ERR_FWRITE;
    if (fflush(f)) return ERR_FFLUSH;
    if (fsync(fileno(f)) < 0) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    int retval = 0;
    if (f) {
        // The flush must come before fclose and the free below, as it needs both the stream and
        // the buffer.
        retval = flush();
        fclose(f);
        f = nullptr;
    }
    free(buf);
    buf = nullptr;
    len = 0;
    return retval;
}

long MFILE::tell() const { return f ? ftell(f) : -1; }

void MFILE::get_buf(char*& b, int& l) {
    b = buf;
    l = len;
    buf = nullptr;
    len = 0;
}
