/*
 * Routes formatted output to one of three targets and reads lines or pushed-back characters from a
 * stream or a string. Which target or source is used depends on which pointers are set, tested
 * anew in each call, so an earlier one in the order hides the later ones.
 */
#include "miofile.h"

#include <cstdarg>
#include <cstring>

#include "error_numbers.h"
#include "mfile.h"

void MIOFILE::init_mfile(MFILE* mf) { mfile = mf; }

void MIOFILE::init_file(FILE* f) { file = f; }

void MIOFILE::init_buf_read(const char* buf) { read_buf = buf; }

void MIOFILE::init_buf_write(char* buf, int len) {
    write_buf = buf;
    write_buf_len = len;
    if (buf && len > 0) buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (mfile) {
        n = mfile->vprintf(format, ap);
    } else if (file) {
        n = vfprintf(file, format, ap);
    } else if (write_buf && write_buf_len > 0) {
        // The buffer may have been filled by the caller; never look past its end.
        size_t cur = strnlen(write_buf, static_cast<size_t>(write_buf_len));
        // Without a NUL within write_buf_len bytes, cur equals that length and space is 0, so
        // nothing is written.
        size_t space = static_cast<size_t>(write_buf_len) - cur;
        if (space == 0) {
            n = 0;
        } else {
            int k = vsnprintf(write_buf + cur, space, format, ap);
            if (k < 0) {
                write_buf[cur] = 0;
                n = k;
            } else {
                // vsnprintf reports the uncut length: with space 5 and a 9-character text, 4
                // characters are stored and 4 is returned.
                n = static_cast<size_t>(k) < space ? k : static_cast<int>(space - 1);
            }
        }
    } else {
        n = ERR_NULL;
    }
    va_end(ap);
    return n;
}

char* MIOFILE::fgets(char* buf, int len) {
    if (file) return ::fgets(buf, len, file);
    if (!read_buf || !buf || len < 1) return nullptr;
    const char* nl = strchr(read_buf, '\n');
    if (!nl) return nullptr;
    size_t line = static_cast<size_t>(nl - read_buf) + 1;
    // One byte is kept for the NUL. With len 1 the result is an empty string, yet the whole line
    // is consumed.
    size_t n = line < static_cast<size_t>(len - 1) ? line : static_cast<size_t>(len - 1);
    memcpy(buf, read_buf, n);
    buf[n] = 0;
    read_buf = nl + 1;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (file) return ungetc(c, file);
    // This is valid only after _getc returned a byte; at the end of the string _getc returns 0
    // without advancing.
    if (read_buf) read_buf--;
    return c;
}

bool MIOFILE::eof() {
    if (file) return feof(file) != 0;
    return true;
}
