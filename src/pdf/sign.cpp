#include "pdf/sign.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <qpdf/QPDF.hh>

#include "crypto/login.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "pdf/stamp/page.h"
#include "pdf/writer/writer.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

std::string NameText(X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The document opened by the PDF reader from the already open source; its messages name it
// `description`.
Result<std::unique_ptr<QPDF>> OpenReader(int source, const std::string& description) {
  const int fd = ::dup(source);
  FILE* stream = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    return Fail("open " + description + ": " + std::strerror(errno));
  }
  auto reader = std::make_unique<QPDF>();
  reader->setSuppressWarnings(true);
  try {
    // Only documents that the empty user password opens.
    reader->processFile(description.c_str(), stream, true, "");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return reader;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The window's and the service's plain signings; they differ in the signature kind and what
// they report.
enum class Caller { Window, Service };

Result<SignedDocument> SignDocument(DocumentToSign& document, crypto::PreparedToken token, const crypto::Pin& pin,
                                    const std::string& serial, const SigningOptions& options, Caller caller) {
  auto session = SigningSession::Begin(std::move(token), serial, pin, "Тоон гэрчилгээ олдсонгүй.", options);
  if (!session) return Fail(session.error());
  const ChosenCertificate& chosen = session->chosen();
  if (caller == Caller::Service) {
    std::printf("=== LEAF CERT ===\n");
    PrintSubjectAndIssuer(chosen.certificate.get());
  }
  const SignatureSettings settings =
      SettingsFor(caller == Caller::Window ? SignatureKind::Certification : SignatureKind::Approval, chosen);
  // The service's copy is read back and removed at once: only the person's own file is synced.
  const auto keep = caller == Caller::Window ? ReplacementFile::Keep::Durably : ReplacementFile::Keep::ForNow;
  return session->Write(document, document.signedPath(), settings, keep);
}

}  // namespace

DocumentToSign::DocumentToSign(std::string path, std::string signedPath, UniqueFd source,
                               const struct stat& identity, std::unique_ptr<QPDF> reader)
    : path_(std::move(path)),
      signedPath_(std::move(signedPath)),
      source_(std::move(source)),
      identity_(identity),
      reader_(std::move(reader)) {}
DocumentToSign::DocumentToSign(DocumentToSign&&) noexcept = default;
DocumentToSign::~DocumentToSign() = default;

Result<DocumentToSign> DocumentToSign::Open(const std::string& path, const std::string& description) {
  auto signedPath = SignedCopyPath(path);
  if (!signedPath) return Fail(signedPath.error());
  // Before anything holds the token: a source that is not a plain file must not hold it.
  auto source = OpenRegularFile(path);
  if (!source) return Fail(source.error());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  auto reader = OpenReader(source->get(), description);
  if (!reader) return Fail(reader.error());
  return DocumentToSign(path, std::move(*signedPath), std::move(*source), st, std::move(*reader));
}

Result<int> DocumentToSign::CountPages() {
  // Counted by the walk the stamp's placement takes, which repairs nothing in the reader the
  // writer then works from (qpdf's own page list may). A damaged page the walk meets is a
  // warning the writer sees, and it then keeps the recovered cross-reference, as it does for
  // any document qpdf had to repair. The signature's field sits on the first page, so a
  // document without one is refused here, before anyone is asked for a PIN.
  try {
    QPDFObjectHandle first = FindPage(*reader_, 1);
    if (!first.isDictionary() || !first.isIndirect()) return Fail("pdf: the document has no first page");
    return static_cast<int>(PageCount(*reader_));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<int> DocumentToSign::CountSignatures() {
  return Inspect<int>([](QPDF& reader) -> Result<int> { return SignatureCount(reader); });
}

SigningSession::SigningSession(crypto::PreparedToken token, ChosenCertificate chosen, const crypto::Pin& pin,
                               PadesLevel level, std::optional<TimeStampAuthority> authority)
    : chosen_(std::move(chosen)),
      signer_(std::move(token), chosen_.record, pin),
      level_(level),
      authority_(std::move(authority)) {}

Result<SigningSession> SigningSession::Begin(crypto::PreparedToken token, const std::string& serial,
                                             const crypto::Pin& pin, const std::string& notFound,
                                             const SigningOptions& options) {
  auto record = token.Choose(crypto::SerialText(serial), {.notFound = notFound});
  if (!record) return Fail(record.error());
  CertPtr certificate = ParseDerCertificate(record->Value);
  if (!certificate) return Fail("x509: malformed certificate");
  // A signing client must not make a PDF signature that its own data signing would refuse.
  auto verified = pki::Verify(record->Value, options.crlSince);
  if (!verified) {
    logger::Line("certificate verification failed:", verified.error().message);
    return Fail(verified.error());
  }
  ChosenCertificate chosen{std::move(*record), std::move(certificate), std::move(verified->chains),
                           std::move(verified->revocations)};
  const PadesLevel level = LevelFor(options.level, !options.timeStampAuthority.empty());
  SigningSession session(std::move(token), std::move(chosen), pin, level, std::nullopt);
  if (!IsTimeStamped(level)) return session;

  // The authority's chain is signed into the signature with the signer's, so it is checked
  // before. It was learnt, and its CRLs fetched, while the prompt showed (or the window listed
  // the certificates), as the signer's were. An authority that has not answered yet must not
  // keep other signings from the token: the token goes back while it is waited for, and the
  // signer takes it again (the same one, by its serial) for the signature.
  if (!AuthorityLearnt(options.timeStampAuthority)) session.signer_.GiveBack();
  auto checked = CheckAuthority(options.timeStampAuthority, options.crlSince, options.timeStampTimeout);
  if (!checked) return Fail(checked.error());
  session.authority_ = std::move(*checked);
  return session;
}

void PrintSubjectAndIssuer(::X509* certificate) {
  std::printf("Subject: %s\nIssuer : %s\n", NameText(X509_get_subject_name(certificate)).c_str(),
              NameText(X509_get_issuer_name(certificate)).c_str());
  std::fflush(stdout);
}

SignatureSettings SettingsFor(SignatureKind kind, const ChosenCertificate& chosen) {
  SignatureSettings settings;
  settings.kind = kind;
  settings.signerName = chosen.record.CN;
  if (kind == SignatureKind::Approval) {
    settings.location = "Mongolia";
    settings.reason = "Approved document";
  }
  settings.signingTime = std::time(nullptr);
  return settings;
}

Result<SignedDocument> SigningSession::Write(DocumentToSign& document, const std::string& signedPath,
                                             const SignatureSettings& settings, ReplacementFile::Keep keep,
                                             const PageStamp* stamp) {
  struct stat target {};
  if (::stat(signedPath.c_str(), &target) == 0 && SameFile(document.identity_, target)) {
    return Fail("Гарын үсэг зурсан хуулбарын нэр эх файлыг заасан тул зурах боломжгүй: " + signedPath);
  }
  auto output = ReplacementFile::Create(signedPath, 0666);
  if (!output) return Fail(output.error());
  QPDF& reader = *document.reader_;
  SignatureSettings used = settings;
  if (settings.kind == SignatureKind::Certification) {
    const auto signatures = document.CountSignatures();
    if (!signatures) return Fail(signatures.error());
    if (*signatures > 0) used = SettingsFor(SignatureKind::Approval, chosen_);
  }

  SignerCertificates certificates{chosen_.certificate.get(), {}};
  const pki::Chain& chain = chosen_.chains.front();
  for (size_t i = 1; i < chain.size(); ++i) certificates.issuers.push_back(chain[i].get());
  const Evidence evidence = EvidenceFor(level_, chain, chosen_.revocations, authority_);
  // Nothing after a signature needs the token: it goes back at once, before any time stamp is
  // fetched or the copy written.
  const SignFunction sign = [this](ByteView attributes) {
    auto signature = signer_.Sign(attributes);
    signer_.GiveBack();
    return signature;
  };
  if (auto written = WriteSignedCopy(document.source_.get(), static_cast<std::uint64_t>(document.identity_.st_size),
                                     reader, output->fd(), used, certificates, evidence, sign, stamp);
      !written) {
    return Fail(written.error());
  }
  if (auto committed = output->Commit(keep); !committed) return Fail(committed.error());
  return SignedDocument{signedPath, std::move(chosen_.certificate)};
}

HsmSigner::HsmSigner(crypto::PreparedToken token, crypto::X509 cert, crypto::Pin pin)
    : tokenSerial_(token.Serial()), cert_(std::move(cert)), pin_(std::move(pin)) {
  token_.emplace(std::move(token));
}

Result<Bytes> HsmSigner::Sign(ByteView signedAttributes) {
  if (!token_) {
    auto again = crypto::PreparedToken::Prepare();
    if (!again) return Fail(again.error());
    token_.emplace(std::move(*again));
  }
  if (token_->Serial() != tokenSerial_) return Fail(std::string(crypto::kTokenChanged));
  auto login = token_->LogIn(pin_);
  if (!login) return Fail(login.error());
  return P_Sign(*login, signedAttributes, cert_);
}

bool HasPdfExtension(std::string_view path) {
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  return name.size() >= 4 && std::ranges::equal(name.substr(name.size() - 4), std::string_view(".pdf"), {}, lower);
}

Result<std::string> SignedCopyPath(const std::string& source) {
  if (!HasPdfExtension(source)) {
    return Fail("Гарын үсэг зурсан хуулбарт нэр өгөх боломжгүй: файлын нэр \".pdf\"-ээр төгсөх ёстой.");
  }
  return source.substr(0, source.size() - 4) + ".signed.pdf";
}

Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                            const SigningOptions& options) {
  auto document = DocumentToSign::Open(source, source);
  if (!document) return Fail(document.error());
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  auto result = SignDocument(*document, std::move(*token), pin, serial, options, Caller::Window);
  if (!result) return Fail(result.error());
  return std::move(result->path);
}

Result<SignedDocument> SignApiPDF(DocumentToSign& document, crypto::PreparedToken token, const crypto::Pin& pin,
                                  const std::string& serial, const SigningOptions& options) {
  return SignDocument(document, std::move(token), pin, serial, options, Caller::Service);
}

Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                  const SigningOptions& options) {
  auto document = DocumentToSign::Open(source, "document");
  if (!document) return Fail(document.error());
  auto token = crypto::PreparedToken::Prepare();
  if (!token) return Fail(token.error());
  return SignApiPDF(*document, std::move(*token), pin, serial, options);
}

}  // namespace orvel::pdf
