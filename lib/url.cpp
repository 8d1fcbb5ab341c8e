/*
 * Takes URLs apart, percent-encodes and decodes them, turns them into directory names, and
 * normalises and checks master URLs. Nothing is remembered between calls. The std::string
 * overloads run the char-buffer versions on a 1024-byte stack buffer, so their results hold at
 * most 1023 characters. canonicalize_master_url adds the trailing slash that valid_master_url
 * requires, so a URL given without one passes the check only after it has been normalised.
 */
#include "url.h"

#include "str_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The C locale's alphanumeric class, whatever the process locale.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

constexpr size_t URL_BUF_LEN = 1024;

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    struct SCHEME {
        const char* prefix;
        int protocol;
    };
    static const SCHEME schemes[] = {{"http://", URL_PROTOCOL_HTTP},
                                     {"https://", URL_PROTOCOL_HTTPS},
                                     {"socks://", URL_PROTOCOL_SOCKS}};
    purl.protocol = 0;
    for (const SCHEME& s : schemes) {
        if (starts_with(url, s.prefix)) {
            purl.protocol = s.protocol;
            url += strlen(s.prefix);
            break;
        }
    }
    char rest[256];
    copy_truncated(rest, sizeof(rest), url, strlen(url));
    char* p = rest;

    purl.user[0] = purl.passwd[0] = 0;
    if (char* at = strchr(p, '@')) {
        *at = 0;
        if (char* colon = strchr(p, ':')) {
            *colon = 0;
            copy_truncated(purl.passwd, sizeof(purl.passwd), colon + 1, strlen(colon + 1));
        }
        copy_truncated(purl.user, sizeof(purl.user), p, strlen(p));
        p = at + 1;
    }

    purl.path[0] = 0;
    // The path is split off before the port is looked for, so a ':' inside the path is not taken
    // for the port separator.
    if (char* slash = strchr(p, '/')) {
        *slash = 0;
        copy_truncated(purl.path, sizeof(purl.path), slash + 1, strlen(slash + 1));
    }

    if (char* colon = strchr(p, ':')) {
        *colon = 0;
        purl.port = static_cast<int>(atol(colon + 1));
    } else {
        purl.port = purl.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    copy_truncated(purl.host, sizeof(purl.host), p, strlen(p));
}

void escape_url(const char* in, char* out, size_t len) {
    if (len == 0) return;
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    // Room is kept for a whole %XX and the NUL: with len 1024 the last round can start at n =
    // 1020, fill up to index 1022 and leave 1023 for the NUL.
    for (const char* p = in; *p && n + 3 < len; p++) {
        if (is_alnum(*p)) {
            out[n++] = *p;
        } else {
            // A plain char may be negative, which would index outside hex; as unsigned, byte 0xE9
            // becomes %E9.
            const unsigned char u = static_cast<unsigned char>(*p);
            out[n++] = '%';
            out[n++] = hex[u >> 4];
            out[n++] = hex[u & 15];
        }
    }
    out[n] = 0;
}

void escape_url(std::string& url) {
    char buf[URL_BUF_LEN];
    escape_url(url.c_str(), buf, sizeof(buf));
    url = buf;
}

void unescape_url(char* buf, size_t len) {
    if (len == 0) return;
    const char* in = buf;
    size_t n = 0;
    while (*in && n < len - 1) {
        // in[2] is looked at only when in[1] is a hex digit, so a text ending in "%" or "%4" is
        // not read past its NUL, and such a '%' is copied unchanged. Decoding in place works
        // because n never gets ahead of in.
        const int hi = in[0] == '%' ? hex_value(in[1]) : -1;
        const int lo = hi >= 0 ? hex_value(in[2]) : -1;
        if (lo >= 0) {
            buf[n++] = static_cast<char>(hi * 16 + lo);
            in += 3;
        } else {
            buf[n++] = *in++;
        }
    }
    buf[n] = 0;
}

void unescape_url(std::string& url) {
    char buf[URL_BUF_LEN];
    copy_truncated(buf, sizeof(buf), url.data(), url.size());
    unescape_url(buf, sizeof(buf));
    url = buf;
}

void escape_url_readable(const char* in, char* out) {
    const char* start = strstr(in, "://");
    const char* p = start ? start + 3 : in;
    for (; *p; p++) {
        const char c = *p;
        *out++ = (is_alnum(c) || c == '-' || c == '.' || c == '_') ? c : '_';
    }
    *out = 0;
}

void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    const size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(char* url, size_t len) {
    if (len == 0) return;
    bool https = false;
    const char* rest_start = url;
    if (const char* sep = strstr(url, "://")) {
        // Only a five-letter scheme ("https") makes it https.
        https = sep - url == 5;
        rest_start = sep + 3;
    }
    char rest[URL_BUF_LEN];
    copy_truncated(rest, sizeof(rest), rest_start, strlen(rest_start));
    // Collapse every run of slashes to one.
    char* w = rest;
    for (const char* r = rest; *r; r++) {
        if (*r == '/' && w > rest && w[-1] == '/') continue;
        *w++ = *r;
    }
    *w = 0;
    size_t n = strlen(rest);
    if ((n == 0 || rest[n - 1] != '/') && n <= URL_BUF_LEN - 3) {
        rest[n++] = '/';
        rest[n] = 0;
    }
    snprintf(url, len, "http%s://%s", https ? "s" : "", rest);
}

void canonicalize_master_url(std::string& url) {
    char buf[URL_BUF_LEN];
    copy_truncated(buf, sizeof(buf), url.data(), url.size());
    canonicalize_master_url(buf, sizeof(buf));
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (starts_with(url, "http://")) {
        p = url + 7;
    } else if (starts_with(url, "https://")) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    const size_t n = strlen(url);
    // The scheme matched above, so n is at least 7 and n - 1 is a valid index.
    return url[n - 1] == '/';
}

bool is_https(const char* url) {
    return starts_with(url, "https://");
}
