#include "pdf/writer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "pdf/string_crypt.h"
#include "pdf/xref.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

constexpr size_t kChunk = 1 << 20;

// The signed-copy file, emptied again unless the writing got all the way through.
class OutputGuard {
 public:
  explicit OutputGuard(int fd) : fd_(fd) {}
  ~OutputGuard() {
    if (!done_) {
      (void)!::ftruncate(fd_, 0);
      ::lseek(fd_, 0, SEEK_SET);
    }
  }
  void Done() { done_ = true; }

 private:
  int fd_;
  bool done_ = false;
};

// Appends source bytes [at, at + n) to the output; the kernel copies them where it can, which
// spares a pass through user space. `chunk` holds the same bytes for systems where it cannot.
Status CopyRange(int source, std::uint64_t at, int output, const std::uint8_t* chunk, size_t n) {
#if defined(__linux__)
  loff_t from = static_cast<loff_t>(at);
  size_t left = n;
  while (left > 0) {
    const ssize_t copied = ::copy_file_range(source, &from, output, nullptr, left, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    left -= static_cast<size_t>(copied);
  }
  if (left == 0) return {};
  return WriteAll(output, chunk + (n - left), left);
#else
  (void)source, (void)at;
  return WriteAll(output, chunk, n);
#endif
}

using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Copies the source to the output and hashes it on the way: one read of the document.
Result<DigestPtr> CopyAndHash(int source, std::uint64_t size, int output) {
  DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size - at));
    if (auto r = ReadAt(source, at, buffer.data(), n); !r) return Fail(r.error());
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    if (auto w = CopyRange(source, at, output, buffer.data(), n); !w) return Fail(w.error());
    at += n;
  }
  return ctx;
}

}  // namespace

Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const SignFunction& sign) {
  OutputGuard guard(output);
  auto base = ReadXrefBase(source, size);
  if (!base) return Fail(base.error());
  const StringCrypt crypt(reader);
  Result<Plan> plan = [&]() -> Result<Plan> {
    try {
      return PlanUpdate(reader, settings, crypt);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  if (!plan) return Fail(plan.error());
  // qpdf warns when it had to recover the document's structure.
  if (!base->prev || reader.anyWarnings()) InheritRecoveredTable(reader, *base);

  auto hash = CopyAndHash(source, size, output);
  if (!hash) return Fail(hash.error());
  auto update = SignUpdate(*plan, *base, size, hash->get(), certificates, settings.signingTime, sign);
  if (!update) return Fail(update.error());
  if (auto w = WriteAll(output, *update); !w) return w;
  guard.Done();
  return {};
}

}  // namespace orvel::pdf
