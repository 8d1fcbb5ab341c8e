/*
 * Checks how proxy settings are read from XML, cleared and written back. Text goes through an
 * in-memory MIOFILE in both directions: read_proxy() consumes the start tag and hands the parser
 * to one of the two readers, and written() returns what the writer produced. The tests fix the
 * differences between the readers, the defaults for missing elements, the exact layout of the
 * output and the escaping of special characters on a round trip.
 */
#include "proxy_info.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

namespace {

// Reads a <proxy_info> element, start tag included, with parse or parse_config.
int read_proxy(const std::string& xml, PROXY_INFO& pi, bool config = false) {
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    // Both readers expect the start tag to have been consumed already. If it is missing, the
    // failure is recorded here as well, so a test that expects ERR_XML_PARSE cannot pass merely
    // because its input was wrong.
    if (xp.get_tag() || strcmp(xp.parsed_tag, "proxy_info")) {
        ADD_FAILURE() << "no <proxy_info> start tag in " << xml;
        return ERR_XML_PARSE;
    }
    return config ? pi.parse_config(xp) : pi.parse(xp);
}

std::string written(const PROXY_INFO& pi) {
    // Each call overwrites this buffer, but the caller gets a std::string copy, so earlier results
    // stay valid.
    static char buf[16384];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof buf);
    pi.write(mf);
    return buf;
}

TEST(ProxyInfo, ClearGivesPort80AndNothingSet) {
    PROXY_INFO pi;
    // These fields are given other values first, so that the checks see the work of clear() and
    // not just the state of a new record.
    pi.use_http_proxy = true;
    pi.http_server_port = 3128;
    snprintf(pi.no_proxy, sizeof pi.no_proxy, "localhost");
    pi.clear();
    EXPECT_FALSE(pi.present);
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_EQ(pi.http_server_port, 80);
    EXPECT_EQ(pi.socks_server_port, 80);
    EXPECT_EQ(pi.autodetect_port, 80);
    EXPECT_STREQ(pi.no_proxy, "");
}

TEST(ProxyInfo, ParseReadsEveryElementIntoAnEmptiedRecord) {
    PROXY_INFO pi;
    // Nothing in the XML sets this field, so finding it empty afterwards shows that parse() clears
    // the record before it reads.
    snprintf(pi.socks5_user_name, sizeof pi.socks5_user_name, "left over");
    ASSERT_EQ(read_proxy("<proxy_info>\n"
                         "  <use_http_proxy/>\n"
                         "  <use_socks_proxy>0</use_socks_proxy>\n"
                         "  <use_http_auth>1</use_http_auth>\n"
                         "  <http_server_name>proxy.example</http_server_name>\n"
                         "  <http_server_port>3128</http_server_port>\n"
                         "  <http_user_name>ann &amp; bob</http_user_name>\n"
                         "  <http_user_passwd>p&lt;w</http_user_passwd>\n"
                         "  <no_proxy>localhost,10.0.0.1</no_proxy>\n"
                         "  <autodetect_server_name>auto</autodetect_server_name>\n"
                         "</proxy_info>\n",
                         pi),
              0);
    EXPECT_TRUE(pi.present);
    // The three flags use three spellings: an empty element is true, 0 is false and 1 is true.
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_TRUE(pi.use_http_auth);
    EXPECT_STREQ(pi.http_server_name, "proxy.example");
    EXPECT_EQ(pi.http_server_port, 3128);
    // Entities are decoded on reading, so &amp; and &lt; come back as single characters.
    EXPECT_STREQ(pi.http_user_name, "ann & bob");
    EXPECT_STREQ(pi.http_user_passwd, "p<w");
    EXPECT_STREQ(pi.no_proxy, "localhost,10.0.0.1");
    EXPECT_STREQ(pi.socks5_user_name, "");
    // A port missing from the XML reads as 0, not as the 80 that clear() sets.
    EXPECT_EQ(pi.socks_server_port, 0);
    // The input does name an autodetect server, but parse() does not take it over.
    EXPECT_STREQ(pi.autodetect_server_name, "");
}

TEST(ProxyInfo, PresentOnlyWithAServerName) {
    PROXY_INFO pi;
    ASSERT_EQ(
        read_proxy("<proxy_info><use_http_proxy/><http_user_name>x</http_user_name></proxy_info>",
                   pi),
        0);
    // A flag and a user name do not make a proxy present while there is no server to go with them.
    EXPECT_FALSE(pi.present);
    ASSERT_EQ(read_proxy("<proxy_info><socks_server_name>s</socks_server_name></proxy_info>", pi),
              0);
    EXPECT_TRUE(pi.present);
    // parse() takes the flags only from their own elements, so a SOCKS server name makes the
    // record present without switching SOCKS on. parse_config() differs here, as the next test
    // shows.
    EXPECT_FALSE(pi.use_socks_proxy);
}

