// MIOFILE: one character source for the XML parser (a stdio stream or a NUL-terminated
// string) and one printf target for record writers (an MFILE, a stdio stream or a caller's
// character buffer).
#pragma once

#include <cstdio>

class MFILE;

// A plain record: all fields are null/zero after construction and it owns nothing it points
// to. Reads come from `file` when it is set, otherwise from `read_buf`. Writes go to `mfile`
// when it is set, otherwise to `file`, otherwise to `write_buf`.
class MIOFILE {
public:
    MFILE* mfile = nullptr;
    char* write_buf = nullptr;
    int write_buf_len = 0;
    const char* read_buf = nullptr;
    FILE* file = nullptr;

    // Writes go to this MFILE, which must outlive the writing.
    void init_mfile(MFILE* mf);
    // Reads come from (and writes go to) this open stream; the caller closes it.
    void init_file(FILE* f);
    // Reads come from this NUL-terminated string, which must outlive the reading.
    void init_buf_read(const char* buf);
    // Writes are appended to the caller's buffer of len bytes, which is emptied now.
    void init_buf_write(char* buf, int len);

    // Formats to the write target. Into a caller's buffer the text is cut to the space left
    // and always NUL-terminated; returns the number of characters written, or a negative
    // value when formatting failed or there is no write target.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Reads the next line into buf (at most len - 1 characters, NUL-terminated) and returns
    // buf, or null at the end. From a string only lines ending in a newline are returned;
    // the rest of a line that did not fit is skipped.
    char* fgets(char* buf, int len);

    // The next input byte (1..255), or 0 at the end of input. A NUL byte ends the input.
    int _getc() {
        if (file) {
            int c = getc_unlocked(file);
            return c == EOF ? 0 : c;
        }
        if (!read_buf) return 0;
        unsigned char c = static_cast<unsigned char>(*read_buf);
        if (c) read_buf++;
        return c;
    }

    // Pushes back the byte just read by _getc (from a string the cursor moves back one).
    int _ungetc(int c);

    // True when there is no stream or the stream is at its end; always true for a string.
    bool eof();
};
