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
#include "utils/pki.h"

namespace orvel::pdf {
namespace {

// A file descriptor closed on every way out.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string OpenError(const std::string& path) {
  return "open " + path + ": " + std::strerror(errno);
}

std::string NameText(X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The document opened by the PDF reader from the already open source.
Result<std::unique_ptr<QPDF>> OpenReader(const File& source, const std::string& path) {
  const int fd = ::dup(source.fd());
  FILE* stream = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    return Fail(OpenError(path));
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

enum class Caller { Window, Service };

// The steps both operations share; they differ in the signature kind and what they report.
Result<SignedDocument> SignDocument(const std::string& sourcePath, const std::string& pin, const std::string& serial,
                                    Caller caller) {
  auto operation = crypto::TokenOperation::Open();
  if (!operation) return Fail(operation.error());

  auto chosen =
      crypto::ChooseCertificate(operation->handle(), crypto::SerialText(serial), {.notFound = "Тоон гэрчилгээ олдсонгүй."});
  if (!chosen) return Fail(chosen.error());
  CertPtr certificate = ParseDerCertificate(chosen->Value);
  if (!certificate) return Fail("x509: malformed certificate");

  if (caller == Caller::Service) {
    std::printf("=== LEAF CERT ===\nSubject: %s\nIssuer : %s\n",
                NameText(X509_get_subject_name(certificate.get())).c_str(),
                NameText(X509_get_issuer_name(certificate.get())).c_str());
    std::fflush(stdout);
  }
  auto chains = pki::VerifyChain(chosen->Value);
  if (!chains) return Fail(chains.error());

  HsmSigner signer(operation->library(), operation->handle(), *chosen, crypto::Pin(pin));
  const std::string signedPath = SignedCopyPath(sourcePath);
  // Without ".pdf" in the path the signed copy would be the source itself.
  if (signedPath == sourcePath) {
    return Fail(
        "Гарын үсэг зурсан хуулбарын нэр эх файлынхтай ижил болох тул зурах боломжгүй: файлын нэрэнд \".pdf\" "
        "байх ёстой.");
  }

  File source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return Fail(OpenError(sourcePath));
  File output(::open(signedPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!output) return Fail(OpenError(signedPath));
  struct stat st {};
  if (::fstat(source.fd(), &st) != 0) return Fail("stat " + sourcePath + ": " + std::strerror(errno));

  auto reader = OpenReader(source, sourcePath);
  if (!reader) return Fail(reader.error());

  SignatureSettings settings;
  settings.kind = caller == Caller::Window ? SignatureKind::Certification : SignatureKind::Approval;
  settings.signerName = chosen->CN;
  if (caller == Caller::Service) {
    settings.location = "Mongolia";
    settings.reason = "Approved document";
  }
  settings.signingTime = std::time(nullptr);

  SignerCertificates certs{certificate.get(), {}};
  const pki::Chain& chain = chains->front();
  for (size_t i = 1; i < chain.size(); ++i) certs.issuers.push_back(chain[i].get());

  auto written = WriteSignedCopy(source.fd(), static_cast<std::uint64_t>(st.st_size), **reader, output.fd(), settings,
                                 certs, [&signer](ByteView attributes) { return signer.Sign(attributes); });
  if (!written) return Fail(written.error());
  return SignedDocument{signedPath, std::move(certificate)};
}

}  // namespace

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

Status SignPDF(const std::string& source, const std::string& pin, const std::string& serial) {
  auto result = SignDocument(source, pin, serial, Caller::Window);
  if (!result) return Fail(result.error());
  return {};
}

Result<SignedDocument> SignApiPDF(const std::string& source, const std::string& pin, const std::string& serial) {
  return SignDocument(source, pin, serial, Caller::Service);
}

}  // namespace orvel::pdf
