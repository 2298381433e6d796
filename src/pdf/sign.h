#pragma once
// Signing PDF files with a token key: the token-backed signer, the window's certification
// signature and the service's approval signature.
#include <string>

#include <vector>

#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "pdf/plan.h"
#include "utils/fd.h"
#include "utils/pki.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

// Reaches the private key of `cert` on the token for each signature the writer asks for:
// opens the module file `library` afresh, logs in, signs, logs out, finalizes and unloads.
// When the module does not open again it signs once on `opened`, the handle of the operation
// that made the signer, and ends that handle the same way.
class HsmSigner {
 public:
  HsmSigner(std::string library, crypto::hsm& opened, crypto::X509 cert, crypto::Pin pin)
      : library_(std::move(library)), opened_(opened), cert_(std::move(cert)), pin_(std::move(pin)) {}

  // The PKCS#1 v1.5 SHA-256 signature over `signedAttributes`: the token's CKM_SHA256_RSA_PKCS
  // hashes what it is given, so it gets the attributes themselves rather than their digest.
  Result<Bytes> Sign(ByteView signedAttributes);

 private:
  std::string library_;
  crypto::hsm& opened_;
  crypto::X509 cert_;
  crypto::Pin pin_;
};

// The signed copy's path: every ".pdf" replaced by ".signed.pdf", left to right.
std::string SignedCopyPath(const std::string& source);

// The steps every PDF signing shares (the window's, the service's, the positioned one).

// The certificate a serial text names on the token, decoded, with its chains.
struct ChosenCertificate {
  crypto::X509 record;
  CertPtr certificate;
  std::vector<pki::Chain> chains;
};
Result<ChosenCertificate> ChooseSigningCertificate(crypto::hsm& token, const std::string& serial,
                                                   const std::string& notFound);

// "Subject: ..." and "Issuer : ..." on standard output, the names in RFC 2253 form.
void PrintSubjectAndIssuer(::X509* certificate);

// The settings of a signature by `chosen` made now: the signer's name, and for approval
// signatures the location and reason.
SignatureSettings SettingsFor(SignatureKind kind, const ChosenCertificate& chosen);

// Signs the open document `source` (read from `sourcePath`) into `signedPath`. The signed copy
// is written to a new file beside it and put in place only when complete; a target that is
// the source itself is refused before anything is written.
Status WriteSignedFile(int source, const std::string& sourcePath, const std::string& signedPath,
                       const SignatureSettings& settings, const ChosenCertificate& chosen, HsmSigner& signer,
                       ReplacementFile::Keep keep);

// Signs `source` with a certification signature into its signed copy, whose path it gives.
// `serial` is the serial text of the chosen certificate.
Result<std::string> SignPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial);

struct SignedDocument {
  std::string path;  // the signed copy
  CertPtr certificate;
};
// Signs `source` with an approval signature for the service.
Result<SignedDocument> SignApiPDF(const std::string& source, const crypto::Pin& pin, const std::string& serial);

}  // namespace orvel::pdf
