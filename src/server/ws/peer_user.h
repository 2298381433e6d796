#pragma once
// Whose the other end of a connection is. Loopback TCP is open to every account on the
// machine, and a program may send whatever Origin it likes: only the person's own programs
// may reach the person's prompt, so the service serves a peer that runs as this user alone.
#include <boost/asio/ip/tcp.hpp>

#include "utils/result.h"

namespace orvel::ws {

// Succeeds when the socket at `peer`, connected to this process at `local`, belongs to this
// process's user: on Linux the owner the kernel's socket diagnostics give for that socket, on
// macOS the user of a process that holds it. Fails with the reason, for the log, otherwise:
// another user's socket, or none found (the peer has gone, or is on another machine).
Status PeerIsThisUser(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer);

}  // namespace orvel::ws
