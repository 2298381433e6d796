#pragma once
// Small helpers the benchmark programs share: timing, percentiles, a child's peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crypto/signing.h"
#include "support/softhsm.h"

namespace orvel::bench {

using Clock = std::chrono::steady_clock;

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[at];
}

// A scratch folder under /tmp holding the test users' token, which the test module then shows
// (its "a token" scenario). With `asHome`, HOME is the folder too, for what writes beside the
// person's files.
inline std::filesystem::path TokenFolder(const std::string& name, bool asHome) {
  std::string pattern = "/tmp/orvel-" + name + "-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  if (asHome) ::setenv("HOME", dir.c_str(), 1);
  test::BuildTestToken(dir / "token");
  std::ofstream(dir / "scenario") << "a token\n";
  ::setenv("ORVEL_P11_SCENARIO", (dir / "scenario").c_str(), 1);
  return dir;
}

// The bare token operation a signing request stands for: discovery, login, key search, the
// signature, logout, finalize.
inline Result<Bytes> SignOnFreshToken(ByteView data, const crypto::X509& signer) {
  auto op = crypto::TokenOperation::Open();
  if (!op) return std::unexpected(op.error());
  const crypto::Pin pin(test::kUserPin);
  crypto::LoginScope login(op->handle(), pin);
  if (!login.status()) return std::unexpected(login.status().error());
  return P_Sign(login, data, signer);
}

struct ChildRun {
  double millis = 0;
  long peakKiB = 0;
  int status = 0;
};

// Runs `work` in a child process: its wall time and its own peak resident memory.
inline ChildRun InChild(const std::function<int()>& work) {
  std::fflush(stdout);  // or the child's first flush writes the parent's buffered lines again
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {Millis(Clock::now() - start), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs `prepare`, then `work`, in a child process: the wall time of `work` alone (what the
// person waits for once `prepare` has run while the prompt showed), and the child's peak
// resident memory.
inline ChildRun InChildAfter(const std::function<void()>& prepare, const std::function<int()>& work) {
  int ready[2];
  if (::pipe(ready) != 0) return {0, 0, -1};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    prepare();
    const char go = 1;
    if (::write(ready[1], &go, 1) != 1) ::_exit(1);
    ::_exit(work());
  }
  ::close(ready[1]);
  char go = 0;
  const bool prepared = ::read(ready[0], &go, 1) == 1;
  const auto start = Clock::now();
  ::close(ready[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {Millis(Clock::now() - start), usage.ru_maxrss, prepared && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A one-page PDF whose content stream holds `bytes` bytes of comment lines.
inline void WriteLargePdf(const std::filesystem::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<size_t> offsets;
  const auto object = [&](const std::string& text) {
    offsets.push_back(static_cast<size_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n" << text << "\nendobj\n";
  };
  out << "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
  offsets.push_back(static_cast<size_t>(out.tellp()));
  out << "4 0 obj\n<< /Length " << bytes << " >>\nstream\n";
  const std::string line = "% " + std::string(77, 'x') + "\n";
  size_t written = 0;
  while (written + line.size() <= bytes) {
    out << line;
    written += line.size();
  }
  out << std::string(bytes - written, '\n') << "\nendstream\nendobj\n";
  const size_t xref = static_cast<size_t>(out.tellp());
  out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f\r\n";
  for (const size_t o : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", o);
    out << entry;
  }
  out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

}  // namespace orvel::bench
