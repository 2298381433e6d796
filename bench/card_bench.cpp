// A signing request on a token as slow as a USB card (the test module's "card" profile: 20 ms
// per attribute read and object search, 50 ms login, 150 ms signature, 5 ms per other call),
// with 3 and with 10 certificates of RSA keys, and with 3 of EC P-256 keys, the keys shown before
// login or only after it:
//   - the prompt's token operation, done while the person types (discovery, information,
//     mechanisms, certificates, the keys shown before login, the EC public keys);
//   - the answer to the signature, as the service does it: the certificate chosen and checked,
//     the serial compared, the login and the signature; the reply goes out then, and the logout
//     and finalize follow it, off the clock;
//   - the floor: what the token itself takes, C_Login + C_SignInit + C_Sign on the same module
//     and token, and for keys hidden until login the search for the key (by CKA_ID) between
//     them, which no ordering of the steps avoids;
// and the token operations each request opens (C_Initialize calls in the module's journal).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_support.h"
#include "crypto/prepared_token.h"
#include "utils/pki.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

constexpr int kRuns = 15;
const Bytes kData(64, 0x61);

// The token holds `count` certificates with their keys: `signers` in turn (users whose
// certificates pass the revocation check), each under an ID of its own.
void FillToken(const std::vector<const char*>& signers, size_t count, bool keysVisible) {
  test::DirectToken token;
  token.DestroyAll(CKO_CERTIFICATE);
  token.DestroyAll(CKO_PRIVATE_KEY);
  token.DestroyAll(CKO_PUBLIC_KEY);
  for (size_t i = 0; i < count; ++i) {
    const auto& user = test::User(signers[i % signers.size()]);
    const Bytes id{static_cast<std::uint8_t>(i + 1)};
    token.AddCertificate("card-" + std::to_string(i), id, user.certificateDer);
    token.AddKey("card-" + std::to_string(i), id, user.keyPem, keysVisible);
  }
}

size_t Initializations(const fs::path& journal) {
  std::ifstream in(journal);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == "a C_Initialize 0x0";
  return count;
}

struct Round {
  double prompt = 0, answer = 0, floor = 0;
  size_t operations = 0;
};

// One request: the prompt's operation, then the answer's work on the last certificate.
Result<Round> Request(const fs::path& journal) {
  fs::remove(journal);
  Round round;
  auto start = bench::Clock::now();
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  round.prompt = bench::Millis(bench::Clock::now() - start);
  const crypto::X509 last = token->certificates().back();
  const auto since = pki::Clock::now();
  (void)pki::Verify(last.Value, since);  // the CRLs the prompt fetched ahead

  start = bench::Clock::now();
  {
    auto chosen = token->Choose(crypto::SerialText::Of(last.SerialNumber), {});
    if (!chosen) return Fail(chosen.error());
    if (auto verified = pki::Verify(chosen->Value, since); !verified) return Fail(verified.error());
    auto login = token->LogIn(crypto::Pin(test::kUserPin));
    if (!login) return Fail(login.error());
    if (auto signature = P_Sign(*login, kData, *chosen); !signature) return Fail(signature.error());
    round.answer = bench::Millis(bench::Clock::now() - start);  // the reply goes out here
  }  // logged out, then finalized and unloaded, as the request ends after its reply
  round.operations = Initializations(journal);
  return round;
}

// What the token itself takes for the last certificate's key: C_Login, the search for the key
// where it shows only after the login (by its CKA_ID, as the program searches), C_SignInit and
// C_Sign, on a session of a prepared token. For keys shown before login the key is looked for
// off the clock.
Result<double> Floor(bool keysVisible) {
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  crypto::hsm& handle = token->handle();
  auto session = handle.WorkSession();
  if (!session) return Fail(session.error());
  crypto::Module& module = handle.module();
  const std::string pin = test::kUserPin;

  const crypto::X509& last = token->certificates().back();
  const bool ec = last.Key->kind == SignatureScheme::Kind::Ecdsa;

  auto start = bench::Clock::now();
  if (auto login = module.Login(*session, CKU_USER, std::string_view(pin)); !login) return Fail(login.error());
  double millis = bench::Millis(bench::Clock::now() - start);
  start = bench::Clock::now();
  if (auto init = module.FindObjectsInit(*session, {crypto::UlongAttribute(CKA_CLASS, CKO_PRIVATE_KEY),
                                                    crypto::BytesAttribute(CKA_ID, last.CKAId)});
      !init) {
    return Fail(init.error());
  }
  auto keys = module.FindObjects(*session);
  (void)module.FindObjectsFinal(*session);
  if (!keys || keys->empty()) return Fail("no key");
  if (!keysVisible) millis += bench::Millis(bench::Clock::now() - start);

  // SoftHSM hashes for RSA, and for ECDSA signs a digest made here.
  const Bytes digest(32, 0x5a);
  start = bench::Clock::now();
  if (auto init = module.SignInit(*session, ec ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, keys->front()); !init) {
    return Fail(init.error());
  }
  auto signature = module.Sign(*session, ec ? ByteView(digest) : ByteView(kData), last.Key->SignatureBytes());
  millis += bench::Millis(bench::Clock::now() - start);
  (void)module.Logout(*session);
  if (!signature) return Fail(signature.error());
  return millis;
}

}  // namespace

int main() {
  // Discovery names each module it finds on standard output: the table alone goes there.
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  const fs::path dir = bench::TokenFolder("card-bench", false);
  const fs::path journal = dir / "journal";
  ::setenv("ORVEL_P11_JOURNAL", journal.c_str(), 1);
  std::fprintf(out, "%-36s %10s %10s %10s %7s %5s\n", "token", "prompt", "answer", "floor", "ratio", "ops");
  const struct {
    const char* kind;
    std::vector<const char*> signers;
    size_t count;
  } tokens[] = {
      {"RSA", {"alice", "bob", "signbyte"}, 3},
      {"RSA", {"alice", "bob", "signbyte"}, 10},
      {"EC", {"ecp256", "ocspdelegated", "ocspnononce"}, 3},
  };
  for (const bool keysVisible : {true, false}) {
    for (const auto& t : tokens) {
      const size_t count = t.count;
      std::ofstream(dir / "scenario") << "a token\n";
      FillToken(t.signers, count, keysVisible);
      std::ofstream(dir / "scenario") << "a token\na card\n";
      std::vector<double> prompt, answer, floor;
      size_t operations = 0;
      for (int i = 0; i < kRuns; ++i) {
        auto round = Request(journal);
        auto bare = Floor(keysVisible);
        if (!round || !bare) {
          std::fprintf(stderr, "%s: %s\n", !round ? "request" : "floor", (!round ? round.error() : bare.error()).message.c_str());
          return 1;
        }
        prompt.push_back(round->prompt);
        answer.push_back(round->answer);
        floor.push_back(*bare);
        operations = std::max(operations, round->operations);
      }
      const double a = bench::Percentile(answer, 0.5), f = bench::Percentile(floor, 0.5);
      const std::string name =
          std::to_string(count) + " " + t.kind + " certificates, keys " + (keysVisible ? "shown" : "hidden");
      std::fprintf(out, "%-36s %7.1f ms %7.1f ms %7.1f ms %6.2fx %5zu\n", name.c_str(), bench::Percentile(prompt, 0.5), a, f,
                  a / f, operations);
    }
  }
  return 0;
}
