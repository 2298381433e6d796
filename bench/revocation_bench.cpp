// Sign type one through the service, from the moment the person answers the PIN prompt to the
// reply, with the revocation server 100 ms away (every answer of it waits 100 ms), a token
// holding the certificate, and a person who takes 300 ms to answer. The prompt asks for what the
// check will need as it shows. The ways the revocation check can go, in one run:
//   - the certificate's CRL, a whole download (the server sends no validators);
//   - its CRL, a conditional request told 304;
//   - a certificate of the same issuer checked by OCSP instead, its answer kept until its next
//     update: against the CRL's way (goal: 1.05x);
// each against the bare token operation (discover, log in, sign, log out, finalize) measured
// between its requests, twice: back to back with the request, and after the machine has idled
// as long as the person typed. The request's own token work starts after that idle, with cold
// caches and a sleeping core; timed step by step, it took as long as the second form. Also what
// the service's own path from the answer to a reply costs (an answer without a PIN, refused at
// once), and the check alone with the CRL in hand.
//
//   revocation_bench [requests per way]   (default: 30)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "bench/bench_support.h"
#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "server/ws/ws.h"
#include "support/files.h"
#include "support/servers.h"
#include "support/softhsm.h"
#include "support/ws_client.h"
#include "utils/base64.h"
#include "utils/pki.h"
#include "window/listeners.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

constexpr char kPath[] = "/crl/bench.crl";
constexpr char kOcspPath[] = "/ocsp/bench";
constexpr long kOcspSerial = 0xbe4d;
constexpr auto kTyping = std::chrono::milliseconds(300);

// The person at the prompt: answers after typing, and notes when.
class TypingWindow : public window::WindowContext {
 public:
  void Script(std::string answer) {
    std::lock_guard hold(lock_);
    answer_ = std::move(answer);
  }
  bench::Clock::time_point AnsweredAt() {
    std::lock_guard hold(lock_);
    return answeredAt_;
  }

  void Emit(const std::string& name, const window::EventValues&) override {
    if (name != "pinEventScreen") return;
    std::thread([this] {
      const auto shown = bench::Clock::now();
      std::unique_lock hold(lock_);
      std::string answer = answer_;
      hold.unlock();
      std::this_thread::sleep_until(shown + kTyping);
      hold.lock();
      answeredAt_ = bench::Clock::now();
      hold.unlock();
      listeners_.Dispatch("runtime-api", {std::move(answer)});
    }).detach();
  }
  window::Cancel ListenOnce(const std::string& name, window::Listener listener) override {
    return listeners_.Add(name, std::move(listener));
  }
  Result<std::string> OpenFileDialog() override { return std::string(); }

 private:
  std::mutex lock_;
  std::string answer_;
  bench::Clock::time_point answeredAt_;
  window::OnceListeners listeners_;
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path dir = bench::TokenFolder("revocation-bench", true);
  logger::OpenLogFile();

  test::CrlServer far(0.1);
  const Bytes certificate = test::IssueUserCertificate("ia1", "alice", 0xbe4c, far.Url(kPath));
  const Bytes byOcsp = test::IssueUserCertificate("ia1", "alice", kOcspSerial, "", far.Url(kOcspPath));
  // The responder answers from ia1's index, which is told of the bench's own certificate, good
  // (once: the index holds each serial number once).
  const fs::path index = test::PkiDir() / "ocsp/ia1.index.txt";
  if (test::ReadFile(index).find("\t00BE4D\t") == std::string::npos) {
    std::ofstream(index, std::ios::app) << "V\t491231235959Z\t\t00BE4D\tunknown\t/CN=Issued Testuser\n";
  }
  far.SetRoute(kOcspPath, {{"ocsp", {{"ca", "ia1"}}}});
  {
    test::DirectToken token;
    token.DestroyAll(CKO_CERTIFICATE);
    token.DestroyAll(CKO_PRIVATE_KEY);
    token.AddCertificate("bench", Bytes{0xbe}, certificate);
    token.AddCertificate("bench-ocsp", Bytes{0xbe}, byOcsp);
    token.AddKey("bench", Bytes{0xbe}, test::User("alice").keyPem);
  }
  const auto answerFor = [](long serial) {
    return nlohmann::json{{"pin", test::kUserPin}, {"serialNumber", Base64Encode(Bytes{0xbe, static_cast<std::uint8_t>(serial & 0xff)})}}
        .dump();
  };

