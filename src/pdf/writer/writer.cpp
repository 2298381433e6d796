#include "pdf/writer/writer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pdf/writer/dss.h"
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
Result<DigestPtr> CopyAndHash(int source, std::uint64_t size, int output, const EVP_MD* md) {
  DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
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

// The signed copy as far as it is written: its length, the digest of all of it (each later
// update's digest goes on from there rather than reading the file again), and what the next
// update's cross-reference section builds on.
struct Copy {
  int fd;
  std::uint64_t size;
  DigestPtr hash;
  XrefBase base;
};

Status Append(Copy& copy, const Update& update) {
  // A reader of the copy moves the offset the descriptor shares with it.
  if (::lseek(copy.fd, static_cast<off_t>(copy.size), SEEK_SET) < 0) return Fail("pdf: the copy cannot be written");
  if (auto w = WriteAll(copy.fd, update.text); !w) return w;
  EVP_DigestUpdate(copy.hash.get(), update.text.data(), update.text.size());
  copy.size += update.text.size();
  copy.base = Following(copy.base, update.xrefAt);
  return {};
}

// A plan made by one of qpdf's walks, which throw for a document they cannot walk.
template <class F>
Result<Plan> Planned(F plan) {
  try {
    return plan();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

const std::string kReadBackFault = "pdf: the signed copy does not read back: ";

// A reader of the copy must not have had to repair what the source's reader did not.
Status NeedsNoRepair(QPDF& reader, bool sourceWasClean) {
  if (sourceWasClean && reader.anyWarnings()) return Fail(kReadBackFault + "its cross-reference needs repair");
  return {};
}

// The copy as a reader opens it: objects are read when they are asked for.
Result<std::unique_ptr<QPDF>> Reopen(int output) {
  const int copy = ::dup(output);
  FILE* stream = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    return Fail("pdf: the signed copy cannot be read back");
  }
  auto reader = std::make_unique<QPDF>();
  reader->setSuppressWarnings(true);
  try {
    reader->processFile("signed copy", stream, true);
    reader->getRoot();
  } catch (const std::exception& e) {
    return Fail(kReadBackFault + e.what());
  }
  return reader;
}

// A reader must find what was written where it was written: the signature dictionary with its
// /ByteRange, through the new cross-reference section, and without having to repair a document
// that needed no repair before.
Result<std::unique_ptr<QPDF>> ReadBack(int output, const SignedUpdate& update, bool sourceWasClean) {
  auto reader = Reopen(output);
  if (!reader) return Fail(reader.error());
  try {
    QPDFObjectHandle range = (*reader)->getObjectByObjGen(update.signature).getKey("/ByteRange");
    if (!range.isArray() || range.getArrayNItems() != 4) return Fail(kReadBackFault + "no signature");
    for (int i = 0; i < 4; ++i) {
      QPDFObjectHandle item = range.getArrayItem(i);
      if (!item.isInteger() || static_cast<std::uint64_t>(item.getIntValue()) != update.byteRange[i]) {
        return Fail(kReadBackFault + "the byte range moved");
      }
    }
  } catch (const std::exception& e) {
    return Fail(kReadBackFault + e.what());
  }
  if (auto repaired = NeedsNoRepair(**reader, sourceWasClean); !repaired) return Fail(repaired.error());
  return reader;
}

// B-LT's update: the document security store with `data`, planned on `reader`, the copy so far.
Result<std::unique_ptr<QPDF>> AppendDss(Copy& copy, QPDF& reader, const ValidationData& data, bool clean) {
  auto plan = Planned([&] { return PlanDss(reader, StringCrypt(reader), data); });
  if (!plan) return Fail(plan.error());
  auto update = LayUpdate(*plan, copy.base, copy.size);
  if (!update) return Fail(update.error());
  if (auto a = Append(copy, *update); !a) return Fail(a.error());
  auto written = Reopen(copy.fd);
  if (!written) return Fail(written.error());
  try {
    if (!(*written)->getRoot().getKey("/DSS").isDictionary()) return Fail(kReadBackFault + "no security store");
  } catch (const std::exception& e) {
    return Fail(kReadBackFault + e.what());
  }
  if (auto repaired = NeedsNoRepair(**written, clean); !repaired) return Fail(repaired.error());
  return written;
}

// B-LTA's update: a document time stamp over everything before it.
Status AppendDocumentTimeStamp(Copy& copy, QPDF& reader, const TimeStampFunction& timeStamp, bool clean) {
  SignatureSettings settings;
  settings.kind = SignatureKind::DocumentTimeStamp;
  auto plan = Planned([&] { return PlanUpdate(reader, settings, StringCrypt(reader)); });
  if (!plan) return Fail(plan.error());
  auto update = TimeStampUpdate(*plan, copy.base, copy.size, copy.hash.get(), timeStamp);
  if (!update) return Fail(update.error());
  if (auto a = Append(copy, *update); !a) return a;
  auto written = ReadBack(copy.fd, *update, clean);
  if (!written) return Fail(written.error());
  return {};
}

// What the signature's level adds after it. The time stamp's own chain is checked at B-T too,
// though nothing then keeps what it needs.
Status AddLongTermEvidence(Copy& copy, QPDF& reader, const SignedUpdate& signature, const Evidence& evidence,
                           bool clean) {
  if (!IsTimeStamped(evidence.level)) return {};
  ValidationData data = evidence.known;
  if (evidence.forToken) {
    auto more = evidence.forToken(signature.timeStampToken);
    if (!more) return Fail(more.error());
    data.Add(*more);
  }
  if (evidence.level < PadesLevel::BLT) return {};
  auto withDss = AppendDss(copy, reader, data, clean);
  if (!withDss) return Fail(withDss.error());
  if (evidence.level < PadesLevel::BLTA) return {};
  return AppendDocumentTimeStamp(copy, **withDss, evidence.timeStamp, clean);
}

}  // namespace

Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const Evidence& evidence, const SignFunction& sign,
                       const PageStamp* stamp) {
  auto base = ReadXrefBase(source, size);
  if (!base) return Fail(base.error());
  const StringCrypt crypt(reader);
  auto plan = Planned([&] { return PlanUpdate(reader, settings, crypt, stamp); });
  if (!plan) return Fail(plan.error());
  // qpdf warns when it had to recover the document's structure.
  const bool clean = base->prev && !reader.anyWarnings();
  if (!clean) InheritRecoveredTable(reader, *base);

  // The signer's digest, for the signature and for what its updates stamp after it.
  const auto scheme = SchemeOf(certificates.signer);
  if (!scheme) return Fail("pdf: the signer's key is of a kind nothing here signs with");
  auto hash = CopyAndHash(source, size, output, scheme->digest);
  if (!hash) return Fail(hash.error());
  Copy copy{output, size, std::move(*hash), std::move(*base)};
  auto update =
      SignUpdate(*plan, copy.base, copy.size, copy.hash.get(), certificates, evidence, settings.signingTime, sign);
  if (!update) return Fail(update.error());
  if (auto a = Append(copy, *update); !a) return a;
  auto written = ReadBack(output, *update, clean);
  if (!written) return Fail(written.error());
  return AddLongTermEvidence(copy, **written, *update, evidence, clean);
}

}  // namespace orvel::pdf