TEST(ProxyInfo, ParseConfigSwitchesOnWhatIsNamed) {
    PROXY_INFO pi;
    ASSERT_EQ(
        read_proxy("<proxy_info><http_server_name>h</http_server_name></proxy_info>", pi, true), 0);
    // The input has no flag elements at all. parse_config() derives the flags from the names: a
    // server name switches on its proxy, and a user name switches on authentication.
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_FALSE(pi.use_http_auth);

    // The same record is read into again, so the HTTP flag left by the first call has to be gone
    // afterwards.
    ASSERT_EQ(read_proxy("<proxy_info><socks_server_name>s</socks_server_name>"
                         "<http_user_name>u</http_user_name></proxy_info>",
                         pi, true),
              0);
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_TRUE(pi.use_socks_proxy);
    // The HTTP user name is enough to switch on HTTP authentication, even though only a SOCKS
    // server is named.
    EXPECT_TRUE(pi.use_http_auth);
}

TEST(ProxyInfo, InputEndingBeforeEndTagFails) {
    PROXY_INFO pi;
    // The element inside is complete, but the input ends without </proxy_info>. Both readers have
    // to report that instead of accepting what they have read so far.
    EXPECT_EQ(read_proxy("<proxy_info><http_server_name>h</http_server_name>", pi), ERR_XML_PARSE);
    EXPECT_EQ(read_proxy("<proxy_info><http_server_name>h</http_server_name>", pi, true),
              ERR_XML_PARSE);
}

TEST(ProxyInfo, WriteFormat) {
    PROXY_INFO pi;
    pi.use_socks_proxy = true;
    snprintf(pi.socks_server_name, sizeof pi.socks_server_name, "socks.example");
    pi.socks_server_port = 1080;
    snprintf(pi.socks5_user_passwd, sizeof pi.socks5_user_passwd, "a<b&c");
    // Flags that are false are left out, while names and ports are written even when empty or at
    // their default, such as the HTTP port of 80. No autodetect setting has been made yet, and
    // none appears in the text. The password a<b&c has to come out escaped.
    EXPECT_EQ(written(pi),
              "<proxy_info>\n"
              "    <use_socks_proxy/>\n"
              "    <socks_server_name>socks.example</socks_server_name>\n"
              "    <socks_server_port>1080</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd>a&lt;b&amp;c</socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "</proxy_info>\n");

    snprintf(pi.autodetect_server_name, sizeof pi.autodetect_server_name, "wpad");
    pi.autodetect_protocol = 2;
    pi.autodetect_port = 8080;
    // Once set, the three autodetect elements come last, directly after no_proxy. Only the tail of
    // the text is compared, since the part before it is checked above.
    EXPECT_NE(written(pi).find("    <no_proxy></no_proxy>\n"
                               "    <autodetect_protocol>2</autodetect_protocol>\n"
                               "    <autodetect_server_name>wpad</autodetect_server_name>\n"
                               "    <autodetect_port>8080</autodetect_port>\n"
                               "</proxy_info>\n"),
              std::string::npos);
}

TEST(ProxyInfo, WriteThenReadKeepsTheSettings) {
    PROXY_INFO pi;
    pi.use_http_proxy = pi.use_http_auth = pi.use_socks_proxy = true;
    snprintf(pi.http_server_name, sizeof pi.http_server_name, "h.example");
    pi.http_server_port = 8080;
    // The names and passwords hold characters that the XML could lose or change: a tab, markup
    // characters, both kinds of quotes and a two-byte UTF-8 character.
    snprintf(pi.http_user_name, sizeof pi.http_user_name, "user\twith tab");
    snprintf(pi.http_user_passwd, sizeof pi.http_user_passwd, "pa&ss<>\"'");
    snprintf(pi.socks_server_name, sizeof pi.socks_server_name, "s.example");
    pi.socks_server_port = 1080;
    snprintf(pi.socks5_user_name, sizeof pi.socks5_user_name, "s5\xc3\xa9");
    snprintf(pi.socks5_user_passwd, sizeof pi.socks5_user_passwd, "x&y");
    snprintf(pi.no_proxy, sizeof pi.no_proxy, "a&b,c");
    // This is set so that the last check can tell a setting the reader skips from one that was
    // empty all along.
    snprintf(pi.autodetect_server_name, sizeof pi.autodetect_server_name, "wpad");

    PROXY_INFO back;
    // Reading into a fresh record makes sure that every value checked below has passed through the
    // text.
    ASSERT_EQ(read_proxy(written(pi), back), 0);
    EXPECT_TRUE(back.present);
    EXPECT_TRUE(back.use_http_proxy);
    EXPECT_TRUE(back.use_http_auth);
    EXPECT_TRUE(back.use_socks_proxy);
    EXPECT_STREQ(back.http_server_name, pi.http_server_name);
    EXPECT_EQ(back.http_server_port, 8080);
    EXPECT_STREQ(back.http_user_name, pi.http_user_name);
    EXPECT_STREQ(back.http_user_passwd, pi.http_user_passwd);
    EXPECT_STREQ(back.socks_server_name, pi.socks_server_name);
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_STREQ(back.socks5_user_name, pi.socks5_user_name);
    EXPECT_STREQ(back.socks5_user_passwd, pi.socks5_user_passwd);
    EXPECT_STREQ(back.no_proxy, pi.no_proxy);
    // The autodetect settings are the client's; a reader does not take them.
    EXPECT_STREQ(back.autodetect_server_name, "");
}

}  // namespace
