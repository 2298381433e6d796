#include "pdf/writer/cms.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pdf/writer/der.h"

namespace orvel::pdf {
namespace {

constexpr char kData[] = "1.2.840.113549.1.7.1";
constexpr char kSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kContentType[] = "1.2.840.113549.1.9.3";
constexpr char kMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";
constexpr char kSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
constexpr char kAdobeRevocationInfo[] = "1.2.840.113583.1.1.8";
constexpr char kSignatureTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kSha384[] = "2.16.840.1.101.3.4.2.2";
constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kEcdsaWithSha256[] = "1.2.840.10045.4.3.2";
constexpr char kEcdsaWithSha384[] = "1.2.840.10045.4.3.3";

template <class F>
Bytes Encode(F i2d) {
  unsigned char* der = nullptr;
  const int len = i2d(&der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Bytes IssuerNameDer(::X509* cert) {
  return Encode([cert](unsigned char** p) { return i2d_X509_NAME(X509_get_issuer_name(cert), p); });
}
Bytes SerialDer(::X509* cert) {
  return Encode([cert](unsigned char** p) { return i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), p); });
}

Bytes Attribute(const char* oid, ByteView value) {
  return der::Sequence({der::Oid(oid), der::SetOf({Bytes(value.begin(), value.end())})});
}

bool Sha384(const SignatureScheme& scheme) {
  return scheme.digest == EVP_sha384();
}

Bytes DigestAlgorithm(const SignatureScheme& scheme) {
  return der::Sequence({der::Oid(Sha384(scheme) ? kSha384 : kSha256)});
}

// rsaEncryption with its NULL, as signers of PKCS#1 v1.5 CMS write it; ecdsa-with-SHA256/384
// without parameters (RFC 5758).
Bytes SignatureAlgorithm(const SignatureScheme& scheme) {
  if (scheme.kind == SignatureScheme::Kind::Rsa) return der::Sequence({der::Oid(kRsaEncryption), der::Null()});
  return der::Sequence({der::Oid(Sha384(scheme) ? kEcdsaWithSha384 : kEcdsaWithSha256)});
}

// ESS signing-certificate-v2 (RFC 5035): the SHA-256 of the signer's certificate with its
// issuer and serial number; the hash algorithm is the default and so left out.
Bytes SigningCertificateV2(::X509* signer) {
  const Bytes der = CertificateDer(signer);
  Bytes hash(32);
  EVP_Digest(der.data(), der.size(), hash.data(), nullptr, EVP_sha256(), nullptr);
  const Bytes issuerSerial =
      der::Sequence({der::Sequence({der::Explicit(4, IssuerNameDer(signer))}), SerialDer(signer)});
  const Bytes certId = der::Sequence({der::OctetString(hash), issuerSerial});
  return der::Sequence({der::Sequence({certId})});
}

// Adobe's RevocationInfoArchival: SEQUENCE { crl [0] EXPLICIT SEQUENCE OF CertificateList
// OPTIONAL, ocsp [1] EXPLICIT SEQUENCE OF OCSPResponse OPTIONAL, otherRevInfo [2] ... }; an
// empty SEQUENCE when there is nothing.
Bytes RevocationInfoArchival(const std::vector<ByteView>& crls, const std::vector<ByteView>& ocsps) {
  const auto listed = [](std::uint8_t tag, const std::vector<ByteView>& items) {
    Bytes list;
    for (const ByteView item : items) list.insert(list.end(), item.begin(), item.end());
    return items.empty() ? Bytes() : der::Explicit(tag, der::Tlv(0x30, list));
  };
  return der::Sequence({listed(0, crls), listed(1, ocsps)});
}

}  // namespace

Bytes SignedAttributes(ByteView contentDigest, ::X509* signer, std::int64_t signingTime,
                       const std::vector<ByteView>& crls, const std::vector<ByteView>& ocsps) {
  return der::SetOf({
      Attribute(kContentType, der::Oid(kData)),
      Attribute(kSigningTime, der::Time(signingTime)),
      Attribute(kMessageDigest, der::OctetString(contentDigest)),
      Attribute(kSigningCertificateV2, SigningCertificateV2(signer)),
      Attribute(kAdobeRevocationInfo, RevocationInfoArchival(crls, ocsps)),
  });
}

Bytes SignedData(const SignatureScheme& scheme, ByteView signedAttributes, ByteView signature, ::X509* signer,
                 const std::vector<::X509*>& issuers, ByteView timeStampToken) {
  Bytes certificates = CertificateDer(signer);
  for (::X509* c : issuers) {
    const Bytes d = CertificateDer(c);
    certificates.insert(certificates.end(), d.begin(), d.end());
  }
  Bytes signerInfo = der::Concat({
      der::SmallInteger(1),
      der::Sequence({IssuerNameDer(signer), SerialDer(signer)}),  // issuerAndSerialNumber
      DigestAlgorithm(scheme),
      der::ImplicitConstructed(0, signedAttributes),
      SignatureAlgorithm(scheme),
      der::OctetString(signature),
  });
  if (!timeStampToken.empty()) {
    // unsignedAttrs [1] IMPLICIT SET OF Attribute
    const Bytes unsignedAttributes = der::SetOf({Attribute(kSignatureTimeStampToken, timeStampToken)});
    const Bytes tagged = der::ImplicitConstructed(1, unsignedAttributes);
    signerInfo.insert(signerInfo.end(), tagged.begin(), tagged.end());
  }
  signerInfo = der::Tlv(0x30, signerInfo);
  const Bytes signedData = der::Sequence({
      der::SmallInteger(1),
      der::SetOf({DigestAlgorithm(scheme)}),
      der::Sequence({der::Oid(kData)}),  // detached: no content
      der::Tlv(0xA0, certificates),
      der::SetOf({signerInfo}),
  });
  return der::Sequence({der::Oid(kSignedData), der::Explicit(0, signedData)});
}

}  // namespace orvel::pdf
