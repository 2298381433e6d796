#pragma once
// Reading back what a signed file carries: its signatures' byte ranges and /Contents taken from
// the file's bytes, the attributes of a CMS signature, and the CRLs and OCSP answers of Adobe's
// revocation attribute.
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "utils/bytes.h"

namespace orvel::test {

inline constexpr char kRevocationInfo[] = "1.2.840.113583.1.1.8";
inline constexpr char kTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";

// The DER element at the start of `der`: its header's length and its content's.
inline std::pair<size_t, size_t> ElementSize(ByteView der) {
  if (der.size() < 2) return {0, 0};
  size_t length = der[1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    length = 0;
    for (size_t i = 0; i < count && 2 + i < der.size(); ++i) length = (length << 8) | der[2 + i];
    header += count;
  }
  return {header, length};
}

// The content of the DER element at the start of `der`, which must have tag `tag`.
inline Bytes Content(ByteView der, std::uint8_t tag) {
  if (der.size() < 2 || der[0] != tag) return {};
  const auto [header, length] = ElementSize(der);
  if (header + length > der.size()) return {};
  return Bytes(der.begin() + header, der.begin() + header + length);
}

// The whole DER elements that `content` holds one after another.
inline std::vector<Bytes> Elements(ByteView content) {
  std::vector<Bytes> out;
  while (content.size() >= 2) {
    const auto [header, length] = ElementSize(content);
    if (header + length > content.size()) break;
    out.emplace_back(content.begin(), content.begin() + header + length);
    content = content.subspan(header + length);
  }
  return out;
}

// The DER value of the signer's attribute `oid`, signed or unsigned; empty when it has none.
inline Bytes AttributeValue(CMS_SignerInfo* signer, const char* oid, bool isSigned) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  const int at =
      isSigned ? CMS_signed_get_attr_by_OBJ(signer, object, -1) : CMS_unsigned_get_attr_by_OBJ(signer, object, -1);
  ASN1_OBJECT_free(object);
  if (at < 0) return {};
  X509_ATTRIBUTE* attribute = isSigned ? CMS_signed_get_attr(signer, at) : CMS_unsigned_get_attr(signer, at);
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_TYPE(X509_ATTRIBUTE_get0_type(attribute, 0), &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// What the CMS of a signature holds besides the signature.
struct Carried {
  Bytes revocationInfo;  // the Adobe attribute's value
  Bytes timeStampToken;
  Bytes signatureValue;
};

inline Carried CarriedBy(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  if (!cms) return {};
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
  return {AttributeValue(signer, kRevocationInfo, true), AttributeValue(signer, kTimeStampToken, false),
          Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value))};
}

inline Carried CarriedBy(const std::filesystem::path& cmsFile) {
  return CarriedBy(AsBytes(ReadFile(cmsFile)));
}

// What field `tag` of RevocationInfoArchival { crl [0] EXPLICIT SEQUENCE OF CertificateList,
// ocsp [1] EXPLICIT SEQUENCE OF OCSPResponse, ... } lists, each as its DER.
inline std::vector<Bytes> Archived(ByteView revocationInfo, std::uint8_t tag) {
  for (const Bytes& field : Elements(Content(revocationInfo, 0x30))) {
    if (field[0] == tag) return Elements(Content(Content(field, tag), 0x30));
  }
  return {};
}
inline std::vector<Bytes> ArchivedCrls(ByteView revocationInfo) {
  return Archived(revocationInfo, 0xA0);
}
inline std::vector<Bytes> ArchivedOcsps(ByteView revocationInfo) {
  return Archived(revocationInfo, 0xA1);
}

inline std::string Sha256Hex(ByteView bytes) {
  Bytes digest(32);
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return ToHex(digest);
}

// One signature dictionary's byte range as the file holds it: [0, a) and [b, b + c), with the
// /Contents string between a and b.
struct Range {
  size_t at = 0;  // where "/ByteRange" stands
  size_t a = 0, b = 0, c = 0;
};

// Every /ByteRange of the file, in the file's order.
inline std::vector<Range> ByteRanges(const std::string& pdf) {
  static const std::regex range(R"(/ByteRange \[0 (\d+) (\d+) (\d+)\s*\])");
  std::vector<Range> out;
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), range); it != std::sregex_iterator(); ++it) {
    out.push_back(
        {static_cast<size_t>(it->position()), std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3])});
  }
  return out;
}

// The bytes a range covers.
inline std::string Covered(const std::string& pdf, const Range& r) {
  return pdf.substr(0, r.a) + pdf.substr(r.b, r.c);
}

// The DER that the range's /Contents holds, without the zero padding after it.
inline Bytes ContentsOf(const std::string& pdf, const Range& r) {
  const std::string hex = pdf.substr(r.a + 1, r.b - r.a - 2);
  Bytes der;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    der.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const auto [header, length] = ElementSize(der);
  der.resize(std::min(der.size(), header + length));
  return der;
}

}  // namespace orvel::test
