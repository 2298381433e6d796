#pragma once
// The PDF signature writer: appends one incremental update (ISO 32000-1 §7.5.6) holding an
// invisible signature field on page 1 and its signature dictionary (§12.8), with a CMS
// detached signature over the byte range. Unchanged objects are never rewritten: the source
// bytes are copied as they are and the update follows them.
#include <cstdint>
#include <ctime>
#include <functional>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

enum class SignatureKind {
  Certification,  // DocMDP, permission 2: form filling, page templates and signing allowed
  Approval,       // FieldMDP, all fields
};

struct SignatureSettings {
  SignatureKind kind = SignatureKind::Approval;
  std::string signerName;
  std::string location;  // written only when not empty
  std::string reason;    // written only when not empty
  std::time_t signingTime = 0;
};

// Gives the RSASSA-PKCS1-v1_5 SHA-256 signature over the DER signed attributes.
using SignFunction = std::function<Result<Bytes>(ByteView signedAttributes)>;

struct SignerCertificates {
  ::X509* signer = nullptr;
  std::vector<::X509*> issuers;  // issuing authority first
};

// Writes the signed copy to `output` (open for writing, empty): the `size` bytes of `source`
// followed by the update. On any failure `output` is left empty. `reader` is the document
// opened from `source`.
Status WriteSignedCopy(int source, std::uint64_t size, QPDF& reader, int output, const SignatureSettings& settings,
                       const SignerCertificates& certificates, const SignFunction& sign);

// The PDF date of a moment with the local zone offset: "D:20261215093000+08'00'".
std::string PdfDate(std::time_t t);

}  // namespace orvel::pdf
