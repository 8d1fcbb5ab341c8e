#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"

namespace {

// The stamp of a line this file writes to the log; one thread at a time.
const char* now_text() {
    static char stamp[LOG_STAMP_SIZE];
    return log_stamp(stamp);
}

constexpr const char* HOSTS_FILE = "/etc/hosts";

// The IPv4 addresses the hosts file at `path` gives `name` (case ignored), in file order.
// A missing file gives none.
std::vector<in_addr> hosts_file_addresses(const char* path, const char* name) {
    std::vector<in_addr> found;
    FILE* f = fopen(path, "re");
    if (!f) return found;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (char* comment = strchr(line, '#')) *comment = 0;
        char* save = nullptr;
        const char* field = strtok_r(line, " \t\r\n", &save);
        in_addr a{};
        if (!field || inet_pton(AF_INET, field, &a) != 1) continue;
        while ((field = strtok_r(nullptr, " \t\r\n", &save))) {
            if (!strcasecmp(field, name)) {
                found.push_back(a);
                break;
            }
        }
    }
    fclose(f);
    return found;
}

}  // namespace

int nuvix_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        const int err = errno;
        fprintf(stderr, "%s socket: %s\n", now_text(), strerror(err));
        return ERR_SOCKET;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        close(fd);
        fd = -1;
        return ERR_FCNTL;
    }
    return 0;
}

int nuvix_socket_asynch(int fd, bool asynch) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_NONBLOCK is changed.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    const int wanted = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) < 0) return ERR_FCNTL;
    return 0;
}

int nuvix_close_socket(int fd) {
    return close(fd);
}

int get_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so a second call does not report the same pending error
    // again.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

int nuvix_get_port(bool any_address, int& port) {
    int fd;
    int retval = nuvix_socket(fd, AF_INET);
    if (retval) return retval;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 makes the system choose a free port at bind; getsockname below then reads back which
    // one it was.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        close(fd);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        // close may overwrite errno, so the reason for the failure is taken before it.
        const int err = errno;
        close(fd);
        return err;
    }
    // Closing gives the port up again: the caller gets a number that was free just now, not a
    // reservation.
    close(fd);
    port = ntohs(addr.sin_port);
    return 0;
}

int resolve_hostname(const char* name, sockaddr_storage& address) {
    // The hosts file, read here rather than through the C library's resolver: that loads
    // name-service modules at run time, which a statically linked program cannot. Nothing
    // of the wrapper needs a name the host does not know locally.
    std::vector<in_addr> found = hosts_file_addresses(HOSTS_FILE, name);
    if (found.empty() && !strcasecmp(name, "localhost")) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        found.push_back(loopback);
    }
    if (found.empty()) {
        fprintf(stderr, "%s resolve_hostname: no IPv4 address for %s in %s\n", now_text(), name,
                HOSTS_FILE);
        return ERR_GETADDRINFO;
    }
    // Prefer an address that is not loopback; keep the last one otherwise.
    const in_addr* chosen = &found.back();
    for (const in_addr& a : found) {
        if (reinterpret_cast<const unsigned char*>(&a)[0] != 127) {
            chosen = &a;
            break;
        }
    }
    address = sockaddr_storage{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    sin->sin_family = AF_INET;
    sin->sin_addr = *chosen;
    return 0;
}

int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& address) {
    // Clearing the storage leaves the port 0 for both literal forms. The family is set only after
    // a conversion succeeds, and a text that is neither form goes on to the resolver.
    address = sockaddr_storage{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        return 0;
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        return 0;
    }
    return resolve_hostname(text, address);
}

bool is_localhost(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address);
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text))) return false;
        // inet_ntop writes the shortest form, so one comparison is enough however the address was
        // first spelled.
        return strcmp(text, "::1") == 0;
    }
    if (address.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&address);
        // INADDR_LOOPBACK is in host order, hence the ntohl. Other addresses of the loopback range
        // give false, although resolve_hostname counts them as loopback.
        return ntohl(sin->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    return false;
}

bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b) {
    // Different families never match, so an IPv4 address and its IPv6-mapped form count as
    // different. Two addresses of one family other than these two also give false.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
    }
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return false;
}

const char* socket_error_str() {
    // A formatted text is valid only until the next formatted one overwrites it; the fixed texts
    // are literals and stay.
    static char buf[80];
    const int err = h_errno;
    switch (err) {
        case HOST_NOT_FOUND:
            return "host not found";
        case TRY_AGAIN:
            return "host not found or server failure";
        case NO_RECOVERY:
            return "a nonrecoverable error occurred";
        case NO_DATA:
            return "valid name, no data record of requested type";
        case NETDB_INTERNAL:
            // For this code the actual cause is in errno, so its number goes into the text.
            snprintf(buf, sizeof(buf), "network internal error %d", errno);
            return buf;
    }
    // Codes without a case end here, including 0, which gives "error 0".
    snprintf(buf, sizeof(buf), "error %d", err);
    return buf;
}

void reset_dns() {}
