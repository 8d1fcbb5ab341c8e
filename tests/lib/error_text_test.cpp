/*
 * Checks the text nuvixerror gives for a number: a fixed string for the named and HTTP codes, and
 * "Error " plus the number for a code without a text. Tables pin exact texts, while a sweep from
 * -100 down to -240 also reaches numbers that no table lists. The checks are non-fatal, so one run
 * reports every wrong entry.
 */
#include "str_util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(ErrorText, KnownUnnamedAndHttpCodes) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {0, "Success"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {ERR_FGETS, "gets()/fgets() failedj"},
        {-100, "select() failed"},
        {-240, "stat() failed"},
        {404, "HTTP file not found"},
        {503, "HTTP service unavailable"},
    };
    // Compares characters, not pointers, and prints the code so that a failing row can be told
    // from the others.
    for (const Case& c : cases) EXPECT_STREQ(nuvixerror(c.code), c.text) << c.code;
}

TEST(ErrorText, GapsAndOutOfRangeNumbersAreFormatted) {
    // Mixes the gaps inside the named range with numbers outside it: -241 is one past the lower
    // end, and 200 shows that an HTTP number without a text falls back to "Error 200".
    for (int code : {-141, -142, -177, -221, -228, -233, -234, -241, 1, 200}) {
        EXPECT_EQ(std::string(nuvixerror(code)), "Error " + std::to_string(code));
    }
}

// Every named code carries its number and its text; a wrong number in error_numbers.h
// or a swapped text in the table shows up here.
TEST(ErrorText, NamedCodesHaveTheirNumbersAndTexts) {
    struct Case { int code; int number; const char* text; };
    const Case cases[] = {
        {ERR_MALLOC, -101, "malloc() failed"},
        {ERR_WRITE, -103, "write() failed"},
        {ERR_FREAD, -104, "fread() failed"},
        {ERR_FWRITE, -105, "fwrite() failed"},
        {ERR_FOPEN, -108, "fopen() failed"},
        {ERR_RENAME, -109, "rename() failed"},
        {ERR_UNLINK, -110, "unlink() failed"},
        {ERR_OPENDIR, -111, "opendir() failed"},
        {ERR_XML_PARSE, -112, "unexpected XML tag or syntax"},
        {ERR_NULL, -116, "unexpected null pointer"},
        {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
        {ERR_OPEN, -121, "open() failed"},
        {ERR_BAD_FORMAT, -126, "bad file format"},
        {ERR_GETRUSAGE, -132, "getrusage() failed"},
        {ERR_GETADDRINFO, -135, "getaddrinfo() failed"},
        {ERR_FGETS, -139, "gets()/fgets() failedj"},
        {ERR_READDIR, -143, "readdir() failed"},
        {ERR_SHMGET, -144, "shmget() failed"},
        {ERR_SHMCTL, -145, "shmctl() failed"},
        {ERR_SHMAT, -146, "shmat() failed"},
        {ERR_EXEC, -148, "exec() failed"},
        {ERR_NOT_EXITED, -149, "process didn't exit"},
        {ERR_SOCKET, -153, "socket() failed"},
        {ERR_FCNTL, -154, "fcntl() failed"},
        {ERR_NOT_FOUND, -161, "not found"},
        {ERR_FILE_MISSING, -163, "file missing"},
        {ERR_KILL, -164, "kill() or TerminateProcess() failed"},
        {ERR_INVALID_PARAM, -178, "invalid parameter"},
        {ERR_BIND, -180, "bind() failed"},
        {ERR_TIMEOUT, -182, "timeout"},
        {ERR_MKDIR, -192, "mkdir() failed"},
        {ERR_ALREADY_RUNNING, -194, "already running"},
        {ERR_FFLUSH, -216, "fflush() failed"},
        {ERR_FSYNC, -217, "fsync() failed"},
        {ERR_TRUNCATE, -218, "truncate() failed"},
        {ERR_DUP_NAME, -220, "coprocs with duplicate names detected"},
        {ERR_CHOWN, -223, "chown() failed"},
        {ERR_RMDIR, -227, "rmdir() failed"},
        {ERR_STATFS, -236, "statfs() failed"},
        {ERR_CHMOD, -239, "chmod() failed"},
        {ERR_STAT, -240, "stat() failed"},
    };
    for (const Case& c : cases) {
        // The first check ties the constant to a literal number, the second ties the text to the
        // constant. Were ERR_OPEN changed to -120, the first would report it against -121 even if
        // -120 had a text of its own.
        EXPECT_EQ(c.code, c.number) << c.text;
        EXPECT_STREQ(nuvixerror(c.code), c.text) << c.number;
    }
}

TEST(ErrorText, EveryNumberFromMinus100ToMinus240HasATextExceptTheGaps) {
    // Giving one of these numbers a text means removing it here and from the list in the gaps test
    // above.
    const std::set<int> gaps = {-141, -142, -177, -221, -228, -233, -234};
    for (int code = -100; code >= -240; code--) {
        const std::string text = nuvixerror(code);
        if (gaps.count(code)) {
            EXPECT_EQ(text, "Error " + std::to_string(code));
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: "Error -150" gives 0 and fails, "stat() failed" gives npos and passes.
            EXPECT_NE(text.rfind("Error ", 0), 0u) << code << ": " << text;
        }
    }
}

TEST(ErrorText, HttpCodesHaveTexts) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {404, "HTTP file not found"},       {407, "HTTP proxy authentication failure"},
        {416, "HTTP range request error"},  {417, "HTTP expectation failed"},
        {500, "HTTP internal server error"}, {501, "HTTP not implemented"},
        {502, "HTTP bad gateway"},          {504, "HTTP gateway timeout"},
    };
    for (const Case& c : cases) EXPECT_STREQ(nuvixerror(c.code), c.text) << c.code;
}
