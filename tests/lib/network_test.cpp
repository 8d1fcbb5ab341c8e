#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error_numbers.h"

namespace {

// Must differ from the results that the child bodies return themselves, which run from 0 to 5.
constexpr int CHILD_SKIP = 77;

// Runs body in a child process (which may change its namespaces) and returns its exit
// status: body's result, or CHILD_SKIP when the namespaces are not available here.
template <typename BODY>
int run_in_child(BODY body) {
    const pid_t pid = fork();
    // _exit ends the child at once, without running the exit handlers inherited from the test
    // process. Just the low 8 bits of the result reach the parent, so body must return 0 to 255.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status. 255 stands for that and fails the caller's
    // check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

sockaddr_storage address_of(const char* text) {
    sockaddr_storage a{};
    EXPECT_EQ(resolve_hostname_or_ip_addr(text, a), 0) << text;
    return a;
}

}  // namespace

// The port is free again once the call returns: a listener on 127.0.0.1 can take it.
TEST(NuvixGetPort, LoopbackPortCanBeBoundRightAfter) {
    int port = 0;
    ASSERT_EQ(nuvix_get_port(false, port), 0);
    // The range is checked first, because the cast to 16 bits below would silently cut a larger
    // number.
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 1), 0);
    close(fd);
}

// In a network namespace of its own, the child narrows the ephemeral port range to one
// port and takes that port: no port is left for the bind.
TEST(NuvixGetPort, FailedBindIsReported) {
    const int rc = run_in_child([] {
        // Moves just the child to the new namespace, so the port range of the test process stays
        // as it is. It usually needs privileges, hence the skip.
        if (unshare(CLONE_NEWNET) != 0) return CHILD_SKIP;
        const int range = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
        if (range < 0) return CHILD_SKIP;
        const bool narrowed = write(range, "40000 40000", 11) == 11;
        close(range);
        if (!narrowed) return CHILD_SKIP;
        // Stays open until the child exits, as closing it would free the only port.
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(40000);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
        int port = -1;
        const int retval = nuvix_get_port(false, port);
        // On failure the port variable must keep its earlier value as well.
        return retval == ERR_BIND && port == -1 ? 0 : 1;
    });
    if (rc == CHILD_SKIP) GTEST_SKIP() << "no network namespace with its own port range here";
    EXPECT_EQ(rc, 0);
}

TEST(NuvixGetPort, AnyAddressGivesAPortToo) {
    int port = 0;
    ASSERT_EQ(nuvix_get_port(true, port), 0);
    EXPECT_GT(port, 0);
}

TEST(NuvixSocket, MarksTheSocketCloseOnExec) {
    int fd = -1;
    ASSERT_EQ(nuvix_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(get_socket_error(fd), 0);
    EXPECT_EQ(nuvix_close_socket(fd), 0);
}

TEST(NuvixSocket, UnknownFamilyIsASocketError) {
    int fd = 0;
    EXPECT_EQ(nuvix_socket(fd, 12345), ERR_SOCKET);
}

TEST(NuvixSocketAsynch, SwitchesNonBlockingModeBothWays) {
    int fd = -1;
    ASSERT_EQ(nuvix_socket(fd, AF_INET), 0);
    ASSERT_EQ(nuvix_socket_asynch(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(nuvix_socket_asynch(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    nuvix_close_socket(fd);
    // No descriptor is opened in between, so the number still refers to nothing.
    EXPECT_EQ(nuvix_socket_asynch(fd, true), ERR_FCNTL);  // closed descriptor
}

TEST(GetSocketError, ClosedDescriptorGivesErrno) {
    int fd = -1;
    ASSERT_EQ(nuvix_socket(fd, AF_INET), 0);
    nuvix_close_socket(fd);
    // The query itself fails on a closed descriptor, and the caller gets the reason for that in
    // place of a pending socket error.
    EXPECT_EQ(get_socket_error(fd), EBADF);
}

TEST(ResolveHostnameOrIpAddr, LiteralsAreConvertedWithTheirFamily) {
    const sockaddr_storage v4 = address_of("192.0.2.17");
    ASSERT_EQ(v4.ss_family, AF_INET);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&v4);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xc0000211u);

    const sockaddr_storage v6 = address_of("2001:db8::5");
    ASSERT_EQ(v6.ss_family, AF_INET6);
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&v6);
    const unsigned char expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(memcmp(&sin6->sin6_addr, expected, 16), 0);
}

TEST(ResolveHostname, LocalhostResolvesToLoopback) {
    sockaddr_storage a{};
    ASSERT_EQ(resolve_hostname("localhost", a), 0);
    EXPECT_EQ(a.ss_family, AF_INET);
    // The first byte in memory is the leading one whatever the machine's byte order, so any
    // address starting with 127 passes.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(
                  &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr)[0],
              127);
}

