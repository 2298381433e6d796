// Checking the signature of a large PDF as -verify checks it: wall time and peak memory against
// the floor measured in the same run (reading the file once and hashing it with SHA-256), and
// against pdfsig checking the same signature. The document is signed on the test token first;
// the CRLs the signature does not carry come from the test CRL server (bench/run.sh starts it).
// Each is timed in rounds of its own, taking turns, and the median kept.
//
//   verify_bench [size in MB, default 100] [rounds, default 5]
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pdf/sign.h"
#include "pdf/verify/verify.h"
#include "support/softhsm.h"

namespace fs = std::filesystem;
using namespace orvel;

namespace {

// The round of median time, with its peak memory.
bench::ChildRun Median(std::vector<bench::ChildRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.millis < b.millis; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const fs::path dir = bench::TokenFolder("verify-bench", false);

  const fs::path source = dir / "large.pdf";
  bench::WriteLargePdf(source, megabytes << 20);
  auto signedCopy = pdf::SignApiPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, {});
  if (!signedCopy) {
    std::fprintf(stderr, "%s\n", signedCopy.error().message.c_str());
    return 1;
  }
  const fs::path file = signedCopy->path;
  std::printf("document: %.1f MiB, signed\n", fs::file_size(file) / 1048576.0);

  const std::string peer = "pdfsig -nocert " + file.string() + " >/dev/null 2>&1";
  std::vector<bench::ChildRun> floor, ours, pdfsig;
  for (int i = 0; i < rounds; ++i) {
    floor.push_back(bench::InChild([&] { return bench::HashFileOnce(file); }));
    ours.push_back(bench::InChild([&] {
      const auto report = pdf::verify::VerifyFile(file);
      return report ? pdf::verify::ExitStatus(*report) : 2;
    }));
    pdfsig.push_back(bench::InChild([&] { return std::system(peer.c_str()) == 0 ? 0 : 1; }));
  }
  const auto f = Median(floor), o = Median(ours), p = Median(pdfsig);
  bench::Report("floor (read + SHA-256)", f);
  bench::Report("VerifyFile", o);
  bench::Report("pdfsig -nocert", p);
  std::printf("VerifyFile / floor: %.2fx   pdfsig / VerifyFile: %.2fx   memory over the floor's: %.1f MiB\n",
              o.millis / f.millis, p.millis / o.millis, (o.peakKiB - f.peakKiB) / 1024.0);
  fs::remove_all(dir);
  return o.status;
}
