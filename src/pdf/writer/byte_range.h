#pragma once
// The byte-range digest (ISO 32000-1 §12.8.1): the update is laid out with room reserved in
// /Contents for the CMS, /ByteRange names everything but that room, and the signature is made
// over the digest of exactly those bytes. This file owns the room: a signature that outgrows
// it is made once more with the room it needs.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdf/writer/plan.h"
#include "pdf/writer/xref.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

// A running SHA-256, freed when it goes.
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives the RSASSA-PKCS1-v1_5 SHA-256 signature over the DER signed attributes.
using SignFunction = std::function<Result<Bytes>(ByteView signedAttributes)>;

struct SignerCertificates {
  ::X509* signer = nullptr;
  std::vector<::X509*> issuers;  // issuing authority first
};

// Gives an RFC 3161 time-stamp token (DER ContentInfo) over the signature value, or the error
// the signing fails with.
using TimeStampFunction = std::function<Result<Bytes>(ByteView signatureValue)>;

// What the signature carries that lets it be checked later: the CRLs the revocation check used
// (DER, signed with the attributes) and, when there is an authority for it, a time stamp.
struct Evidence {
  std::vector<ByteView> crls;
  TimeStampFunction timeStamp;  // empty: no time stamp
};

struct SignedUpdate {
  std::string text;  // to be written after the source
  QPDFObjGen signature;                   // the signature dictionary
  std::array<std::uint64_t, 4> byteRange;  // its /ByteRange
};

// The update, signature in place, to follow the `sourceSize` bytes of the source whose
// SHA-256 so far is `sourceHash`.
Result<SignedUpdate> SignUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                               const EVP_MD_CTX* sourceHash, const SignerCertificates& certificates,
                               const Evidence& evidence, std::time_t signingTime, const SignFunction& sign);

}  // namespace orvel::pdf
