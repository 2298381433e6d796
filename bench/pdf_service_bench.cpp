// A web page's PDF request through the service, end to end: a real WebSocket client sends a
// large document as signPdf asks for it, the window answers the PIN prompt at once, and the
// signed document comes back. Wall time from sending the request to the reply's last byte,
// and the service's peak memory growth, against a floor measured in the same run: decoding the
// document from Base64, hashing it once with SHA-256 and encoding it again.
//
// With --stamp: a positioned request (signPositionPdf, a 150 × 60 stamp on page 1) against a
// plain one on the same document, alternating, with this build's stamp engine
// (ORVEL_STAMP_ENGINE): the median and the fastest time of each, and their ratios (the fastest
// shows the work itself when other programs share the machine).
//
//   pdf_service_bench [size in MB ...]   (default: 20 100)
//   pdf_service_bench --stamp [size in MB ...]   (default: 5)
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_support.h"
#include "logger/logger.h"
#include "pdf/sign_position.h"
#include "server/ws/request.h"
#include "server/ws/ws.h"
#include "support/files.h"
#include "support/scripted_window.h"
#include "support/softhsm.h"
#include "support/ws_client.h"
#include "utils/base64.h"
#include "utils/memory.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The service in a process of its own, so that its memory is its own; its port comes back
// through `ports`. The window answers the first `prompts` PIN prompts at once.
pid_t StartService(int ports, int prompts) {
  std::fflush(stdout);  // or the child prints what the parent had not written yet
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  KeepLargeBuffersOutOfTheHeap();  // as the program does at its start
  logger::OpenLogFile();
  test::ScriptedWindow window;
  const std::string answer =
      nlohmann::json{{"pin", test::kUserPin}, {"serialNumber", test::User("alice").serialText}}.dump();
  for (int i = 0; i < prompts; ++i) window.QueuePinAnswer(answer);
  window::ContextHolder holder;
  holder.SetContext(&window);
  auto listener = ws::Listen("127.0.0.1:0");
  const std::uint16_t port = ws::Port(**listener);
  (void)!::write(ports, &port, sizeof port);
  ws::Server server(*listener, ws::Options{"", {test::kAllowedOrigin}}, holder);
  server.Wait();
  ::_exit(0);
}

double FloorMillis(const Bytes& document) {
  const std::string text = Base64Encode(document);
  const auto start = bench::Clock::now();
  const Bytes decoded = *Base64Decode(text);
  unsigned char digest[32];
  EVP_Digest(decoded.data(), decoded.size(), digest, nullptr, EVP_sha256(), nullptr);
  const std::string again = Base64Encode(decoded);
  const double millis = bench::Millis(bench::Clock::now() - start);
  return again.size() == text.size() ? millis : -1;
}

// The service started, and its port; 0 when it did not say.
std::uint16_t Started(pid_t& service, int prompts) {
  int ports[2];
  if (::pipe(ports) != 0) return 0;
  service = StartService(ports[1], prompts);
  std::uint16_t port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(ports[0]);
  ::close(ports[1]);
  return port;
}

std::string Request(const char* type, const Bytes& document, const std::string& more = "") {
  std::string request = std::string(R"({"type":")") + type + R"(","pdf":")";
  AppendBase64(request, document);
  return request + "\"" + more + "}";
}

constexpr char kPlain[] = "90b1e65ce10d2df8";
constexpr char kPositioned[] = "mP8zopg3cXr1JCm6";

