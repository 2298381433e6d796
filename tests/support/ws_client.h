#pragma once
// A real WebSocket client (Boost.Beast) and a raw HTTP exchange, for talking to the service.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

#include <optional>
#include <sstream>
#include <string>

#include "support/loopback_certificate.h"

namespace orvel::test {

inline constexpr char kAllowedOrigin[] = "https://allowed.orvel.test";

struct WsReply {
  std::string text;
  bool binary = false;
  bool closedAfter = false;  // the server closed the connection after the reply
};

// Connects, sends `message`, reads one reply. `second` is sent right after the first message
// and must never be answered.
inline WsReply Exchange(unsigned short port, const std::string& message, bool binary = false,
                        const std::optional<std::string>& second = std::nullopt) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  net::ip::tcp::resolver resolver(io);
  websocket::stream<net::ip::tcp::socket> ws(io);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, kAllowedOrigin); }));
  ws.read_message_max(0);
  ws.auto_fragment(false);  // one frame per message, as browsers send
  ws.write_buffer_bytes(1 << 20);  // masked a megabyte at a time, not 4 KB (a write call each)
  ws.handshake("127.0.0.1", "/sign");
  ws.binary(binary);
  ws.write(net::buffer(message));
  if (second) ws.write(net::buffer(*second));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  WsReply reply{boost::beast::buffers_to_string(buffer.data()), !ws.got_text(), false};
  boost::system::error_code ec;
  buffer.clear();
  ws.read(buffer, ec);
  reply.closedAfter = ec == websocket::error::closed;
  return reply;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string wsVersion;  // the Sec-Websocket-Version header
};

// Sends raw bytes and reads the HTTP answer, if one comes before the server closes.
inline std::optional<HttpAnswer> RawHttpExchange(unsigned short port, const std::string& bytes) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  net::ip::tcp::resolver resolver(io);
  net::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
  net::write(socket, net::buffer(bytes));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  if (ec) return std::nullopt;
  return HttpAnswer{res.result_int(), res.body(), std::string(res["Sec-Websocket-Version"])};
}

// A whole HTTP request, Host set, and its answer.
inline HttpAnswer HttpExchange(unsigned short port, boost::beast::http::request<boost::beast::http::string_body> req) {
  req.set(boost::beast::http::field::host, "127.0.0.1");
  req.prepare_payload();
  std::ostringstream text;
  text << req;
  return RawHttpExchange(port, text.str()).value_or(HttpAnswer{});
}

// A request whose client may go away before the reply comes.
class PendingRequest {
 public:
  PendingRequest(unsigned short port, const std::string& message) {
    namespace net = boost::asio;
    net::ip::tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, kAllowedOrigin);
    }));
    ws_.read_message_max(0);
    ws_.handshake("127.0.0.1", "/sign");
    ws_.write(net::buffer(message));
  }
  // The reply; a reply that has not come within `limit` fails the test that waits for it,
  // rather than hanging it.
  std::string Reply(std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> outcome;
    ws_.async_read(buffer, [&](boost::system::error_code ec, size_t) { outcome = ec; });
    io_.restart();
    io_.run_for(limit);
    if (!outcome) {
      HangUp();
      io_.run();  // the read, ended by the close
      throw std::runtime_error("no reply within " + std::to_string(limit.count()) + " s");
    }
    if (*outcome) throw boost::system::system_error(*outcome);
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Closes the connection without a closing handshake, as a browser tab that is killed does.
  void HangUp() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// A loopback certificate for the service's TLS, in the program's shape, made with the openssl
// tool in `dir`. Gives the paths of the certificate and the key.
inline std::pair<std::string, std::string> MakeLoopbackCertificate(const std::string& dir) {
  const std::string cert = dir + "/loopback.cert.pem", key = dir + "/loopback.key.pem";
  if (const auto made = PlaceOpensslCertificate(cert, key, 2); made.status != 0) {
    throw std::runtime_error("openssl could not make a certificate: " + made.text);
  }
  return {cert, key};
}

// wss://127.0.0.1:port, trusting `certificate` alone and checking it names 127.0.0.1: the
// suite the TLS handshake agreed on (none when it failed), the WebSocket handshake's status
// (101, or the refusal) and, when accepted, the reply to `message`. `configure` sets up the
// client's TLS further (versions, suites, extensions).
struct TlsExchange {
  std::string suite;
  unsigned status = 0;
  std::string reply;
};
inline TlsExchange ExchangeOverTls(unsigned short port, const std::string& certificate, const std::string& message,
                                   const std::optional<std::string>& origin = std::string(kAllowedOrigin),
                                   const std::function<void(SSL_CTX*)>& configure = {}) {
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(certificate);
  context.set_verify_mode(ssl::verify_peer);
  context.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  if (configure) configure(context.native_handle());
  websocket::stream<boost::beast::ssl_stream<net::ip::tcp::socket>> ws(io, context);
  net::ip::tcp::resolver resolver(io);
  net::connect(boost::beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(port)));
  TlsExchange out;
  boost::system::error_code ec;
  ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return out;
  out.suite = SSL_get_cipher_name(ws.next_layer().native_handle());
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(boost::beast::http::field::origin, *origin);
  }));
  websocket::response_type response;
  ws.handshake(response, "127.0.0.1", "/", ec);
  out.status = response.result_int();
  if (ec) return out;
  ws.write(net::buffer(message));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  out.reply = boost::beast::buffers_to_string(buffer.data());
  return out;
}

}  // namespace orvel::test
