// Signing a large PDF on the test token: wall time and peak memory against the floor measured
// in the same run (reading the file once and hashing it with SHA-256) and against
// `pdfsig -add-signature` with the same key in an NSS database.
//
//   pdf_bench [size in MB, default 100]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "pdf/sign.h"
#include "support/softhsm.h"

namespace fs = std::filesystem;
using namespace orvel;

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  const fs::path dir = bench::TokenFolder("pdf-bench", false);

  const fs::path source = dir / "large.pdf";
  bench::WriteLargePdf(source, megabytes << 20);
  std::printf("document: %.1f MiB\n", fs::file_size(source) / 1048576.0);

  const auto floor = bench::InChild([&] { return bench::HashFileOnce(source); });
  const auto ours = bench::InChild([&] {
    auto r = pdf::SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
    if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return r ? 0 : 1;
  });

  // pdfsig with the same key and chain in an NSS database.
  const fs::path nss = dir / "nss";
  fs::create_directories(nss);
  const fs::path pki = test::PkiDir();
  const std::string setup =
      "certutil -N -d sql:" + nss.string() + " --empty-password && openssl pkcs12 -export -passout pass:x -in " +
      (pki / "users/alice.cert.pem").string() + " -inkey " + (pki / "users/alice.key.pem").string() + " -out " +
      (dir / "alice.p12").string() + " && pk12util -i " + (dir / "alice.p12").string() + " -d sql:" + nss.string() +
      " -W x >/dev/null";
  if (std::system(setup.c_str()) != 0) return 1;
  const std::string peer = "pdfsig -nssdir sql:" + nss.string() +
                           " -add-signature -nick 'Alice Testuser - ORVEL Test Trust' " + source.string() + " " +
                           (dir / "peer.pdf").string() + " >/dev/null 2>&1";
  const auto pdfsig = bench::InChild([&] { return std::system(peer.c_str()) == 0 ? 0 : 1; });

  bench::Report("floor (read + SHA-256)", floor);
  bench::Report("SignApiPDF", ours);
  bench::Report("pdfsig -add-signature", pdfsig);
  std::printf("SignApiPDF / floor: %.2fx   pdfsig / SignApiPDF: %.2fx\n", ours.millis / floor.millis,
              pdfsig.millis / ours.millis);
  fs::remove_all(dir);
  return 0;
}
