#pragma once
// The CMS (PKCS #7) detached signature that a PDF signature's /Contents holds, as any signer
// writes it: read, then checked against the digest of the bytes its byte range names. Signed
// attributes are checked as CMS and CAdES define them (content type, message digest, ESS
// signing certificate v1 or v2); what the signature carries for later checks is taken out:
// Adobe's revocation attribute (its CRLs) and an RFC 3161 time stamp over the signature value.
#include <openssl/cms.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/verify/report.h"
#include "utils/bytes.h"
#include "utils/x509.h"

namespace orvel::pdf::verify {

struct CmsDeleter {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;

struct CmsSignature {
  CmsPtr cms;
  CMS_SignerInfo* signer = nullptr;  // the one signer, owned by `cms`
  CertPtr certificate;               // the signer's, when the signature carries it
  const EVP_MD* digest = nullptr;    // the signer's digest algorithm
  std::optional<std::time_t> signingTime;
  std::vector<Bytes> crls;   // DER, from Adobe's revocation attribute
  std::vector<Bytes> ocsps;  // DER OCSPResponse each, from the same attribute
  Bytes timeStampToken;     // DER ContentInfo; empty when there is none
  Bytes signatureValue;
};

// Whether every byte is zero: what follows a DER value in a /Contents is padding, nothing else.
bool OnlyZeros(ByteView bytes);

// Reads what /Contents holds: one DER (or BER) ContentInfo followed only by zero padding,
// holding a detached SignedData of id-data with exactly one signer, whose digest algorithm is
// one of SHA-2. Fails with the problem.
Checked<CmsSignature> ReadCms(ByteView contents);

// The signature checked against `contentDigest`, the byte ranges' digest with its algorithm:
// the message-digest attribute (without signed attributes, the signature over the digest
// itself), the content-type attribute, the ESS signing-certificate attribute when there is one,
// and the signature with the signer's certificate. None when all hold.
std::optional<Problem> CheckCms(const CmsSignature& signature, ByteView contentDigest);

// The digest algorithms a signature or time stamp may use; null for any other.
const EVP_MD* AcceptedDigest(int nid);

// The certificate's common name, else its whole subject, as UTF-8.
std::string CommonName(::X509* certificate);

// An ASN.1 time as seconds since 1970; none when it does not read.
std::optional<std::time_t> ToUnixTime(const ASN1_TIME* time);
// "2026-12-01T10:00:00Z".
std::string IsoTime(std::time_t time);

}  // namespace orvel::pdf::verify
