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
constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";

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

Bytes AlgorithmSha256() {
  return der::Sequence({der::Oid(kSha256)});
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
// OPTIONAL, ocsp [1] ..., otherRevInfo [2] ... }; only the CRLs, and nothing when there is none.
Bytes RevocationInfoArchival(const std::vector<ByteView>& crls) {
  if (crls.empty()) return der::Sequence({});
  Bytes list;
  for (const ByteView crl : crls) list.insert(list.end(), crl.begin(), crl.end());
  return der::Sequence({der::Explicit(0, der::Tlv(0x30, list))});
}

}  // namespace

Bytes SignedAttributes(ByteView contentDigest, ::X509* signer, std::int64_t signingTime,
                       const std::vector<ByteView>& crls) {
  return der::SetOf({
      Attribute(kContentType, der::Oid(kData)),
      Attribute(kSigningTime, der::Time(signingTime)),
      Attribute(kMessageDigest, der::OctetString(contentDigest)),
      Attribute(kSigningCertificateV2, SigningCertificateV2(signer)),
      Attribute(kAdobeRevocationInfo, RevocationInfoArchival(crls)),
  });
}

Bytes SignedData(ByteView signedAttributes, ByteView signature, ::X509* signer, const std::vector<::X509*>& issuers,
                 ByteView timeStampToken) {
  Bytes certificates = CertificateDer(signer);
  for (::X509* c : issuers) {
    const Bytes d = CertificateDer(c);
    certificates.insert(certificates.end(), d.begin(), d.end());
  }
  Bytes signerInfo = der::Concat({
      der::SmallInteger(1),
      der::Sequence({IssuerNameDer(signer), SerialDer(signer)}),  // issuerAndSerialNumber
      AlgorithmSha256(),
      der::ImplicitConstructed(0, signedAttributes),
      der::Sequence({der::Oid(kRsaEncryption), der::Null()}),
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
      der::SetOf({AlgorithmSha256()}),
      der::Sequence({der::Oid(kData)}),  // detached: no content
      der::Tlv(0xA0, certificates),
      der::SetOf({signerInfo}),
  });
  return der::Sequence({der::Oid(kSignedData), der::Explicit(0, signedData)});
}

}  // namespace orvel::pdf
