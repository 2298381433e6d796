#pragma once
// Signing PDF files with a token key: the token-backed signer, the window's certification
// signature and the service's approval signature.
#include <string>

#include "crypto/certificates.h"
#include "crypto/hsm.h"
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

// Signs `source` with a certification signature into its signed copy. `serial` is the serial
// text of the chosen certificate.
Status SignPDF(const std::string& source, const std::string& pin, const std::string& serial);

struct SignedDocument {
  std::string path;  // the signed copy
  CertPtr certificate;
};
// Signs `source` with an approval signature for the service.
Result<SignedDocument> SignApiPDF(const std::string& source, const std::string& pin, const std::string& serial);

}  // namespace orvel::pdf