  TypingWindow window;
  window::ContextHolder holder;
  holder.SetContext(&window);
  auto listener = ws::Listen("127.0.0.1:0");
  const unsigned short port = ws::Port(**listener);
  ws::Server server(*listener, ws::Options{"", {test::kAllowedOrigin}}, holder);

  crypto::X509 signer;
  {
    auto op = crypto::TokenOperation::Open();
    const auto certificates = P_ReadCertificates(op->handle());
    signer = certificates->front();
  }
  // Measured between the requests of each way, so that both see the same machine (other work
  // on it varies).
  const auto bareOperation = [&](bool afterTyping) {
    if (afterTyping) std::this_thread::sleep_for(kTyping);
    const auto start = bench::Clock::now();
    (void)bench::SignOnFreshToken(AsBytes("benchmark"), signer);
    return bench::Millis(bench::Clock::now() - start);
  };

  std::printf("Sign type one, from the answer to the reply (the revocation server 100 ms away), medians:\n");
  const auto run = [&](const char* what, const nlohmann::json& route, const std::string& answer,
                       const char* replyHas) {
    far.SetRoute(kPath, route);
    window.Script(answer);
    const size_t asked = far.Log(kPath).size();
    std::vector<double> latency, bare, idleBare;
    for (int i = 0; i < requests; ++i) {
      test::PendingRequest request(port, R"({"type":"e457cb50ed64bde0","data":"benchmark"})");
      const std::string reply = request.Reply();
      const auto received = bench::Clock::now();  // the reply, before the closing handshake
      if (reply.find(replyHas) == std::string::npos) {
        std::fprintf(stderr, "%s unexpected reply: %s\n", what, reply.c_str());
        std::exit(1);
      }
      latency.push_back(bench::Millis(received - window.AnsweredAt()));
      bare.push_back(bareOperation(false));
      idleBare.push_back(bareOperation(true));
    }
    const auto log = far.Log(kPath);
    int whole = 0, notModified = 0;
    for (size_t i = asked; i < log.size(); ++i) (log[i]["status"] == 200 ? whole : notModified) += 1;
    const double median = bench::Percentile(latency, 0.5), floor = bench::Percentile(bare, 0.5),
                 idleFloor = bench::Percentile(idleBare, 0.5);
    std::printf("  %-40s %7.2f ms (p95 %7.2f); bare token operation back to back %5.2f ms: %5.2fx, "
                "after the same idle %5.2f ms: %5.2fx   [CRL server: %d whole, %d 304]\n",
                what, median, bench::Percentile(latency, 0.95), floor, median / floor, idleFloor, median / idleFloor,
                whole, notModified);
    return median;
  };
  const nlohmann::json kept = {{"file", "crls/ia1-empty.der"}};
  run("its CRL, a whole download", {{"file", "crls/ia1-empty.der"}, {"validators", "none"}}, answerFor(0xbe4c),
      "\"success\"");
  const double byCrl = run("its CRL, a conditional request", kept, answerFor(0xbe4c), "\"success\"");
  const double byResponder = run("OCSP, its answer kept", kept, answerFor(kOcspSerial), "\"success\"");
  std::printf("  %-40s %7.2fx\n", "OCSP against the CRL (goal 1.05x)", byResponder / byCrl);
  run("an answer refused at once (no PIN)", kept, R"({"pin":"","serialNumber":""})", "enter your pin");

  // The check itself, once the fetch it takes is done.
  const auto since = pki::Clock::now();
  (void)pki::CrlFetcher::Shared().Fetch(far.Url(kPath), since);
  std::vector<double> check;
  for (int i = 0; i < 200; ++i) {
    const auto start = bench::Clock::now();
    const auto verified = pki::Verify(certificate, since);
    check.push_back(bench::Millis(bench::Clock::now() - start));
    if (!verified) return 1;
  }
  std::printf("  %-40s %7.3f ms\n", "the check alone, its CRL in hand", bench::Percentile(check, 0.5));
  server.Stop();
  fs::remove_all(dir);
  return 0;
}
