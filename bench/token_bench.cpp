// One whole token operation (discover, login, sign, logout, finalize, unload) on SoftHSM,
// against the bare C_Sign inside it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/bench_support.h"
#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/login.h"
#include "crypto/signing.h"
#include "support/softhsm.h"

namespace fs = std::filesystem;
using namespace orvel;

int main() {
  const fs::path dir = bench::TokenFolder("token-bench", false);

  crypto::X509 alice;
  {
    auto op = crypto::TokenOperation::Open();
    auto certs = P_ReadCertificates(op->handle());
    for (const auto& c : *certs) {
      if (c.Label == "alice") alice = c;
    }
  }
  const Bytes data(64, 0x61);
  constexpr int kRuns = 200;

  std::vector<double> whole, bare;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = bench::Clock::now();
    auto signature = bench::SignOnFreshToken(data, alice);
    whole.push_back(bench::Millis(bench::Clock::now() - start));
    if (!signature) return 1;
  }
  {
    auto op = crypto::TokenOperation::Open();
    crypto::hsm& token = op->handle();
    (void)P_Login(token, crypto::Pin(test::kUserPin));
    const auto key = P_GetPrivateKeyHandle(token, alice.Key->publicValue);
    for (int i = 0; i < kRuns; ++i) {
      (void)token.module().SignInit(token.session(), CKM_SHA256_RSA_PKCS, *key);
      const auto start = bench::Clock::now();
      (void)token.module().Sign(token.session(), data);
      bare.push_back(bench::Millis(bench::Clock::now() - start));
    }
    P_Logout(token);
  }
  std::printf("whole token operation: median %.3f ms, p95 %.3f ms (%d runs)\n", bench::Percentile(whole, 0.5),
              bench::Percentile(whole, 0.95), kRuns);
  std::printf("bare C_Sign:           median %.3f ms, p95 %.3f ms\n", bench::Percentile(bare, 0.5),
              bench::Percentile(bare, 0.95));
  std::printf("overhead of discovery, login, logout, finalize, unload: %.2fx the signature\n",
              bench::Percentile(whole, 0.5) / bench::Percentile(bare, 0.5));
  fs::remove_all(dir);
  return 0;
}
