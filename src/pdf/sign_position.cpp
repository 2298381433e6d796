#include "pdf/sign_position.h"

#include <openssl/objects.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>

#include "pdf/stamp/drawing.h"
#include "pdf/stamp/page.h"
#include "pdf/stamp/script.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

// The attribute's value as UTF-8 when it is a character string.
std::optional<std::string> CharacterString(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING: break;
    default: return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Two stamp pixels per unit of the rectangle, cut toward zero. A size of zero or less (or none
// at all) leaves the stamp its default; one past what an int holds is refused as too large.
int StampPixels(double units) {
  const double pixels = std::trunc(2 * units);
  if (!(pixels > 0)) return 0;
  return pixels >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(pixels);
}

PageStamp OnPage(const StampPosition& position, const Image* image = nullptr) {
  return {position.Page, position.X, position.Y, position.Width, position.Height, image};
}

// What the document must allow, before the token is taken: another signature at all, and the
// stamp whole on its page.
Status CheckDocumentTakesStamp(DocumentToSign& document, const StampPosition& position) {
  return document.Inspect<void>([&](QPDF& reader) -> Status {
    if (auto allowed = CheckChangesAllowed(reader); !allowed) return allowed;
    return CheckPlacement(reader, OnPage(position));
  });
}

// The script adds the stamp as page content, which validators count as a change to whatever an
// earlier signature signed: a document that carries a signature gets the stamp from the
// writer instead, as the new signature's own appearance.
Result<StampEngine> EngineFor(DocumentToSign& document, StampEngine engine) {
  if (engine == StampEngine::Native) return engine;
  auto signatures = document.CountSignatures();
  if (!signatures) return Fail(signatures.error());
  return *signatures > 0 ? StampEngine::Native : engine;
}

}  // namespace

SignerInfo ExtractSignerInfo(::X509* certificate) {
  SignerInfo info;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  std::optional<std::string> firstO, firstOU;  // the first character-string values
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const std::optional<std::string> value = CharacterString(X509_NAME_ENTRY_get_data(entry));
    const std::string text = value.value_or("");
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_surname: info.SN = text; break;
      case NID_givenName: info.G = text; break;
      case NID_title: info.T = text; break;
      case NID_organizationName:
        info.O = text;
        if (value && !firstO) firstO = value;
        break;
      case NID_organizationalUnitName:
        info.OU = text;
        if (value && !firstOU) firstOU = value;
        break;
      default: break;
    }
  }
  // A later attribute that is no character string empties the detail; the first value stands in.
  if (info.O.empty()) info.O = firstO.value_or("");
  if (info.OU.empty()) info.OU = firstOU.value_or("");
  return info;
}

Status CheckStampRequest(const StampPosition& position, DocumentToSign& document, bool coverImage, ByteView image) {
  if (auto taken = CheckDocumentTakesStamp(document, position); !taken) return taken;
  if (auto size = CheckStampSize(StampPixels(position.Width), StampPixels(position.Height)); !size) return size;
  if (coverImage && !image.empty()) {
    if (auto picture = DecodePicture(image); !picture) return Fail("image decode error: " + picture.error().message);
  }
  return {};
}

Result<SignedDocument> SignApiPositionPDF(DocumentToSign& document, crypto::PreparedToken token, const crypto::Pin& pin,
                                          const std::string& serial, const StampPosition& position, bool coverImage,
                                          ByteView image, const SigningOptions& options, StampEngine engine) {
  const std::string stampPath = document.path() + ".stamp.png";
  const std::string stampedPath = document.path() + ".stamped.pdf";
  // Declared before the token is taken, so the files go after the token is given back.
  std::optional<RemovedOnExit> stampFiles;
  if (auto taken = CheckDocumentTakesStamp(document, position); !taken) return Fail(taken.error());
  const auto stampedBy = EngineFor(document, engine);
  if (!stampedBy) return Fail(stampedBy.error());

  auto session = SigningSession::Begin(std::move(token), serial, pin, "тоон гэрчилгээ олдсонгүй", options);
  if (!session) return Fail(session.error());
  const ChosenCertificate& chosen = session->chosen();
  PrintSubjectAndIssuer(chosen.certificate.get());

  // The stamp shows the time the signature gives.
  const SignatureSettings settings = SettingsFor(SignatureKind::Approval, chosen);
  const SignerInfo info = ExtractSignerInfo(chosen.certificate.get());
  const ByteView picture = coverImage ? image : ByteView();
  auto stamp = DrawStamp(picture, StampPixels(position.Width), StampPixels(position.Height), info.SN, info.G, info.O,
                         info.OU, info.T, std::chrono::system_clock::from_time_t(settings.signingTime));
  if (!stamp) return Fail(stamp.error());

  if (*stampedBy == StampEngine::Native) {
    const PageStamp onPage = OnPage(position, &*stamp);
    return session->Write(document, document.signedPath(), settings, ReplacementFile::Keep::ForNow, &onPage);
  }

  auto png = EncodePng(*stamp);
  if (!png) return Fail(png.error());
  if (auto written = WriteReplacement(stampPath, 0644, *png); !written) {
    return Fail("stamp файл хадгалах алдаа: " + written.error().message);
  }
  stampFiles.emplace(std::vector<std::string>{stampedPath, stampPath});

  if (auto stamped = addStampWithPython(document.path(), stampedPath, stampPath, position.Page, position.X, position.Y,
                                        position.Width, position.Height);
      !stamped) {
    return Fail(stamped.error());
  }
  // The script's copy is a document of its own, read afresh.
  auto stamped = DocumentToSign::Open(stampedPath, "document");
  if (!stamped) return Fail(stamped.error());
  return session->Write(*stamped, document.signedPath(), settings, ReplacementFile::Keep::ForNow);
}

Result<SignedDocument> SignApiPositionPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                          const StampPosition& position, bool coverImage, ByteView image,
                                          const SigningOptions& options, StampEngine engine) {
  auto document = DocumentToSign::Open(source, "document");
  if (!document) return Fail(document.error());
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  return SignApiPositionPDF(*document, std::move(*token), pin, serial, position, coverImage, image, options, engine);
}

}  // namespace orvel::pdf
