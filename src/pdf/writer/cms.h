#pragma once
// The CMS (PKCS #7) detached signature that goes into a PDF's /Contents: RSA or ECDSA with the
// signer's digest (see SignatureScheme), the signer's certificate and its issuers, signed
// attributes with content type, signing time, message digest, ESS signing-certificate-v2 and
// Adobe's revocation information (the CRLs and OCSP answers the check used), and optionally an
// RFC 3161 time stamp over the signature as an unsigned attribute. With the time stamp this is
// what PAdES calls B-T.
#include <cstdint>
#include <vector>

#include "utils/bytes.h"
#include "utils/x509.h"

namespace orvel::pdf {

// The DER SET of signed attributes: the bytes the signer signs. `contentDigest` is the signer's
// digest of the signed bytes.
// `crls` and `ocsps` (DER each: CertificateList, OCSPResponse) go into the revocation-information
// attribute.
Bytes SignedAttributes(ByteView contentDigest, ::X509* signer, std::int64_t signingTime,
                       const std::vector<ByteView>& crls, const std::vector<ByteView>& ocsps = {});

// ContentInfo { signedData } around the signature over `signedAttributes`, made as `scheme`
// says (an ECDSA one in its DER form). A `timeStampToken` (a DER ContentInfo) that is not empty
// becomes the unsigned attribute id-aa-signatureTimeStampToken.
Bytes SignedData(const SignatureScheme& scheme, ByteView signedAttributes, ByteView signature, ::X509* signer,
                 const std::vector<::X509*>& issuers, ByteView timeStampToken);

}  // namespace orvel::pdf
