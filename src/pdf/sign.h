#pragma once
// Signing PDF files with a token key, the use case every PDF signing goes through: the
// document opened and read once, the token taken once for the certificate's choice and every
// signature (SigningSession, HsmSigner), the window's certification signature and the
// service's approval signature. The writer below it knows no token.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/certificates.h"
#include "crypto/prepared_token.h"
#include "orvel/config.h"
#include "pdf/writer/authority.h"
#include "pdf/writer/evidence.h"
#include "pdf/writer/plan.h"
#include "utils/fd.h"
#include "utils/pki.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

// Reaches the private key of `cert` on the token for each signature the writer asks for. It
// owns the token prepared for the signing: each signature checks that the token is still the
// same one, logs in, signs and logs out. The token is given back before any step that waits
// on the network (a time stamp), so that a slow authority holds no other request; a signature
// asked for after that takes the token again, and refuses a different one.
class HsmSigner {
 public:
  HsmSigner(crypto::PreparedToken token, crypto::X509 cert, crypto::Pin pin);

  // The signature over `signedAttributes` as the token makes it (see crypto::P_Sign), which is
  // given the attributes themselves rather than their digest.
  Result<Bytes> Sign(ByteView signedAttributes);
  // Finalizes the module and releases the token lock now rather than when the signer goes.
  void GiveBack() { token_.reset(); }

 private:
  std::optional<crypto::PreparedToken> token_;
  std::string tokenSerial_;
  crypto::X509 cert_;
  crypto::Pin pin_;
};

// The test every PDF path passes: the file name ends in ".pdf", in any case.
bool HasPdfExtension(std::string_view path);

// The signed copy's path: the file name's ending ".pdf", in any case, becomes ".signed.pdf"
// (scan.PDF gives scan.signed.pdf); folders are never renamed. A name without that ending is
// refused: the copy would have no name of its own.
Result<std::string> SignedCopyPath(const std::string& source);

// A signing's outcome: where the signed copy is, and whose certificate signed it.
struct SignedDocument {
  std::string path;  // the signed copy
  CertPtr certificate;
};

// A document opened for signing: a plain file whose name gives the signed copy a name of its
// own (SignedCopyPath), read by the PDF reader once, before the token is taken (and for the
// service, before anyone is asked for a PIN). The signing writes from what was read then. The
// reader's messages call it `description`.
class DocumentToSign {
 public:
  // Fails when the name has no signed copy's name, the file is not a plain file, or it is not
  // a PDF that opens without a password.
  static Result<DocumentToSign> Open(const std::string& path, const std::string& description);
  DocumentToSign(DocumentToSign&&) noexcept;
  DocumentToSign& operator=(DocumentToSign&&) = delete;
  ~DocumentToSign();

  // How many pages the document has, counted as the stamp's placement counts them; fails when
  // it has no first page for the signature, or with the reader's message on a damaged page tree.
  Result<int> CountPages();
  // How many signatures the document carries already; fails with the reader's message on a
  // form it cannot read.
  Result<int> CountSignatures();
  // Runs `look` on the document as it was read, for the checks made before the token is taken
  // (it must leave the reader as it found it); the reader's exceptions become failures.
  template <class T>
  Result<T> Inspect(const std::function<Result<T>(QPDF&)>& look) {
    try {
      return look(*reader_);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  const std::string& path() const { return path_; }
  const std::string& signedPath() const { return signedPath_; }

 private:
  friend class SigningSession;
  DocumentToSign(std::string path, std::string signedPath, UniqueFd source, const struct stat& identity,
                 std::unique_ptr<QPDF> reader);

  std::string path_;
  std::string signedPath_;
  UniqueFd source_;
  struct stat identity_;  // the source as the reader found it: its size, and which file it is
  std::unique_ptr<QPDF> reader_;
};

// What a PDF signing needs besides the document, the PIN and the chosen certificate.
struct SigningOptions {
  // The revocation check takes a CRL fetched at or after this moment (see pki::VerifyCRL): the
  // moment the service's prompt went up, or now.
  pki::Clock::time_point crlSince = pki::Clock::now();
  // The RFC 3161 time-stamp authority; empty: none.
  std::string timeStampAuthority;
  // Nothing: B-LT with an authority, B-B without. From B-T on, an authority is needed.
  std::optional<PadesLevel> level;
  // How long one exchange with the authority may take.
  std::chrono::milliseconds timeStampTimeout{ORVEL_TSA_TIMEOUT_SECONDS * 1000};
};

// The certificate a serial text names on the token, decoded, with its chains, checked as data
// signing checks it (pki::Verify: a trusted issuer, and fresh CRLs of the whole chain that list
// none of it).
struct ChosenCertificate {
  crypto::X509 record;
  CertPtr certificate;
  std::vector<pki::Chain> chains;
  pki::Revocations revocations;  // what the check used
};

// The settings of a signature by `chosen` made now: the signer's name, and for approval
// signatures the location and reason.
SignatureSettings SettingsFor(SignatureKind kind, const ChosenCertificate& chosen);

// The token taken for one signing, the step every PDF signing shares (the window's, the
// service's, the positioned one): the certificate is chosen among those the prepared token
// read and checked once, and the writer signs through an HsmSigner that owns the token.
class SigningSession {
 public:
  // `notFound` is the message for a serial text the token has no certificate of.
  static Result<SigningSession> Begin(crypto::PreparedToken token, const std::string& serial, const crypto::Pin& pin,
                                      const std::string& notFound, const SigningOptions& options);

  const ChosenCertificate& chosen() const { return chosen_; }

  // Signs `document` into `signedPath`, the new field showing `stamp` when there is one, and
  // hands on the chosen certificate with the copy's path: a session writes once. The signed
  // copy is written to a new file beside it and put in place only when complete; a target
  // that is the source itself is refused before anything is written. A certification is made
  // only as a document's first signature (ISO 32000-1 §12.8.2.2): a document signed already
  // gets an approval signature instead. The signature carries the CRLs of the chosen
  // certificate's chain and what the options' level adds (see PadesLevel).
  Result<SignedDocument> Write(DocumentToSign& document, const std::string& signedPath,
                               const SignatureSettings& settings, ReplacementFile::Keep keep,
                               const PageStamp* stamp = nullptr);

 private:
  SigningSession(crypto::PreparedToken token, ChosenCertificate chosen, const crypto::Pin& pin, PadesLevel level,
                 std::optional<TimeStampAuthority> authority);

  ChosenCertificate chosen_;
  HsmSigner signer_;
  PadesLevel level_;
  std::optional<TimeStampAuthority> authority_;
};

// "Subject: ..." and "Issuer : ..." on standard output, the names in RFC 2253 form.
void PrintSubjectAndIssuer(::X509* certificate);

// The window's signing: `source` gets a certification signature in its signed copy, whose path
// it gives. `serial` is the serial text of the chosen certificate. The token is taken here.
Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                            const SigningOptions& options);

// The service's signing: an approval signature, in a copy its messages call "document", with
// the token prepared while the person answered.
Result<SignedDocument> SignApiPDF(DocumentToSign& document, crypto::PreparedToken token, const crypto::Pin& pin,
                                  const std::string& serial, const SigningOptions& options);
// The same from a file, with the token taken here.
Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                  const SigningOptions& options);

}  // namespace orvel::pdf
