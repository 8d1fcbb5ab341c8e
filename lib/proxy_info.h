// The client's proxy settings, handed to a task inside its init data.
#pragma once

class MIOFILE;
class XML_PARSER;

struct PROXY_INFO {
    bool present = false;  // a SOCKS or HTTP server name is set
    bool use_http_proxy = false;
    bool use_http_auth = false;
    char http_server_name[256] = {};
    int http_server_port = 80;
    char http_user_name[256] = {};
    char http_user_passwd[256] = {};
    bool use_socks_proxy = false;
    char socks_server_name[256] = {};
    int socks_server_port = 80;
    char socks5_user_name[256] = {};
    char socks5_user_passwd[256] = {};
    char no_proxy[256] = {};
    // Carried for the client, never read back.
    int autodetect_protocol = 0;
    char autodetect_server_name[256] = {};
    int autodetect_port = 80;

    // Nothing set; the three ports 80.
    void clear();
    // Reads a <proxy_info> element (its start tag already read) into an emptied record
    // (ports 0 unless given), then sets `present`. 0, or ERR_XML_PARSE when the input ends
    // before </proxy_info>.
    int parse(XML_PARSER& xp);
    // parse(), then a server or user name switches on the proxy or authentication it names,
    // as the settings of a configuration file mean.
    int parse_config(XML_PARSER& xp);
    // The record as a <proxy_info> element.
    void write(MIOFILE& f) const;
};
