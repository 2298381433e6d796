#pragma once
// One connection of the service: the HTTP handshake and its refusals, the WebSocket, one
// request, its handler, one reply, and the close, each wait on the peer within its limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/ws/options.h"
#include "server/ws/pin_prompt.h"
#include "server/ws/ws.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace orvel::ws {

// The bytes of request messages that all connections hold at once, against one limit.
class MessageBudget {
 public:
  explicit MessageBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes `n` bytes; nothing, and false, when that would pass the limit.
  bool Take(std::uint64_t n);
  void Give(std::uint64_t n) { used_ -= n; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// How the server follows a connection it serves.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  // From now until Finished, `close` may be called from any thread to close the connection.
  virtual void Opened(std::function<void()> close) = 0;
  // The whole request has arrived.
  virtual void RequestArrived() = 0;
  // `close` is not called any more.
  virtual void Finished() = 0;
};

using TlsContext = boost::asio::ssl::context;

// Serves `socket` to its end on the calling thread; `io` is the socket's own I/O context, run
// by this thread alone. With `tls`, a peer that begins a TLS handshake gets the same service
// over TLS; without it, such a peer is a peer that does not speak HTTP.
void ServeConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, const Options& options,
                     const Limits& limits, PromptQueue& prompts, MessageBudget& budget, ConnectionControl& control,
                     TlsContext* tls);

}  // namespace orvel::ws
