// Sockets, host names from the hosts file and address comparison; used to find free local TCP ports.
#pragma once

#include <sys/socket.h>

// Finds a free TCP port by binding an IPv4 socket to port 0, on all local addresses
// (any_address) or on 127.0.0.1, and closing it again; port gets it in host order. 0,
// ERR_BIND, the system error number when the bound address cannot be read, or an error
// of nuvix_socket.
int nuvix_get_port(bool any_address, int& port);

// A close-on-exec stream socket of family into fd. 0, ERR_SOCKET or ERR_FCNTL.
int nuvix_socket(int& fd, int family);

// Switches fd's non-blocking mode on or off. 0 or ERR_FCNTL.
int nuvix_socket_asynch(int fd, bool asynch);

// close(fd)'s result.
int nuvix_close_socket(int fd);

// The socket's pending error (SO_ERROR), or errno if that cannot be read.
int get_socket_error(int fd);

// The IPv4 address the hosts file gives name, a non-loopback one when there is one;
// "localhost" is the loopback address when the file does not name it. No DNS: the C
// library's resolver would tie a statically linked program to the host's C library. 0 or
// ERR_GETADDRINFO.
int resolve_hostname(const char* name, sockaddr_storage& address);

// An IPv4 or IPv6 literal converted directly; anything else through resolve_hostname.
int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& address);

// True for 127.0.0.1 exactly and for ::1.
bool is_localhost(const sockaddr_storage& address);

// Same family and the same address bytes (ports are not compared).
bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b);

// Text for the resolver's last error (h_errno). Formatted texts share one static buffer.
const char* socket_error_str();

// Nothing to do on this platform: the resolver re-reads its configuration itself.
void reset_dns();
