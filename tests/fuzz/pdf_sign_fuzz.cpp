// The PDF signer on whatever document a web page sends: the input is written to a file, opened
// by qpdf as the signing does, and signed into another file by the incremental writer with a
// software RSA key, for two inputs in three with a stamp drawn into page 1 or 2 (through the
// page's odd boxes, rotation, content and resources), and for two in three at B-LTA: the
// document security store planned over whatever store the document holds, and a document time
// stamp after it. qpdf refusing the document, or the writer refusing it, is a fine outcome; a
// crash, a sanitizer report or an escaping exception is not, and a signed copy must begin with
// the document's own bytes.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <qpdf/QPDF.hh>
#include <string>

#include "fuzz_check.h"
#include "pdf/stamp/page.h"
#include "pdf/writer/evidence.h"
#include "pdf/writer/writer.h"
#include "utils/fd.h"
#include "utils/x509.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using fuzz::Require;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// One key and self-signed certificate for the whole process: making a key costs far more than
// a signature.
class SoftwareSigner {
 public:
  SoftwareSigner() : key_(EVP_RSA_gen(2048), EVP_PKEY_free), certificate_(X509_new()) {
    Require(key_ != nullptr && certificate_ != nullptr, "no software key");
    ::X509* c = certificate_.get();
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 365);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fuzz Signer"), -1, -1,
                               0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key_.get());
    Require(X509_sign(c, key_.get(), EVP_sha256()) > 0, "the software certificate does not sign");
  }

  ::X509* certificate() const { return certificate_.get(); }

  Result<Bytes> Sign(ByteView attributes) const {
    DigestPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, attributes.data(), attributes.size()) != 1) {
      return Fail("software signer: cannot sign");
    }
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, attributes.data(), attributes.size()) != 1) {
      return Fail("software signer: cannot sign");
    }
    signature.resize(length);
    return signature;
  }

 private:
  KeyPtr key_;
  CertPtr certificate_;
};

// A private directory for the source and the signed copy, removed when the process ends.
class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "orvel-fuzz-pdf.XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    dir_ = pattern;
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string Source() const { return (dir_ / "source.pdf").string(); }
  std::string Target() const { return (dir_ / "source.signed.pdf").string(); }

 private:
  fs::path dir_;
};

void WriteSource(const std::string& path, ByteView bytes) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Require(fd && WriteAll(fd.get(), bytes.data(), bytes.size()).has_value(), "the source cannot be written");
}

// Opened as the signing opens a source: the reader gets its own stream on the same file.
std::unique_ptr<QPDF> OpenReader(int source, const std::string& path) {
  const int fd = ::dup(source);
  FILE* stream = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
  Require(stream != nullptr, "the source cannot be opened twice");
  auto reader = std::make_unique<QPDF>();
  reader->setSuppressWarnings(true);
  try {
    reader->processFile(path.c_str(), stream, true, "");
  } catch (const std::exception&) {
    return nullptr;
  }
  return reader;
}

SignatureSettings SettingsFor(std::size_t size) {
  SignatureSettings settings;
  // Both kinds, chosen by the input so that a saved input replays the same way.
  settings.kind = size % 2 == 0 ? SignatureKind::Approval : SignatureKind::Certification;
  settings.signerName = "Батын Дорж";  // not ASCII: a UTF-16 text string, encrypted where the document is
  settings.location = "Mongolia";
  settings.reason = "Approved document";
  settings.signingTime = 1'765'000'000;
  return settings;
}

// B-LTA for two inputs in three. The writer takes the authority's word for its tokens, so a
// fixed one stands in for the authority; the store holds the signer's certificate.
Evidence EvidenceFor(std::size_t size, ::X509* certificate) {
  Evidence evidence;
  if (size % 3 == 0) return evidence;
  evidence.level = PadesLevel::BLTA;
  pki::Chain chain;
  X509_up_ref(certificate);
  chain.emplace_back(certificate);
  evidence.known.AddCertificates(chain);
  evidence.timeStamp = [](ByteView) -> Result<Bytes> { return Bytes{0x30, 0x03, 0x02, 0x01, 0x01}; };
  evidence.forToken = [](ByteView) -> Result<ValidationData> { return ValidationData{}; };
  return evidence;
}

// A small stamp with some alpha, so that the soft mask is written too.
const Image& StampImage() {
  static const Image image = [] {
    Image made(3, 2, Rgba{0, 70, 150, 255});
    made.Set(1, 1, Rgba{255, 255, 255, 100});
    return made;
  }();
  return image;
}

void SignCopy(ByteView input) {
  static const SoftwareSigner signer;
  static const Workspace workspace;
  WriteSource(workspace.Source(), input);
  auto source = OpenRegularFile(workspace.Source());
  Require(source.has_value(), "the source cannot be opened");
  const std::unique_ptr<QPDF> reader = OpenReader(source->get(), workspace.Source());
  if (!reader) return;
  auto output = ReplacementFile::Create(workspace.Target(), 0600);
  Require(output.has_value(), "the signed copy cannot be created");
  const SignerCertificates certificates{signer.certificate(), {}};
  // Chosen by the input, as the signature's kind is, so that a saved input replays the same way.
  const std::uint32_t page = static_cast<std::uint32_t>((input.size() / 2) % 3);
  const PageStamp stamp{.page = page, .x = 10, .y = 20, .width = 30, .height = 15, .image = &StampImage()};
  const Status written =
      WriteSignedCopy(source->get(), input.size(), *reader, output->fd(), SettingsFor(input.size()), certificates,
                      EvidenceFor(input.size(), signer.certificate()),
                      [](ByteView attributes) { return signer.Sign(attributes); }, page == 0 ? nullptr : &stamp);
  if (!written) return;
  struct stat st {};
  Require(::fstat(output->fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > input.size(),
          "the signed copy is no longer than the source");
  Bytes head(input.size());
  Require(ReadAt(output->fd(), 0, head.data(), head.size()).has_value() &&
              std::equal(head.begin(), head.end(), input.begin()),
          "the signed copy does not begin with the source");
}

}  // namespace
}  // namespace orvel::pdf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::pdf::SignCopy(orvel::ByteView(data, size));
  return 0;
}
