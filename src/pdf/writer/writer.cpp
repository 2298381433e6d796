#include "pdf/writer/writer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pdf/writer/string_crypt.h"
#include "pdf/writer/xref.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

constexpr size_t kChunk = 1 << 20;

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
  // macOS: no call copies a range between two descriptors. fcopyfile(3) copies a whole file
  // from the descriptors' current offsets, and clonefile(2) makes a new file while ours is the
  // open temporary one; the chunk is in memory for the digest anyway.
  (void)source, (void)at;
  return WriteAll(output, chunk, n);
#endif
}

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

// A reader must find what was written where it was written: the signature dictionary with its
// /ByteRange, through the new cross-reference section, and without having to repair a document
// that needed no repair before.
Status ReadBack(int output, const SignedUpdate& update, bool sourceWasClean) {
  const int copy = ::dup(output);
  FILE* stream = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    return Fail("pdf: the signed copy cannot be read back");
  }
  const std::string fault = "pdf: the signed copy does not read back: ";
  try {
    QPDF reader;
    reader.setSuppressWarnings(true);
    reader.processFile("signed copy", stream, true);
    QPDFObjectHandle range = reader.getObjectByObjGen(update.signature).getKey("/ByteRange");
    if (!range.isArray() || range.getArrayNItems() != 4) return Fail(fault + "no signature");
    for (int i = 0; i < 4; ++i) {
      QPDFObjectHandle item = range.getArrayItem(i);
      if (!item.isInteger() || static_cast<std::uint64_t>(item.getIntValue()) != update.byteRange[i]) {
        return Fail(fault + "the byte range moved");
      }
    }
    if (sourceWasClean && reader.anyWarnings()) return Fail(fault + "its cross-reference needs repair");
  } catch (const std::exception& e) {
    return Fail(fault + e.what());
  }
  return {};
}

}  // namespace

Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const Evidence& evidence, const SignFunction& sign,
                       const PageStamp* stamp) {
  auto base = ReadXrefBase(source, size);
  if (!base) return Fail(base.error());
  const StringCrypt crypt(reader);
  Result<Plan> plan = [&]() -> Result<Plan> {
    try {
      return PlanUpdate(reader, settings, crypt, stamp);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  if (!plan) return Fail(plan.error());
  // qpdf warns when it had to recover the document's structure.
  const bool clean = base->prev && !reader.anyWarnings();
  if (!clean) InheritRecoveredTable(reader, *base);

  auto hash = CopyAndHash(source, size, output);
  if (!hash) return Fail(hash.error());
  auto update = SignUpdate(*plan, *base, size, hash->get(), certificates, evidence, settings.signingTime, sign);
  if (!update) return Fail(update.error());
  if (auto w = WriteAll(output, update->text); !w) return w;
  return ReadBack(output, *update, clean);
}

}  // namespace orvel::pdf
