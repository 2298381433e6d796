#pragma once
// The CMS (PKCS #7) detached signature that goes into a PDF's /Contents: SHA-256, the
// signer's certificate and its issuers, signed attributes with content type, signing time,
// message digest, ESS signing-certificate-v2 and an empty Adobe revocation-information entry.
#include <cstdint>
#include <vector>

#include "utils/bytes.h"
#include "utils/x509.h"

namespace orvel::pdf {

// The DER SET of signed attributes: the bytes the signer signs (RSASSA-PKCS1-v1_5, SHA-256).
Bytes SignedAttributes(ByteView contentDigest, ::X509* signer, std::int64_t signingTime);

// ContentInfo { signedData } around the signature over `signedAttributes`.
Bytes SignedData(ByteView signedAttributes, ByteView signature, ::X509* signer, const std::vector<::X509*>& issuers);

}  // namespace orvel::pdf
