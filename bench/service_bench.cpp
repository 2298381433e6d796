// The signing service: latency of sign type one with a window that answers at once and the
// loopback CRL server, against the bare token operation; the peer check; and decoding a 50 MB
// "pdf" request.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_support.h"
#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "server/ws/peer_user.h"
#include "server/ws/request.h"
#include "server/ws/ws.h"
#include "support/scripted_window.h"
#include "support/softhsm.h"
#include "support/ws_client.h"

namespace fs = std::filesystem;
using namespace orvel;

int main() {
  const fs::path dir = bench::TokenFolder("service-bench", true);
  logger::OpenLogFile();

  constexpr int kRequests = 300;
  test::ScriptedWindow window;
  const std::string answer =
      nlohmann::json{{"pin", test::kUserPin}, {"serialNumber", test::User("alice").serialText}}.dump();
  for (int i = 0; i < 2 * kRequests; ++i) window.QueuePinAnswer(answer);
  window::ContextHolder api;
  api.SetContext(&window);
  const ws::Options options{"127.0.0.1:0", {test::kAllowedOrigin}};
  auto listener = ws::Listen(options.addr);
  const unsigned short port = ws::Port(**listener);
  const auto [certificate, key] = test::MakeLoopbackCertificate(dir);
  ws::Server server(*listener, options, api, ws::Limits{}, *ws::TlsContextFor(certificate, key));

  // The whole round trip a page makes: connect, (TLS,) handshake, request, reply. ws and wss
  // take turns, so that the machine's load falls on both alike.
  const std::string request = R"({"type":"e457cb50ed64bde0","data":"benchmark"})";
  std::vector<double> latency, tlsLatency;
  for (int i = 0; i < kRequests; ++i) {
    auto start = bench::Clock::now();
    const auto reply = test::Exchange(port, request);
    latency.push_back(bench::Millis(bench::Clock::now() - start));
    start = bench::Clock::now();
    const auto tlsReply = test::ExchangeOverTls(port, certificate, request);
    tlsLatency.push_back(bench::Millis(bench::Clock::now() - start));
    if (reply.text.find("\"success\"") == std::string::npos || tlsReply.reply.find("\"success\"") == std::string::npos) {
      std::fprintf(stderr, "request failed: %s %s\n", reply.text.c_str(), tlsReply.reply.c_str());
      return 1;
    }
  }
  std::vector<double> bare;
  crypto::X509 alice;
  {
    auto op = crypto::TokenOperation::Open();
    const auto certificates = P_ReadCertificates(op->handle());
    for (const auto& c : *certificates) {
      if (c.Label == "alice") alice = c;
    }
  }
  for (int i = 0; i < 50; ++i) {
    const auto start = bench::Clock::now();
    (void)bench::SignOnFreshToken(AsBytes("benchmark"), alice);
    bare.push_back(bench::Millis(bench::Clock::now() - start));
  }
  std::printf("sign type one over the service: median %.2f ms, p95 %.2f ms (%d requests)\n",
              bench::Percentile(latency, 0.5), bench::Percentile(latency, 0.95), kRequests);
  std::printf("the same over wss:               median %.2f ms, p95 %.2f ms (TLS adds %.2f ms at the median)\n",
              bench::Percentile(tlsLatency, 0.5), bench::Percentile(tlsLatency, 0.95),
              bench::Percentile(tlsLatency, 0.5) - bench::Percentile(latency, 0.5));
  std::printf("bare token operation:           median %.2f ms, p95 %.2f ms\n", bench::Percentile(bare, 0.5),
              bench::Percentile(bare, 0.95));

  // The peer check every connection makes first: the kernel's look-up of the one socket, against
  // reading /proc/net/tcp through once, which is what finding the peer's line there costs at worst,
  // with as many sockets as this machine holds now.
  {
    namespace net = boost::asio;
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    net::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    const net::ip::tcp::socket served = acceptor.accept();
    std::vector<double> check, table;
    for (int i = 0; i < 1000; ++i) {
      const auto start = bench::Clock::now();
      if (!ws::PeerIsThisUser(served.local_endpoint(), served.remote_endpoint())) return 1;
      check.push_back(bench::Millis(bench::Clock::now() - start));
    }
    std::size_t lines = 0;
    for (int i = 0; i < 100; ++i) {
      const auto start = bench::Clock::now();
      std::ifstream file("/proc/net/tcp");
      lines = 0;
      for (std::string line; std::getline(file, line);) ++lines;
      table.push_back(bench::Millis(bench::Clock::now() - start));
    }
    std::printf("peer check: median %.3f ms, p95 %.3f ms; reading /proc/net/tcp through (%zu lines): median %.3f ms\n",
                bench::Percentile(check, 0.5), bench::Percentile(check, 0.95), lines, bench::Percentile(table, 0.5));
  }

  // Decoding a request that carries a 50 MB document as base64.
  std::string big = R"({"type":"90b1e65ce10d2df8","pdf":")" + std::string(50u << 20, 'A') + "\"}";
  const auto idle = bench::InChild([] { return 0; });
  const auto decode = bench::InChild([&] {
    auto r = ws::DecodeRequest(std::move(big));
    return r && r->Pdf.size() == (50u << 20) ? 0 : 1;
  });
  std::printf("decode a 50 MB \"pdf\" request: %.1f ms, peak %.1f MiB (a child that does nothing: %.1f MiB)\n",
              decode.millis - idle.millis, decode.peakKiB / 1024.0, idle.peakKiB / 1024.0);
  fs::remove_all(dir);
  return 0;
}
