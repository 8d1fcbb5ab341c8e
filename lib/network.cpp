/*
 * Wraps the system's socket and resolver calls and turns most failures into the program's error
 * numbers. Port search builds on the socket creation here, and the literal-or-name conversion
 * falls back to the resolver lookup. Addresses travel in sockaddr_storage, whose family field
 * tells the comparison functions which concrete layout to read. Nothing is kept between calls
 * except the static text buffer of the resolver error function.
 */
#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "error_numbers.h"
#include "str_util.h"

namespace {

const char* now_text() {
    return time_to_string(static_cast<double>(time(nullptr)));
}

}  // namespace

int nuvix_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        // The time and message calls below may change errno, so it is saved first.
        const int err = errno;
        fprintf(stderr, "%s: socket: %s\n", now_text(), strerror(err));
        return ERR_SOCKET;
    }
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        close(fd);
        // The caller must not be left with the number of a closed descriptor, which the system may
        // give to another file.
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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &results);
    if (rc) {
        fprintf(stderr, "%s: getaddrinfo: %s\n", now_text(), gai_strerror(rc));
        return ERR_GETADDRINFO;
    }
    // Prefer an address that is not loopback; keep the last one otherwise.
    const addrinfo* chosen = nullptr;
    for (const addrinfo* r = results; r; r = r->ai_next) {
        // The size test also protects the copy into address below.
        if (r->ai_family != AF_INET || r->ai_addrlen > sizeof(address)) continue;
        chosen = r;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        // The address bytes are in network order, so the first one is the leading number and 127
        // covers the whole loopback range. If a loopback entry is followed by another kind, the
        // first is chosen for the moment, then the second replaces it and ends the loop.
        if (bytes[0] != 127) break;
    }
    if (!chosen) {
        freeaddrinfo(results);
        fprintf(stderr, "%s: getaddrinfo: no IPv4 address for %s\n", now_text(), name);
        return ERR_GETADDRINFO;
    }
    address = sockaddr_storage{};
    // chosen points into the result list, so the copy has to be made before freeaddrinfo.
    memcpy(&address, chosen->ai_addr, chosen->ai_addrlen);
    freeaddrinfo(results);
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