int CompareStamp(const fs::path& dir, size_t megabytes) {
  constexpr int kRounds = 40;
  pid_t service = 0;
  const std::uint16_t port = Started(service, 2 * kRounds + 2);
  if (port == 0) return 1;
  const fs::path source = dir / "stamp.pdf";
  bench::WriteLargePdf(source, megabytes << 20);
  const Bytes document = ToBytes(test::ReadFile(source));
  const std::string plain = Request(kPlain, document);
  const std::string positioned =
      Request(kPositioned, document, R"(,"page":1,"x":100,"y":100,"width":150,"height":60)");

  // One of each first: the token module, the libraries' pages, the font and the interpreter.
  bool signedAll = true;
  for (const std::string* request : {&plain, &positioned}) {
    signedAll &= test::Exchange(port, *request).text.starts_with(R"({"status":"success")");
  }
  std::vector<double> plainMillis, positionedMillis;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& [request, into] : {std::pair{&plain, &plainMillis}, std::pair{&positioned, &positionedMillis}}) {
      const auto start = bench::Clock::now();
      const auto reply = test::Exchange(port, *request);
      into->push_back(bench::Millis(bench::Clock::now() - start));
      signedAll &= reply.text.starts_with(R"({"status":"success")");
    }
  }
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);

  const double p = bench::Percentile(plainMillis, 0.5), s = bench::Percentile(positionedMillis, 0.5);
  const double pFast = bench::Percentile(plainMillis, 0), sFast = bench::Percentile(positionedMillis, 0);
  std::printf("%.1f MiB document, %s stamp, %d of each: plain %.0f ms, positioned %.0f ms (medians): %.3fx; fastest "
              "%.0f and %.0f ms: %.3fx%s\n",
              static_cast<double>(document.size()) / 1048576.0,
              pdf::kStampEngine == pdf::StampEngine::Native ? "native" : "python", kRounds, p, s, s / p, pFast, sFast,
              sFast / pFast, signedAll ? "" : " (FAILED)");
  return signedAll ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stamp = argc > 1 && std::string(argv[1]) == "--stamp";
  std::vector<size_t> sizes;
  for (int i = stamp ? 2 : 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = stamp ? std::vector<size_t>{5} : std::vector<size_t>{20, 100};

  const fs::path dir = bench::TokenFolder("pdf-service-bench", true);
  // The stamp script needs Debian's python3, which has PyMuPDF.
  ::setenv("PATH", ("/usr/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin")).c_str(), 1);

  if (stamp) {
    int status = 0;
    for (const size_t megabytes : sizes) status |= CompareStamp(dir, megabytes);
    fs::remove_all(dir);
    return status;
  }

  for (const size_t megabytes : sizes) {
    pid_t service = 0;
    const std::uint16_t port = Started(service, 4);
    if (port == 0) return 1;

    const fs::path source = dir / "large.pdf";
    bench::WriteLargePdf(source, megabytes << 20);
    const Bytes document = ToBytes(test::ReadFile(source));
    const double floor = FloorMillis(document);
    const std::string request = Request(kPlain, document);

    // A first small request brings in what every request uses once (the token module, the
    // libraries' pages): the growth measured is the document's.
    bench::WriteLargePdf(dir / "small.pdf", 1024);
    (void)test::Exchange(port, Request(kPlain, ToBytes(test::ReadFile(dir / "small.pdf"))));

    const long before = StatusKiB(service, "VmRSS");
    const auto start = bench::Clock::now();
    const auto reply = test::Exchange(port, request);
    const double millis = bench::Millis(bench::Clock::now() - start);
    const long peak = StatusKiB(service, "VmHWM");
    const bool signedOk = reply.text.starts_with(R"({"status":"success")");
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);

    const double size = static_cast<double>(document.size()) / 1048576.0;
    const double growth = static_cast<double>(peak - before) / 1024.0;
    std::printf("%.1f MiB document: %s in %.0f ms (floor %.0f ms: %.2fx); service memory growth %.1f MiB (%.2fx "
                "the document)\n",
                size, signedOk ? "signed" : "FAILED", millis, floor, millis / floor, growth, growth / size);
    if (!signedOk) std::fprintf(stderr, "%s\n", reply.text.substr(0, 300).c_str());
  }
  fs::remove_all(dir);
  return 0;
}
