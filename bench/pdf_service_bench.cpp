// A web page's PDF request through the service, end to end: a real WebSocket client sends a
// large document as signPdf asks for it, the window answers the PIN prompt at once, and the
// signed document comes back. Wall time from sending the request to the reply's last byte,
// and the service's peak memory growth, against a floor measured in the same run: decoding the
// document from Base64, hashing it once with SHA-256 and encoding it again.
//
//   pdf_service_bench [size in MB ...]   (default: 20 100)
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
// through `ports`.
pid_t StartService(int ports) {
  std::fflush(stdout);  // or the child prints what the parent had not written yet
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  KeepLargeBuffersOutOfTheHeap();  // as the program does at its start
  logger::OpenLogFile();
  test::ScriptedWindow window;
  const std::string answer =
      nlohmann::json{{"pin", test::kUserPin}, {"serialNumber", test::User("alice").serialText}}.dump();
  for (int i = 0; i < 4; ++i) window.QueuePinAnswer(answer);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {20, 100};

  char pattern[] = "/tmp/orvel-pdf-service-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("HOME", dir.c_str(), 1);
  test::BuildTestToken(dir / "token");
  std::ofstream(dir / "scenario") << "a token\n";
  ::setenv("ORVEL_P11_SCENARIO", (dir / "scenario").c_str(), 1);

  for (const size_t megabytes : sizes) {
    int ports[2];
    if (::pipe(ports) != 0) return 1;
    const pid_t service = StartService(ports[1]);
    std::uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;
    ::close(ports[0]);
    ::close(ports[1]);

    const fs::path source = dir / "large.pdf";
    bench::WriteLargePdf(source, megabytes << 20);
    const Bytes document = ToBytes(test::ReadFile(source));
    const double floor = FloorMillis(document);
    std::string request = R"({"type":"90b1e65ce10d2df8","pdf":")";
    AppendBase64(request, document);
    request += "\"}";

    // A first small request brings in what every request uses once (the token module, the
    // libraries' pages): the growth measured is the document's.
    bench::WriteLargePdf(dir / "small.pdf", 1024);
    std::string warmUp = R"({"type":"90b1e65ce10d2df8","pdf":")";
    AppendBase64(warmUp, ToBytes(test::ReadFile(dir / "small.pdf")));
    (void)test::Exchange(port, warmUp + "\"}");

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
