#include "str_util.h"

#include <gtest/gtest.h>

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
    for (const Case& c : cases) EXPECT_STREQ(nuvixerror(c.code), c.text) << c.code;
}

TEST(ErrorText, GapsAndOutOfRangeNumbersAreFormatted) {
    for (int code : {-141, -142, -177, -221, -228, -233, -234, -241, 1, 200}) {
        EXPECT_EQ(std::string(nuvixerror(code)), "Error " + std::to_string(code));
    }
}
