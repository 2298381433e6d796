#include "pdf/writer/byte_range.h"

#include <memory>

#include "pdf/writer/cms.h"
#include "pdf/writer/syntax.h"

namespace orvel::pdf {
namespace {

constexpr size_t kByteRangeWidth = 64;  // "0 A B C" padded with blanks: any 64-bit offsets fit
// A time-stamp token with the authority's certificate and chain is a few kilobytes.
constexpr size_t kTimeStampRoom = 8192;

struct Layout {
  std::string text;
  QPDFObjGen signature;
  size_t byteRangeAt = 0;  // the blank field inside "/ByteRange [ ... ]"
  size_t contentsAt = 0;   // the "<" of /Contents
  size_t contentsLength = 0;
  std::array<std::uint64_t, 4> byteRange{};
  std::uint64_t xrefAt = 0;
};

Result<Layout> Lay(const Plan& plan, size_t contentsHexDigits, std::uint64_t sourceSize, const XrefBase& base) {
  Layout layout;
  std::string& t = layout.text;
  if (!base.endsWithNewline) t += '\n';
  std::vector<XrefRow> rows;
  // Offsets as the source counts them (from its header); the byte range counts from the file's
  // first byte.
  const std::uint64_t updateAt = sourceSize - base.headerAt;
  for (const auto& object : plan.objects) {
    rows.push_back({object.id.getObj(), object.id.getGen(), 1, updateAt + t.size(), object.id.getGen()});
    t += std::to_string(object.id.getObj()) + " " + std::to_string(object.id.getGen()) + " obj\n";
    if (object.isSignature) {
      layout.signature = object.id;
      t += plan.signatureHead + "/ByteRange [";
      layout.byteRangeAt = t.size();
      t += std::string(kByteRangeWidth, ' ') + "]\n/Contents ";
      layout.contentsAt = t.size();
      t += '<' + std::string(contentsHexDigits, '0') + '>';
      layout.contentsLength = t.size() - layout.contentsAt;
      t += plan.signatureTail;
    } else {
      t += object.body;
    }
    t += "\nendobj\n";
  }
  layout.xrefAt = updateAt + t.size();
  if (auto x = AppendCrossReference(t, std::move(rows), base, plan.trailerEntries, plan.size, layout.xrefAt); !x) {
    return Fail(x.error());
  }
  return layout;
}

void FillByteRange(Layout& layout, std::uint64_t sourceSize) {
  const std::uint64_t total = sourceSize + layout.text.size();
  const std::uint64_t a = sourceSize + layout.contentsAt;
  const std::uint64_t b = a + layout.contentsLength;
  layout.byteRange = {0, a, b, total - b};
  const std::string range = "0 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(total - b);
  layout.text.replace(layout.byteRangeAt, range.size(), range);
}

// The source's hash carried on over the update around the /Contents room.
Bytes DigestOfUpdate(const EVP_MD_CTX* sourceHash, const Layout& layout) {
  DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(ctx.get(), sourceHash);
  EVP_DigestUpdate(ctx.get(), layout.text.data(), layout.contentsAt);
  const size_t after = layout.contentsAt + layout.contentsLength;
  EVP_DigestUpdate(ctx.get(), layout.text.data() + after, layout.text.size() - after);
  Bytes digest(static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get())));
  EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr);
  return digest;
}

size_t DerLength(::X509* cert) {
  return static_cast<size_t>(i2d_X509(cert, nullptr));
}

Bytes Sha256(ByteView bytes) {
  Bytes digest(32);
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// What fills the /Contents room, made from the digest of the bytes around it.
using ContentsFunction = std::function<Result<Bytes>(ByteView digest)>;

// `plan` laid out with `room` bytes in /Contents, filled with what `make` gives.
Result<SignedUpdate> FillRoom(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                              const EVP_MD_CTX* sourceHash, size_t room, const ContentsFunction& make) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto layout = Lay(plan, room * 2, sourceSize, base);
    if (!layout) return Fail(layout.error());
    FillByteRange(*layout, sourceSize);
    auto contents = make(DigestOfUpdate(sourceHash, *layout));
    if (!contents) return Fail(contents.error());
    if (contents->size() > room) {
      room = contents->size() + 1024;
      continue;
    }
    std::string hex;
    AppendHexString(hex, ToString(*contents));
    // Over the zeros after "<": what the contents do not fill stays zero padding.
    layout->text.replace(layout->contentsAt + 1, hex.size() - 2, hex, 1, hex.size() - 2);
    SignedUpdate update;
    update.text = std::move(layout->text);
    update.xrefAt = layout->xrefAt;
    update.signature = layout->signature;
    update.byteRange = layout->byteRange;
    return update;
  }
  return Fail("failed to replace signature: the signature does not fit the space reserved for it");
}

}  // namespace

Result<SignedUpdate> SignUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                               const EVP_MD_CTX* sourceHash, const SignerCertificates& certificates,
                               const Evidence& evidence, std::time_t signingTime, const SignFunction& sign) {
  std::vector<ByteView> crls, ocsps;
  for (const auto& crl : evidence.known.revocations.crls) crls.push_back(crl->der);
  for (const auto& answer : evidence.known.revocations.ocsps) ocsps.push_back(answer->der());
  const bool stamped = IsTimeStamped(evidence.level);
  if (stamped && !evidence.timeStamp) return Fail("pdf: a time-stamped level without a time-stamp authority");
  // Room for one signature in the normal case: the certificates, the CRLs, the time stamp, the
  // signature and the attributes, with margin.
  size_t room = DerLength(certificates.signer) + 512 + 4096;
  for (::X509* c : certificates.issuers) room += DerLength(c);
  for (const ByteView crl : crls) room += crl.size();
  for (const ByteView answer : ocsps) room += answer.size();
  if (stamped) room += kTimeStampRoom;
  const auto scheme = SchemeOf(certificates.signer);
  if (!scheme) return Fail("pdf: the signer's key is of a kind nothing here signs with");
  Bytes token;
  auto update = FillRoom(plan, base, sourceSize, sourceHash, room, [&](ByteView digest) -> Result<Bytes> {
    const Bytes attributes =
        SignedAttributes(digest, certificates.signer, static_cast<std::int64_t>(signingTime), crls, ocsps);
    auto fromToken = sign(attributes);
    if (!fromToken) {
      return Fail("failed to replace signature: failed to create signature: add signer chain: " +
                  fromToken.error().message);
    }
    // The value as the signer information carries it, which the signature's time stamp covers:
    // an ECDSA signature in its DER form.
    auto signature = scheme->kind == SignatureScheme::Kind::Ecdsa ? EcdsaSignatureDer(*fromToken) : std::move(fromToken);
    if (!signature) return Fail(signature.error());
    token.clear();
    if (stamped) {
      auto stamp = evidence.timeStamp(Sha256(*signature));
      if (!stamp) return Fail(stamp.error());
      token = std::move(*stamp);
    }
    return SignedData(*scheme, attributes, *signature, certificates.signer, certificates.issuers, token);
  });
  if (!update) return Fail(update.error());
  update->timeStampToken = std::move(token);
  return update;
}

Result<SignedUpdate> TimeStampUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                                     const EVP_MD_CTX* sourceHash, const TimeStampFunction& timeStamp) {
  return FillRoom(plan, base, sourceSize, sourceHash, kTimeStampRoom, timeStamp);
}

Result<Update> LayUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize) {
  auto layout = Lay(plan, 0, sourceSize, base);
  if (!layout) return Fail(layout.error());
  return Update{std::move(layout->text), layout->xrefAt};
}

}  // namespace orvel::pdf
