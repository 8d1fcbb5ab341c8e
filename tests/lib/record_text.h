// Test helpers: a record's writer output as a string, and a record read from a string that
// starts with the record's own start tag (which the caller of a reader consumes).
#pragma once

#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

template <typename WRITE>
std::string written_text(WRITE write) {
    std::vector<char> buf(1 << 20);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    write(mf);
    return buf.data();
}

template <typename RECORD, typename... ARGS>
int read_record(RECORD& record, const std::string& text, ARGS... args) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (xp.get_tag()) return ERR_XML_PARSE;
    return record.parse(xp, args...);
}
