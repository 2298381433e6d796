#include "server/ws/ws.h"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "logger/logger.h"

namespace orvel::ws {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Splits "host:port" ("[::1]:59001" too) and resolves it to one endpoint.
tcp::endpoint ResolveAddress(net::io_context& io, const std::string& addr, boost::system::error_code& ec) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    ec = net::error::invalid_argument;
    return {};
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return {};
  return results.begin()->endpoint();
}

void Serve(tcp::socket socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

void Run(const Options& options) {
  net::io_context io;
  boost::system::error_code ec;
  const tcp::endpoint endpoint = ResolveAddress(io, options.addr, ec);
  tcp::acceptor acceptor(io);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) logger::Fatal("listen tcp " + options.addr + ": " + ec.message());

  while (true) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread(Serve, std::move(socket)).detach();
  }
}

}  // namespace orvel::ws