// A hosts file (bind-mounted in a private mount namespace) gives names with loopback and
// other addresses. The resolver sorts loopback addresses first and keeps the file's order
// within each kind: the first other address must win, and with loopback addresses only,
// the last one. A name after '#' is a comment; names match whatever their case; localhost
// is the loopback address even when the file does not name it.
TEST(ResolveHostname, FirstNonLoopbackAddressIsPreferred) {
    char tmpl[] = "/tmp/hosts_test.XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string hosts =
        "10.1.1.1 other.test # mixed.test\n"
        "10.9.8.8 Mixed.Test\n127.0.0.5 mixed.test\n10.9.8.7 mixed.test\n"
        "127.0.0.6 mixed.test\n127.0.0.8 loop.test\n127.0.0.9 loop.test\n";
    ASSERT_EQ(write(fd, hosts.data(), hosts.size()), static_cast<ssize_t>(hosts.size()));
    close(fd);
    const std::string path = tmpl;
    const int rc = run_in_child([&path] {
        if (unshare(CLONE_NEWNS) != 0) return CHILD_SKIP;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return CHILD_SKIP;
        if (mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return CHILD_SKIP;
        sockaddr_storage a{};
        if (resolve_hostname("mixed.test", a) != 0) return 2;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&a);
        if (ntohl(sin->sin_addr.s_addr) != 0x0a090808u) return 3;
        if (resolve_hostname("loop.test", a) != 0) return 4;
        if (ntohl(sin->sin_addr.s_addr) != 0x7f000009u) return 5;
        // A hosts file without localhost still has it.
        if (resolve_hostname("localhost", a) != 0) return 6;
        return ntohl(sin->sin_addr.s_addr) == INADDR_LOOPBACK ? 0 : 7;
    });
    unlink(tmpl);
    if (rc == CHILD_SKIP) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(rc, 0);
}

TEST(ResolveHostname, UnresolvableNameIsAnError) {
    sockaddr_storage a{};
    // The invalid top-level domain is reserved and never resolves, so the result does not depend
    // on the network.
    EXPECT_EQ(resolve_hostname("no-such-host.invalid", a), ERR_GETADDRINFO);
    // Begins like a numeric address but is not one, so it has to be looked up as a name and fail
    // there.
    EXPECT_EQ(resolve_hostname_or_ip_addr("999.1.1.1.invalid", a), ERR_GETADDRINFO);
}

TEST(IsLocalhost, OnlyTheExactLoopbackAddresses) {
    EXPECT_TRUE(is_localhost(address_of("127.0.0.1")));
    EXPECT_TRUE(is_localhost(address_of("::1")));
    EXPECT_FALSE(is_localhost(address_of("127.0.0.2")));
    EXPECT_FALSE(is_localhost(address_of("10.0.0.1")));
    EXPECT_FALSE(is_localhost(address_of("::2")));
    // An IPv4 loopback address mapped into IPv6 does not count, nor do other addresses in the 127
    // range.
    EXPECT_FALSE(is_localhost(address_of("::ffff:127.0.0.1")));
}

TEST(SameIpAddr, FamilyAndAddressBytesMustMatch) {
    EXPECT_TRUE(same_ip_addr(address_of("10.1.2.3"), address_of("10.1.2.3")));
    EXPECT_FALSE(same_ip_addr(address_of("10.1.2.3"), address_of("10.1.2.4")));
    // Two spellings of one address: the bytes are compared, not the text.
    EXPECT_TRUE(same_ip_addr(address_of("2001:db8::1"), address_of("2001:db8:0::1")));
    EXPECT_FALSE(same_ip_addr(address_of("2001:db8::1"), address_of("2001:db8::2")));
    EXPECT_FALSE(same_ip_addr(address_of("127.0.0.1"), address_of("::ffff:127.0.0.1")));

    // The port is not part of the comparison.
    sockaddr_storage a = address_of("10.1.2.3"), b = a;
    reinterpret_cast<sockaddr_in*>(&b)->sin_port = htons(80);
    EXPECT_TRUE(same_ip_addr(a, b));
}

TEST(SocketErrorStr, ResolverErrorTexts) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {1, "host not found"},
        {2, "host not found or server failure"},
        {3, "a nonrecoverable error occurred"},
        {4, "valid name, no data record of requested type"},
        {77, "error 77"},
    };
    for (const Case& c : cases) {
        // The function takes no argument and reads the global h_errno, so the code is set right
        // before the call. 77 has no text of its own and comes back as a number.
        h_errno = c.code;
        EXPECT_STREQ(socket_error_str(), c.text) << c.code;
    }
    // With -1 the cause lies in errno, so both have to be set, and the text shows the errno value.
    h_errno = -1;
    errno = 5;
    EXPECT_STREQ(socket_error_str(), "network internal error 5");
}
