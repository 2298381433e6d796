#pragma once
// The local signing service: a WebSocket endpoint on the loopback interface that web pages
// ask for signatures. One JSON request and one JSON reply per connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvel/config.h"
#include "server/ws/options.h"
#include "utils/result.h"
#include "window/context_holder.h"

namespace boost::asio::ssl {
class context;
}

namespace orvel::ws {

class Listener;

// The service's TLS: its certificate and key, TLS 1.2 and later with AEAD suites alone, the
// server's order first. Fails with OpenSSL's reason.
Result<std::shared_ptr<boost::asio::ssl::context>> TlsContextFor(const std::string& certificatePath,
                                                                const std::string& keyPath);

// Binds `addr` ("host:port"). The error text is the system's reason ("listen tcp ...").
Result<std::shared_ptr<Listener>> Listen(const std::string& addr);
std::uint16_t Port(const Listener& listener);

// What a peer may hold: every wait on it is limited, except the wait for the person's answer.
struct Limits {
  // Served at once. At the cap, the oldest connection that has not yet sent its request is
  // closed to make room (idle peers cannot lock web pages out); when every one has sent its
  // request, a new connection is closed at once.
  int connections = 32;
  std::chrono::milliseconds handshake{10'000};    // from the connection to the WebSocket
  std::chrono::milliseconds message{30'000};      // from the WebSocket to the whole request
  std::chrono::milliseconds reply{120'000};       // to send the reply and close
  // One request message: a larger one is refused at its frame header (close code 1009).
  std::uint64_t messageBytes = ORVEL_MAX_MESSAGE_BYTES;
  // What all connections' requests hold at once: a message that would pass it is refused
  // (close code 1013, try again later).
  std::uint64_t budgetBytes = ORVEL_MESSAGE_BUDGET_BYTES;
  // Requests of one origin waiting for the person's answer at once; more are answered with an
  // error at once.
  int promptsPerOrigin = 8;
};

// Serves a listener, each connection on a thread of its own, until it is stopped. The window
// is reached only through `window`, for the PIN prompt. With `tls`, the same port also serves
// wss://: a connection that begins with a TLS handshake gets TLS, any other plain HTTP.
class Server {
 public:
  Server(std::shared_ptr<Listener> listener, Options options, window::ContextHolder& window, Limits limits = {},
         std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops taking connections, closes those that have not sent their request, ends the waits
  // for the PIN prompt (their pages are answered with an error), and waits until every
  // connection being served has ended.
  void Stop();
  // The same, waiting at most `grace` for requests under way: false when some still are.
  bool Stop(std::chrono::milliseconds grace);
  // Blocks until the server is stopped.
  void Wait();

 private:
  void EndServing();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service as the program runs it: Run on a thread of its own, End from any other.
class ProgramService {
 public:
  // Listens on `options.addr`, removes what an earlier run's requests left, and serves until
  // End. A failure to listen ends the process through the fatal log line (status 1).
  void Run(const Options& options, window::ContextHolder& window);
  // Ends the service and returns when it has ended: no more connections, requests waiting for
  // the person's answer are answered with an error, requests under way get `grace` to finish,
  // and then whatever requests left in the home directory is removed. A service that has not
  // started serving yet never does, and removes nothing: until it holds its address, the files
  // there may be another copy's.
  void End(std::chrono::milliseconds grace);

 private:
  enum class State { Starting, Serving, Ending, Ended };
  std::mutex lock_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::chrono::milliseconds grace_{0};
};

}  // namespace orvel::ws
