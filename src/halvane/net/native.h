// Private to net/: the system's socket headers and the two steps whose form differs by system that the shared
// socket code is written over. Nothing here blocks but poll().
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace halvane::net::native {

// Makes the system's sockets usable in this process before the first socket call: Winsock is started once (and
// stays started for the process's life); nothing elsewhere. Raises fs::SystemError when it cannot be.
void start_sockets();

// Raises fs::SystemError for a socket error as last_socket_error() numbers it.
[[noreturn]] void raise_socket_error(int error);

// poll(), or WSAPoll on Windows (select() there for a wait that may be for a connection under way, whose failure
// WSAPoll does not report on every Windows 10): the count of ready entries, 0 at the limit, -1 with
// last_socket_error() set.
int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms);

}  // namespace halvane::net::native
