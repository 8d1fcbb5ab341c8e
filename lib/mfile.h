// MFILE: an output file that collects everything written to it in memory and puts it on
// disk in one piece (write, flush, fsync) when it is flushed or closed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
public:
    char* buf;  // content since the last flush, NUL-terminated; owned here
    int len;    // content bytes in buf
    FILE* f;    // the file opened by open(), null before

    // Starts with a 65536-byte buffer and no file.
    MFILE();
    // Frees the buffer; does not write or close the file.
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the file (close-on-exec); ERR_FOPEN if that fails. 0 on success.
    int open(const char* path, const char* mode);

    // Appends the formatted text and returns its length. A text that needs more than
    // 99999 characters is not appended: three error lines go to stderr and -1 comes back.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list ap);
    // Appends size * nitems bytes; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one character; returns it.
    int _putchar(char c);
    // Appends s without a newline; returns its length.
    int puts(const char* s);

    // Writes the content to the file, then fflush and fsync. The content is dropped whatever
    // happens; ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC says which step failed. ERR_NULL (content
    // kept) when no file is open.
    int flush();
    // With a file open: flush, close and forget the file (result of flush). Then frees the
    // buffer. 0 when no file was open.
    int close();
    // The file's position, not counting buffered content; -1 without a file.
    long tell() const;
    // Hands the buffer and its length to the caller, who frees the buffer with free(); the
    // MFILE is left with no buffer and length 0.
    void get_buf(char*& b, int& l);

private:
    // Appends n bytes; ends the process (status 1) after `fail_line` when the buffer
    // cannot be enlarged.
    void append(const char* p, size_t n, const char* fail_line, unsigned long a,
                unsigned long b);
};
