#include "server/ws/ws.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "logger/logger.h"
#include "server/ws/request.h"
#include "server/ws/sign_data.h"

namespace orvel::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class Listener {
 public:
  net::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// Splits "host:port" ("[::1]:59001" too); an empty host means every interface.
Result<tcp::endpoint> ResolveAddress(net::io_context& io, const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Fail("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

// An HTTP answer to a handshake that does not become a WebSocket.
void Refuse(tcp::socket& socket, const http::request<http::string_body>& req, http::status status) {
  http::response<http::string_body> res{status, req.version()};
  res.set("Sec-Websocket-Version", "13");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status));
  res.prepare_payload();
  res.keep_alive(false);
  boost::system::error_code ec;
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

bool AllowedOrigin(const http::request<http::string_body>& req, const std::vector<std::string>& origins) {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  return std::find(origins.begin(), origins.end(), origin->value()) != origins.end();
}

std::string Dispatch(const Request& request, window::ContextHolder& window) {
  const std::string_view type = request.SignType;
  if (type == kSignTypeOne || type == kSignTypeTwo || type == kSignTypeThree) return signData(window, request);
  if (type == kSignPdf || type == kSignPositionPdf) {
    return ResponseError("PDF баримтад гарын үсэг зурах үйлчилгээ хараахан бэлэн болоогүй байна.");
  }
  return ResponseError("unknown type.");
}

// One connection: the handshake, one message, one reply of the same message type, close.
void apiHandler(tcp::socket socket, const Options& options, window::ContextHolder& window) {
  boost::system::error_code ec;
  // Small frames go out at once: the reply and the close frame would otherwise wait on the
  // peer's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(socket, buffer, req, ec);
  if (ec) return;

  if (req.method() != http::verb::get) return Refuse(socket, req, http::status::method_not_allowed);
  if (!websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13" ||
      req[http::field::sec_websocket_key].empty()) {
    return Refuse(socket, req, http::status::bad_request);
  }
  if (!AllowedOrigin(req, options.origins)) return Refuse(socket, req, http::status::forbidden);

  websocket::stream<tcp::socket> ws(std::move(socket));
  // No limit on a request: a PDF arrives inside it.
  ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  ws.accept(req, ec);
  if (ec) return;

  beast::flat_buffer message;
  ws.read(message, ec);
  if (ec) return;
  const bool binary = !ws.got_text();
  const std::string_view text(static_cast<const char*>(message.data().data()), message.size());

  std::string reply;
  if (auto request = DecodeRequest(text); !request) {
    reply = ResponseError(request.error().message);
  } else {
    message.clear();
    message.shrink_to_fit();
    logger::Line(DescribeRequest(*request));
    reply = Dispatch(*request, window);
  }
  ws.binary(binary);
  ws.write(net::buffer(reply), ec);  // a failed reply is not worth more than closing
  ws.close(websocket::close_code::normal, ec);
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(const std::string& addr) {
  auto listener = std::make_shared<Listener>();
  auto endpoint = ResolveAddress(listener->io, addr);
  if (!endpoint) return Fail(endpoint.error());
  boost::system::error_code ec;
  auto& acceptor = listener->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + addr + ": bind: " + ec.message());
  return listener;
}

std::uint16_t Port(const Listener& listener) {
  return listener.acceptor.local_endpoint().port();
}

void Serve(std::shared_ptr<Listener> listener, const Options& options, window::ContextHolder& window) {
  while (true) {
    tcp::socket socket(listener->io);
    boost::system::error_code ec;
    listener->acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread(apiHandler, std::move(socket), std::cref(options), std::ref(window)).detach();
  }
}

void Run(const Options& options, window::ContextHolder& window) {
  auto listener = Listen(options.addr);
  if (!listener) logger::Fatal(listener.error().message);
  if (options.origins.empty()) logger::Line("ws: no allowed origins are set: every WebSocket handshake is refused");
  Serve(std::move(*listener), options, window);
}

}  // namespace orvel::ws
