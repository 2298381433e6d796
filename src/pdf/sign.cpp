#include "pdf/sign.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <qpdf/QPDF.hh>

#include "crypto/discovery.h"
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

// The document opened by the PDF reader from the already open source.
Result<std::unique_ptr<QPDF>> OpenReader(int source, const std::string& path) {
  const int fd = ::dup(source);
  FILE* stream = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  auto reader = std::make_unique<QPDF>();
  reader->setSuppressWarnings(true);
  try {
    // Only documents that the empty user password opens.
    reader->processFile(path.c_str(), stream, true, "");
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
                                    Caller caller) {
  const std::string signedPath = SignedCopyPath(sourcePath);
  // Without ".pdf" in the path the signed copy would be the source itself.
  if (signedPath == sourcePath) {
    return Fail(
        "Гарын үсэг зурсан хуулбарын нэр эх файлынхтай ижил болох тул зурах боломжгүй: файлын нэрэнд \".pdf\" "
        "байх ёстой.");
  }
  // Before the token is taken: a source that is not a plain file must not hold it.
  auto source = OpenRegularFile(sourcePath);
  if (!source) return Fail(source.error());

  auto operation = crypto::TokenOperation::Open();
  if (!operation) return Fail(operation.error());
  auto chosen = ChooseSigningCertificate(operation->handle(), serial, "Тоон гэрчилгээ олдсонгүй.");
  if (!chosen) return Fail(chosen.error());
  if (caller == Caller::Service) {
    std::printf("=== LEAF CERT ===\n");
    PrintSubjectAndIssuer(chosen->certificate.get());
  }

  HsmSigner signer(operation->library(), operation->handle(), chosen->record, pin);
  const SignatureSettings settings =
      SettingsFor(caller == Caller::Window ? SignatureKind::Certification : SignatureKind::Approval, *chosen);
  // The service's copy is read back and removed at once: only the person's own file is synced.
  const auto keep = caller == Caller::Window ? ReplacementFile::Keep::Durably : ReplacementFile::Keep::ForNow;
  if (auto written = WriteSignedFile(source->get(), sourcePath, signedPath, settings, *chosen, signer, keep);
      !written) {
    return Fail(written.error());
  }
  return SignedDocument{signedPath, std::move(chosen->certificate)};
}

}  // namespace

Result<ChosenCertificate> ChooseSigningCertificate(crypto::hsm& token, const std::string& serial,
                                                   const std::string& notFound) {
  auto record = crypto::ChooseCertificate(token, crypto::SerialText(serial), {.notFound = notFound});
  if (!record) return Fail(record.error());
  CertPtr certificate = ParseDerCertificate(record->Value);
  if (!certificate) return Fail("x509: malformed certificate");
  auto chains = pki::VerifyChain(record->Value);
  if (!chains) return Fail(chains.error());
  return ChosenCertificate{std::move(*record), std::move(certificate), std::move(*chains)};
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

Status WriteSignedFile(int source, const std::string& sourcePath, const std::string& signedPath,
                       const SignatureSettings& settings, const ChosenCertificate& chosen, HsmSigner& signer,
                       ReplacementFile::Keep keep) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return Fail("stat " + sourcePath + ": " + std::strerror(errno));
  struct stat target {};
  if (::stat(signedPath.c_str(), &target) == 0 && SameFile(st, target)) {
    return Fail("Гарын үсэг зурсан хуулбарын нэр эх файлыг заасан тул зурах боломжгүй: " + signedPath);
  }
  auto output = ReplacementFile::Create(signedPath, 0666);
  if (!output) return Fail(output.error());
  auto reader = OpenReader(source, sourcePath);
  if (!reader) return Fail(reader.error());

  SignerCertificates certificates{chosen.certificate.get(), {}};
  const pki::Chain& chain = chosen.chains.front();
  for (size_t i = 1; i < chain.size(); ++i) certificates.issuers.push_back(chain[i].get());
  if (auto written = WriteSignedCopy(source, static_cast<std::uint64_t>(st.st_size), **reader, output->fd(), settings,
                                     certificates, [&signer](ByteView attributes) { return signer.Sign(attributes); });
      !written) {
    return written;
  }
  return output->Commit(keep);
}

Result<Bytes> HsmSigner::Sign(ByteView signedAttributes) {
  auto fresh = crypto::hsm::Open(library_);
  if (fresh) return (*fresh)->P_Sign(pin_, signedAttributes, cert_);
  // A token pulled out after an earlier try already ended the operation's handle: nothing is
  // left to sign on.
  if (opened_.closed()) return Fail(fresh.error());
  auto signature = opened_.P_Sign(pin_, signedAttributes, cert_);
  opened_.Close();
  return signature;
}

std::string SignedCopyPath(const std::string& source) {
  static constexpr std::string_view kFrom = ".pdf";
  static constexpr std::string_view kTo = ".signed.pdf";
  std::string out;
  size_t at = 0;
  for (size_t found; (found = source.find(kFrom, at)) != std::string::npos; at = found + kFrom.size()) {
    out.append(source, at, found - at);
    out += kTo;
  }
  out.append(source, at);
  return out;
}

Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial) {
  auto result = SignDocument(source, pin, serial, Caller::Window);
  if (!result) return Fail(result.error());
  return std::move(result->path);
}

Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial) {
  return SignDocument(source, pin, serial, Caller::Service);
}

}  // namespace orvel::pdf
