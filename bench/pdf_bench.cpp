// Signing a large PDF on the test token: wall time and peak memory against the floor measured
// in the same run (reading the file once and hashing it with SHA-256) and against
// `pdfsig -add-signature` with the same key in an NSS database; and the same document signed at
// PAdES B-LTA (two time stamps from the test authority, the store and the document time stamp
// after the signature) against B-B, with the authority's chain learnt first as the prompt
// learns it, and the bare time-stamp round trip it costs.
//
//   pdf_bench [size in MB, default 100]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "pdf/sign.h"
#include "pdf/writer/authority.h"
#include "pdf/writer/time_stamp.h"
#include "support/servers.h"
#include "support/softhsm.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

// Two bare time stamps from the authority at `url`, as a signing at B-LTA asks for them: in a
// process of their own, each on a connection of its own.
bench::ChildRun TwoTimeStamps(const std::string& url) {
  return bench::InChild([&] {
    const Bytes digest(32, 0x5A);
    return pdf::TimeStamp(url, digest) && pdf::TimeStamp(url, digest) ? 0 : 1;
  });
}

}  // namespace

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

  // The levels, each signing after what the prompt does while the person types: the chain's
  // CRLs fetched and, for B-LTA, the authority's chain learnt.
  test::TsaServer tsa(dir / "tsa");
  const std::string url = tsa.Url("/tsa");
  const auto signAt = [&](pdf::PadesLevel level) {
    const auto prepare = [&] {
      pki::PrefetchRevocation({test::User("alice").certificateDer});
      if (pdf::IsTimeStamped(level)) (void)pdf::CheckAuthority(url, pki::Clock::now(), pdf::SigningOptions{}.timeStampTimeout);
    };
    return bench::InChildAfter(prepare, [&] {
      auto r = pdf::SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                               {pki::Clock::now(), url, level});
      if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
      return r ? 0 : 1;
    });
  };
  // Taken in turns, as the machine's load varies: B-B, B-LTA and the two time stamps B-LTA
  // waits for, seven rounds, and the medians.
  std::vector<double> basic, archival, stamps, ratios;
  long basicPeak = 0, archivalPeak = 0;
  for (int round = 0; round < 7; ++round) {
    const auto b = signAt(pdf::PadesLevel::BB), a = signAt(pdf::PadesLevel::BLTA), t = TwoTimeStamps(url);
    if (b.status != 0 || a.status != 0 || t.status != 0) return 1;
    basic.push_back(b.millis);
    archival.push_back(a.millis);
    stamps.push_back(t.millis);
    ratios.push_back((a.millis - t.millis) / b.millis);
    basicPeak = std::max(basicPeak, b.peakKiB);
    archivalPeak = std::max(archivalPeak, a.peakKiB);
  }

  bench::Report("floor (read + SHA-256)", floor);
  bench::Report("SignApiPDF", ours);
  bench::Report("pdfsig -add-signature", pdfsig);
  std::printf("SignApiPDF / floor: %.2fx   pdfsig / SignApiPDF: %.2fx\n", ours.millis / floor.millis,
              pdfsig.millis / ours.millis);
  bench::Report("SignApiPDF at B-B (median)", {bench::Percentile(basic, 0.5), basicPeak, 0});
  bench::Report("SignApiPDF at B-LTA (median)", {bench::Percentile(archival, 0.5), archivalPeak, 0});
  std::printf("two bare time stamps (median): %.1f ms\n", bench::Percentile(stamps, 0.5));
  std::printf("(B-LTA - two time stamps) / B-B, median of the rounds: %.2fx (%.2fx to %.2fx); goal: at most 1.20x\n",
              bench::Percentile(ratios, 0.5), bench::Percentile(ratios, 0), bench::Percentile(ratios, 1));
  fs::remove_all(dir);
  return 0;
}
