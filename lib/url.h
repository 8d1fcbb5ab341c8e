// Splitting, escaping and normalising the client platform's URLs: project master URLs,
// proxy URLs, and URLs turned into directory names.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int URL_PROTOCOL_HTTP = 1;
inline constexpr int URL_PROTOCOL_HTTPS = 2;
inline constexpr int URL_PROTOCOL_SOCKS = 3;

struct PARSED_URL {
    int protocol;      // URL_PROTOCOL_..., 0 for any other scheme or none
    char user[256];    // before '@', empty if none
    char passwd[256];  // after the ':' of the user part, empty if none
    char host[256];
    int port;        // given after the host, else 443 for https, 80 for the rest
    char path[256];  // after the first '/' following the host, without it
};

// Splits url (cut to 255 characters after its scheme) into its parts.
void parse_url(const char* url, PARSED_URL& purl);

// Letters and digits copied, every other byte as %XX (upper-case hex). Stops when the
// output reaches len - 3 characters; out is always NUL-terminated (len >= 1).
void escape_url(const char* in, char* out, size_t len);
void escape_url(std::string& url);  // at most 1023 characters of output

// Decodes %XX (either case) in place; '+' stays. Output cut to len - 1 bytes.
void unescape_url(char* buf, size_t len);
void unescape_url(std::string& url);  // the input cut to 1023 characters first

// The URL after its "://" with every byte but letters, digits, '-', '.', '_' turned into
// '_'. out holds strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);

// escape_url_readable without one trailing '_': the name of a project's directory.
void escape_project_url(const char* in, char* out);

// Normalises a master URL in place: scheme http or https, no "//" after it, one trailing
// '/'. Cut to len - 1.
void canonicalize_master_url(char* url, size_t len);
void canonicalize_master_url(std::string& url);  // at most 1023 characters

// A plausible master URL: http(s)://, a host with a '.' not first, a '/' not directly
// after that '.', and a trailing '/'.
bool valid_master_url(const char* url);

bool is_https(const char* url);
