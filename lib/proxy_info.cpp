/*
 * Reads a proxy settings record from XML into fixed-size fields and writes it back out in the same
 * element form. Both readers start from a cleared record, and the second builds on the first,
 * deriving the use flags from the names it finds. The autodetect fields go one way only: they are
 * written but skipped on reading.
 */
#include "proxy_info.h"

#include <cstring>

#include "element_writer.h"
#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"

void PROXY_INFO::clear() {
    *this = PROXY_INFO();
}

// Expects the opening proxy_info tag to be consumed already, since only the closing tag ends the
// loop with success.
int PROXY_INFO::parse(XML_PARSER& xp) {
    clear();
    // A port element that is absent therefore leaves 0, whatever a cleared record holds.
    http_server_port = socks_server_port = autodetect_port = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            continue;
        }
        if (!strcmp(xp.parsed_tag, "/proxy_info")) {
            // Depends on the server names alone: a record with a host but no use_http_proxy
            // element is present, yet its flag stays as cleared.
            present = socks_server_name[0] || http_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof socks_server_name))
            continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof http_server_name)) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof socks5_user_name)) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof socks5_user_passwd))
            continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof http_user_name)) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof http_user_passwd)) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof no_proxy)) continue;
        // Also the autodetect elements this record writes: they are the client's to read.
        xp.skip_unexpected(xp.parsed_tag, false, "PROXY_INFO::parse");
    }
    // Reached when the tags run out before the closing one; fields read so far keep their values.
    return ERR_XML_PARSE;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) {
        return retval;
    }
    // Flags are only ever switched on here, so one set explicitly survives an empty name. A SOCKS
    // user name switches nothing on.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

// The present field is not written, because parse works it out again from the names.
void PROXY_INFO::write(MIOFILE& f) const {
    constexpr int indent = 4;
    f.printf("<proxy_info>\n");
    if (use_http_proxy) f.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) f.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) f.printf("    <use_http_auth/>\n");
    write_element(f, indent, "socks_server_name", socks_server_name);
    write_element(f, indent, "socks_server_port", socks_server_port);
    write_element(f, indent, "http_server_name", http_server_name);
    write_element(f, indent, "http_server_port", http_server_port);
    write_element(f, indent, "socks5_user_name", socks5_user_name);
    write_element(f, indent, "socks5_user_passwd", socks5_user_passwd);
    write_element(f, indent, "http_user_name", http_user_name);
    write_element(f, indent, "http_user_passwd", http_user_passwd);
    write_element(f, indent, "no_proxy", no_proxy);
    if (autodetect_server_name[0]) {
        write_element(f, indent, "autodetect_protocol", autodetect_protocol);
        write_element(f, indent, "autodetect_server_name", autodetect_server_name);
        write_element(f, indent, "autodetect_port", autodetect_port);
    }
    f.printf("</proxy_info>\n");
}
