#pragma once
// One connection of the service: the HTTP handshake and its refusals, the WebSocket, one
// request, its handler, one reply, and the close, each wait on the peer within its limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/ws/options.h"
#include "server/ws/pin_prompt.h"
#include "server/ws/ws.h"

namespace orvel::ws {

// Serves `socket` to its end on the calling thread; `io` is the socket's own I/O context, run
// by this thread alone.
void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, const Options& options,
                     const Limits& limits, PromptQueue& prompts);

}  // namespace orvel::ws
