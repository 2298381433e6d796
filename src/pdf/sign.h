#pragma once
// Signing PDF files with a token key: the token-backed signer, the window's certification
// signature and the service's approval signature.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "pdf/plan.h"
#include "utils/fd.h"
#include "utils/pki.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

// Reaches the private key of `cert` on the token for each signature the writer asks for: logs
// in on the handle of the operation that made the signer, signs and logs out. The operation
// holds the token from the certificate's choice to the last signature, so the module is
// loaded once for the whole signing.
class HsmSigner {
 public:
  HsmSigner(crypto::hsm& token, crypto::X509 cert, crypto::Pin pin)
      : token_(token), cert_(std::move(cert)), pin_(std::move(pin)) {}

  // The PKCS#1 v1.5 SHA-256 signature over `signedAttributes`: the token's CKM_SHA256_RSA_PKCS
  // hashes what it is given, so it gets the attributes themselves rather than their digest.
  Result<Bytes> Sign(ByteView signedAttributes);

 private:
  crypto::hsm& token_;
  crypto::X509 cert_;
  crypto::Pin pin_;
};

// The test every PDF path passes: the file name ends in ".pdf", in any case.
bool HasPdfExtension(std::string_view path);

// The signed copy's path: the file name's ending ".pdf", in any case, becomes ".signed.pdf"
// (scan.PDF gives scan.signed.pdf); folders are never renamed. A name without that ending is
// refused: the copy would have no name of its own.
Result<std::string> SignedCopyPath(const std::string& source);

// What can be known of a document before anyone is asked for a PIN: it is a PDF that opens
// without a password, and how many pages it has. Its messages call it `description`.
struct DocumentFacts {
  int pages = 0;
};
Result<DocumentFacts> InspectDocument(const std::string& path, const std::string& description);

// What a PDF signing needs besides the document, the PIN and the chosen certificate.
struct SigningOptions {
  // The revocation check takes a CRL fetched at or after this moment (see pki::VerifyCRL): the
  // moment the service's prompt went up, or now.
  pki::Clock::time_point crlSince = pki::Clock::now();
  // The RFC 3161 time-stamp authority; empty: no time stamp.
  std::string timeStampAuthority;
};

// The steps every PDF signing shares (the window's, the service's, the positioned one).

// The certificate a serial text names on the token, decoded, with its chains, checked as data
// signing checks it (pki::Verify: a trusted issuer and a fresh CRL that does not list it).
struct ChosenCertificate {
  crypto::X509 record;
  CertPtr certificate;
  std::vector<pki::Chain> chains;
  std::shared_ptr<const pki::Crl> crl;  // the CRL the check used
};
Result<ChosenCertificate> ChooseSigningCertificate(crypto::hsm& token, const std::string& serial,
                                                   const std::string& notFound, pki::Clock::time_point crlSince);

// "Subject: ..." and "Issuer : ..." on standard output, the names in RFC 2253 form.
void PrintSubjectAndIssuer(::X509* certificate);

// The settings of a signature by `chosen` made now: the signer's name, and for approval
// signatures the location and reason.
SignatureSettings SettingsFor(SignatureKind kind, const ChosenCertificate& chosen);

// Signs the open document `source` (read from `sourcePath`, called `description` in messages)
// into `signedPath`, drawing `stamp` into its page when there is one. The signed copy is written
// to a new file beside it and put in place only when complete; a target that is the source
// itself is refused before anything is written. A certification is made only as a document's
// first signature (ISO 32000-1 §12.8.2.2): a document signed already gets an approval signature
// instead. The signature carries the CRL of `chosen` and, when `options` name an authority, a
// time stamp.
Status WriteSignedFile(int source, const std::string& sourcePath, const std::string& description,
                       const std::string& signedPath, const SignatureSettings& settings,
                       const ChosenCertificate& chosen, HsmSigner& signer, const SigningOptions& options,
                       ReplacementFile::Keep keep, const PageStamp* stamp = nullptr);

// Signs `source` with a certification signature into its signed copy, whose path it gives.
// `serial` is the serial text of the chosen certificate.
Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                            const SigningOptions& options);

struct SignedDocument {
  std::string path;  // the signed copy
  CertPtr certificate;
};
// Signs `source` with an approval signature for the service.
Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial,
                                  const SigningOptions& options);

}  // namespace orvel::pdf
