#include "url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ParseUrl, ProxyUrlWithUserPasswordPortAndPath) {
    PARSED_URL p;
    parse_url("http://alice:s3cret@proxy.example.org:3128/a/b", p);
    EXPECT_EQ(p.protocol, URL_PROTOCOL_HTTP);
    EXPECT_STREQ(p.user, "alice");
    EXPECT_STREQ(p.passwd, "s3cret");
    EXPECT_STREQ(p.host, "proxy.example.org");
    EXPECT_EQ(p.port, 3128);
    EXPECT_STREQ(p.path, "a/b");
}

TEST(ParseUrl, DefaultPortsAndEmptyParts) {
    struct Case {
        const char* url;
        int protocol;
        const char* user;
        const char* passwd;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"https://secure.example.org", URL_PROTOCOL_HTTPS, "", "", "secure.example.org", 443, ""},
        {"http://h.org/", URL_PROTOCOL_HTTP, "", "", "h.org", 80, ""},
        {"socks://bob@s.net:1080", URL_PROTOCOL_SOCKS, "bob", "", "s.net", 1080, ""},
        {"ftp://f.org/x", 0, "", "", "ftp", 0, "/f.org/x"},  // unknown scheme stays in the text
        {"h.org:8080/p", 0, "", "", "h.org", 8080, "p"},
        {"", 0, "", "", "", 80, ""},
    };
    for (const Case& c : cases) {
        PARSED_URL p;
        memset(&p, 'Z', sizeof(p));
        parse_url(c.url, p);
        EXPECT_EQ(p.protocol, c.protocol) << c.url;
        EXPECT_STREQ(p.user, c.user) << c.url;
        EXPECT_STREQ(p.passwd, c.passwd) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.path, c.path) << c.url;
    }
}

TEST(ParseUrl, LongUrlIsCutTo255Characters) {
    const std::string url = "http://h.org/" + std::string(400, 'p');
    PARSED_URL p;
    parse_url(url.c_str(), p);
    EXPECT_STREQ(p.host, "h.org");
    EXPECT_EQ(strlen(p.path), 255u - 6);
}

TEST(EscapeUrl, NonAlphanumericBytesBecomeUpperCaseHex) {
    char out[64];
    escape_url("a b&", out, sizeof(out));
    EXPECT_STREQ(out, "a%20b%26");
    escape_url("x-y_z.\xe9/", out, sizeof(out));
    EXPECT_STREQ(out, "x%2Dy%5Fz%2E%E9%2F");

    std::string s = "A1 ~";
    escape_url(s);
    EXPECT_EQ(s, "A1%20%7E");
}

TEST(EscapeUrl, StopsBeforeTheOutputCouldOverflow) {
    char out[8];
    memset(out, 'Z', sizeof(out));
    escape_url("abcdefghij", out, sizeof(out));
    EXPECT_STREQ(out, "abcde");  // stops at len - 3 characters
    escape_url("ab    ", out, sizeof(out));
    EXPECT_STREQ(out, "ab%20");
    // An escape that starts below the limit is written whole and still fits.
    escape_url("abcd ", out, sizeof(out));
    EXPECT_STREQ(out, "abcd%20");

    std::string s(2000, ' ');
    escape_url(s);
    EXPECT_LE(s.size(), 1023u);
}

TEST(UnescapeUrl, DecodesHexEitherCaseAndLeavesTheRest) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a%20b%2f", "a b/"}, {"%4A%4a", "JJ"}, {"a+b", "a+b"}, {"100%", "100%"},
        {"%zz%2", "%zz%2"},   {"%%41", "%A"},   {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        unescape_url(buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        unescape_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(UnescapeUrl, OutputIsCutToTheLength) {
    char buf[] = "abcdefgh";
    unescape_url(buf, 4);
    EXPECT_STREQ(buf, "abc");
    std::string s(3000, 'x');
    unescape_url(s);
    EXPECT_EQ(s.size(), 1023u);
}

TEST(EscapeProjectUrl, HostAndPathBecomeADirectoryName) {
    char readable[64], project[64];
    escape_url_readable("http://example.org/myproj/", readable);
    escape_project_url("http://example.org/myproj/", project);
    EXPECT_STREQ(readable, "example.org_myproj_");
    EXPECT_STREQ(project, "example.org_myproj");

    escape_url_readable("https://a-b.org:8080/x y/~z", readable);
    EXPECT_STREQ(readable, "a-b.org_8080_x_y__z");
    escape_url_readable("no.scheme/here", readable);
    EXPECT_STREQ(readable, "no.scheme_here");
    escape_project_url("http://h.org/p", project);  // nothing to remove
    EXPECT_STREQ(project, "h.org_p");
    escape_project_url("http://h.org//", project);  // only one underscore goes
    EXPECT_STREQ(project, "h.org_");
    escape_project_url("", project);
    EXPECT_STREQ(project, "");
}

TEST(CanonicalizeMasterUrl, SchemeSlashesAndTrailingSlash) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://h.org//x", "https://h.org/x/"},
        {"h.org", "http://h.org/"},
        {"http://h.org/a///b/", "http://h.org/a/b/"},
        {"HTTPS://h.org", "https://h.org/"},  // any five-letter scheme counts as https
        {"ftp://h.org", "http://h.org/"},
        {"http://h.org/p/", "http://h.org/p/"},
    };
    for (const Case& c : cases) {
        char buf[256];
        strcpy(buf, c.in);
        canonicalize_master_url(buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        canonicalize_master_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(CanonicalizeMasterUrl, LongUrlsAreCut) {
    char buf[16];
    strcpy(buf, "h.org/abcdefgh");
    canonicalize_master_url(buf, sizeof(buf));
    EXPECT_STREQ(buf, "http://h.org/ab");

    // A 1022-character rest gets no extra slash; the result is cut to 1023.
    std::string s = "http://" + std::string(1022, 'a');
    canonicalize_master_url(s);
    EXPECT_EQ(s, ("http://" + std::string(1022, 'a')).substr(0, 1023));
    std::string t = "http://" + std::string(1021, 'a');
    canonicalize_master_url(t);
    EXPECT_EQ(t.size(), 1023u);
    EXPECT_EQ(t.back(), 'a');  // cut, the appended slash is lost in the cut
}

TEST(ValidMasterUrl, NeedsSchemeDottedHostAndTrailingSlash) {
    EXPECT_TRUE(valid_master_url("http://example.org/"));
    EXPECT_TRUE(valid_master_url("https://example.org/proj/"));
    EXPECT_FALSE(valid_master_url("http://example.org/proj"));
    EXPECT_FALSE(valid_master_url("http://.example/"));
    EXPECT_FALSE(valid_master_url("http://example./"));
    EXPECT_FALSE(valid_master_url("http://localhost/"));
    EXPECT_FALSE(valid_master_url("ftp://example.org/"));
    EXPECT_FALSE(valid_master_url("example.org/"));
    EXPECT_FALSE(valid_master_url(""));
}

TEST(IsHttps, OnlyTheHttpsScheme) {
    EXPECT_TRUE(is_https("https://h.org/"));
    EXPECT_FALSE(is_https("http://h.org/"));
    EXPECT_FALSE(is_https("HTTPS://h.org/"));
    EXPECT_FALSE(is_https("https:/h.org/"));
}
