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

#include "crypto/discovery.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "pdf/time_stamp.h"
#include "pdf/writer.h"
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

enum class Caller { Window, Service };

// What the window and the service share; they differ in the signature kind and what they
// report.
Result<SignedDocument> SignDocument(const std::string& sourcePath, const crypto::Pin& pin, const std::string& serial,
                                    const SigningOptions& options, Caller caller) {
  const auto signedPath = SignedCopyPath(sourcePath);
  if (!signedPath) return Fail(signedPath.error());
  // Before the token is taken: a source that is not a plain file must not hold it.
  auto source = OpenRegularFile(sourcePath);
  if (!source) return Fail(source.error());

  auto operation = crypto::TokenOperation::Open();
  if (!operation) return Fail(operation.error());
  auto chosen = ChooseSigningCertificate(operation->handle(), serial, "Тоон гэрчилгээ олдсонгүй.", options.crlSince);
  if (!chosen) return Fail(chosen.error());
  if (caller == Caller::Service) {
    std::printf("=== LEAF CERT ===\n");
    PrintSubjectAndIssuer(chosen->certificate.get());
  }

  HsmSigner signer(operation->handle(), chosen->record, pin);
  const SignatureSettings settings =
      SettingsFor(caller == Caller::Window ? SignatureKind::Certification : SignatureKind::Approval, *chosen);
  // The service's copy is read back and removed at once: only the person's own file is synced.
  const auto keep = caller == Caller::Window ? ReplacementFile::Keep::Durably : ReplacementFile::Keep::ForNow;
  // The service's document is a temporary file whose name means nothing to the web page.
  const std::string description = caller == Caller::Window ? sourcePath : "document";
  if (auto written = WriteSignedFile(source->get(), sourcePath, description, *signedPath, settings, *chosen, signer,
                                     options, keep);
      !written) {
    return Fail(written.error());
  }
  return SignedDocument{*signedPath, std::move(chosen->certificate)};
}

}  // namespace

Result<ChosenCertificate> ChooseSigningCertificate(crypto::hsm& token, const std::string& serial,
                                                   const std::string& notFound, pki::Clock::time_point crlSince) {
  auto record = crypto::ChooseCertificate(token, crypto::SerialText(serial), {.notFound = notFound});
  if (!record) return Fail(record.error());
  CertPtr certificate = ParseDerCertificate(record->Value);
  if (!certificate) return Fail("x509: malformed certificate");
  // A signing client must not make a PDF signature that its own data signing would refuse.
  auto verified = pki::Verify(record->Value, crlSince);
  if (!verified) {
    logger::Line("certificate verification failed:", verified.error().message);
    return Fail(verified.error());
  }
  return ChosenCertificate{std::move(*record), std::move(certificate), std::move(verified->chains),
                           std::move(verified->crl)};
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

Status WriteSignedFile(int source, const std::string& sourcePath, const std::string& description,
                       const std::string& signedPath, const SignatureSettings& settings,
                       const ChosenCertificate& chosen, HsmSigner& signer, const SigningOptions& options,
                       ReplacementFile::Keep keep, const PageStamp* stamp) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return Fail("stat " + sourcePath + ": " + std::strerror(errno));
  struct stat target {};
  if (::stat(signedPath.c_str(), &target) == 0 && SameFile(st, target)) {
    return Fail("Гарын үсэг зурсан хуулбарын нэр эх файлыг заасан тул зурах боломжгүй: " + signedPath);
  }
  auto output = ReplacementFile::Create(signedPath, 0666);
  if (!output) return Fail(output.error());
  auto reader = OpenReader(source, description);
  if (!reader) return Fail(reader.error());
  const SignatureSettings& used = settings.kind == SignatureKind::Certification && SignatureCount(**reader) > 0
                                      ? SettingsFor(SignatureKind::Approval, chosen)
                                      : settings;

  SignerCertificates certificates{chosen.certificate.get(), {}};
  const pki::Chain& chain = chosen.chains.front();
  for (size_t i = 1; i < chain.size(); ++i) certificates.issuers.push_back(chain[i].get());
  Evidence evidence;
  if (chosen.crl) evidence.crls.push_back(chosen.crl->der);
  if (!options.timeStampAuthority.empty()) {
    evidence.timeStamp = [&url = options.timeStampAuthority](ByteView value) { return TimeStamp(url, value); };
  }
  if (auto written = WriteSignedCopy(source, static_cast<std::uint64_t>(st.st_size), **reader, output->fd(), used,
                                     certificates, evidence,
                                     [&signer](ByteView attributes) { return signer.Sign(attributes); }, stamp);
      !written) {
    return written;
  }
  return output->Commit(keep);
}

Result<Bytes> HsmSigner::Sign(ByteView signedAttributes) { return P_Sign(token_, pin_, signedAttributes, cert_); }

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

Result<DocumentFacts> InspectDocument(const std::string& path, const std::string& description) {
  auto source = OpenRegularFile(path);
  if (!source) return Fail("open " + description + ": not a readable file");
  auto reader = OpenReader(source->get(), description);
  if (!reader) return Fail(reader.error());
  try {
    return DocumentFacts{static_cast<int>((*reader)->getAllPages().size())};
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                            const SigningOptions& options) {
  auto result = SignDocument(source, pin, serial, options, Caller::Window);
  if (!result) return Fail(result.error());
  return std::move(result->path);
}

Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                  const SigningOptions& options) {
  return SignDocument(source, pin, serial, options, Caller::Service);
}

}  // namespace orvel::pdf
