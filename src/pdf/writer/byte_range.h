#pragma once
// The byte-range digest (ISO 32000-1 §12.8.1): the update is laid out with room reserved in
// /Contents for the CMS, /ByteRange names everything but that room, and the signature is made
// over the digest of exactly those bytes. This file owns the room: a signature that outgrows
// it is made once more with the room it needs. The same holds for a document time stamp
// (ISO 32000-2 §12.8.5), whose /Contents is the time-stamp token itself; and an update without
// a signature is laid out here too.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdf/writer/evidence.h"
#include "pdf/writer/plan.h"
#include "pdf/writer/xref.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/x509.h"

namespace orvel::pdf {

// A running digest, freed when it goes.
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives the signer's signature over the DER signed attributes as its token makes it (see
// SignatureScheme): PKCS#1 v1.5, or ECDSA as r‖s.
using SignFunction = std::function<Result<Bytes>(ByteView signedAttributes)>;

struct SignerCertificates {
  ::X509* signer = nullptr;
  std::vector<::X509*> issuers;  // issuing authority first
};

struct Update {
  std::string text;          // to be written after the source
  std::uint64_t xrefAt = 0;  // its cross-reference section, as a following update's /Prev names it
};

struct SignedUpdate : Update {
  QPDFObjGen signature;                    // the signature dictionary
  std::array<std::uint64_t, 4> byteRange;  // its /ByteRange
  Bytes timeStampToken;                    // the signature's, when it has one
};

// The update, signature in place, to follow the `sourceSize` bytes of the source whose digest
// so far (the signer's, see SignatureScheme) is `sourceHash`. The signed attributes carry the known CRLs; from B-T on, a
// time stamp over the signature's value is its unsigned attribute.
Result<SignedUpdate> SignUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                               const EVP_MD_CTX* sourceHash, const SignerCertificates& certificates,
                               const Evidence& evidence, std::time_t signingTime, const SignFunction& sign);

// The update of a document time stamp, its token over the byte range in place.
Result<SignedUpdate> TimeStampUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize,
                                     const EVP_MD_CTX* sourceHash, const TimeStampFunction& timeStamp);

// An update that signs nothing (a plan without a signature dictionary).
Result<Update> LayUpdate(const Plan& plan, const XrefBase& base, std::uint64_t sourceSize);

}  // namespace orvel::pdf
