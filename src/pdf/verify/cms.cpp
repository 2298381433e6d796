#include "pdf/verify/cms.h"

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace orvel::pdf::verify {
namespace {

constexpr char kAdobeRevocationInfo[] = "1.2.840.113583.1.1.8";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void FreeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}
using CertificatesPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificates>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using EssPtr = std::unique_ptr<ESS_SIGNING_CERT, Deleter<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free>>;
using EssV2Ptr = std::unique_ptr<ESS_SIGNING_CERT_V2, Deleter<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

Bytes Octets(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  const unsigned char* data = ASN1_STRING_get0_data(s);
  return Bytes(data, data + ASN1_STRING_length(s));
}

// One DER element at the front of `in`, definite length only; `in` moves past it.
struct Element {
  std::uint8_t tag = 0;
  ByteView content;
};
std::optional<Element> TakeElement(ByteView& in) {
  if (in.size() < 2) return std::nullopt;
  size_t length = in[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  if (length > in.size() - header) return std::nullopt;
  Element e{in[0], in.subspan(header, length)};
  in = in.subspan(header + length);
  return e;
}

// RevocationInfoArchival ::= SEQUENCE { crl [0] EXPLICIT SEQUENCE OF CertificateList OPTIONAL,
// ocsp [1] EXPLICIT SEQUENCE OF OCSPResponse OPTIONAL, otherRevInfo [2] ... }: the items of
// field [`tag`], each as its DER.
std::vector<Bytes> Archived(ByteView value, std::uint8_t tag) {
  std::vector<Bytes> items;
  auto archival = TakeElement(value);
  if (!archival || archival->tag != 0x30) return items;
  ByteView fields = archival->content;
  while (auto field = TakeElement(fields)) {
    if (field->tag != (0xA0 | tag)) continue;
    ByteView inner = field->content;
    auto list = TakeElement(inner);
    if (!list || list->tag != 0x30) break;
    ByteView rest = list->content;
    while (!rest.empty()) {
      const ByteView before = rest;
      if (!TakeElement(rest)) break;
      items.emplace_back(before.begin(), before.begin() + (before.size() - rest.size()));
    }
  }
  return items;
}

// The DER of the first value of the signer's attribute `object`; empty when it has none.
Bytes AttributeDer(CMS_SignerInfo* signer, const ASN1_OBJECT* object, bool isSigned) {
  const int at =
      isSigned ? CMS_signed_get_attr_by_OBJ(signer, object, -1) : CMS_unsigned_get_attr_by_OBJ(signer, object, -1);
  if (at < 0) return {};
  X509_ATTRIBUTE* attribute = isSigned ? CMS_signed_get_attr(signer, at) : CMS_unsigned_get_attr(signer, at);
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return {};
  return Octets(value->value.sequence);
}

std::optional<std::time_t> SigningTime(CMS_SignerInfo* signer) {
  const int at = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  if (at < 0) return std::nullopt;
  const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, at), 0);
  if (value == nullptr || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  return ToUnixTime(value->value.utctime);
}

// ESS signing-certificate attributes (v1, v2), when there are: they must name `certificate`.
bool EssNamesCertificate(CMS_SignerInfo* signer, ::X509* certificate) {
  const auto decode = [signer](int nid) {
    const int at = CMS_signed_get_attr_by_NID(signer, nid, -1);
    const ASN1_TYPE* value = at < 0 ? nullptr : X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, at), 0);
    return value != nullptr && value->type == V_ASN1_SEQUENCE ? value->value.sequence : nullptr;
  };
  const ASN1_STRING* v1 = decode(NID_id_smime_aa_signingCertificate);
  const ASN1_STRING* v2 = decode(NID_id_smime_aa_signingCertificateV2);
  if (v1 == nullptr && v2 == nullptr) return true;
  const unsigned char* p1 = v1 != nullptr ? ASN1_STRING_get0_data(v1) : nullptr;
  const unsigned char* p2 = v2 != nullptr ? ASN1_STRING_get0_data(v2) : nullptr;
  EssPtr ss(v1 != nullptr ? d2i_ESS_SIGNING_CERT(nullptr, &p1, ASN1_STRING_length(v1)) : nullptr);
  EssV2Ptr ssv2(v2 != nullptr ? d2i_ESS_SIGNING_CERT_V2(nullptr, &p2, ASN1_STRING_length(v2)) : nullptr);
  if ((v1 != nullptr && !ss) || (v2 != nullptr && !ssv2)) return false;
  CertificatesPtr chain(sk_X509_new_null());
  if (!chain || sk_X509_push(chain.get(), certificate) <= 0) return false;
  X509_up_ref(certificate);
  return OSSL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain.get(), 0) > 0;
}

std::optional<Problem> CheckSignedAttributes(const CmsSignature& signature, ByteView contentDigest) {
  CMS_SignerInfo* signer = signature.signer;
  const auto* messageDigest = static_cast<const ASN1_OCTET_STRING*>(
      CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  const auto* contentType = static_cast<const ASN1_OBJECT*>(
      CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
  if (messageDigest == nullptr || contentType == nullptr) {
    return Problem{ProblemCode::CmsUnreadable, "its signed attributes lack a single message digest or content type"};
  }
  if (OBJ_obj2nid(contentType) != NID_pkcs7_data) {
    return Problem{ProblemCode::CmsUnreadable, "it signs something other than plain data"};
  }
  const Bytes claimed = Octets(messageDigest);
  if (claimed.size() != contentDigest.size() || !std::equal(claimed.begin(), claimed.end(), contentDigest.begin())) {
    return Problem{ProblemCode::DigestMismatch, {}};
  }
  if (!EssNamesCertificate(signer, signature.certificate.get())) return Problem{ProblemCode::CertificateMismatch, {}};
  CMS_SignerInfo_set1_signer_cert(signer, signature.certificate.get());
  if (CMS_SignerInfo_verify(signer) != 1) return Problem{ProblemCode::SignatureInvalid, {}};
  return std::nullopt;
}

// Without signed attributes the signature is over the content's digest itself.
std::optional<Problem> CheckBareSignature(const CmsSignature& signature, ByteView contentDigest) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(signature.certificate.get()), nullptr));
  const Bytes& value = signature.signatureValue;
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), signature.digest) != 1 ||
      EVP_PKEY_verify(ctx.get(), value.data(), value.size(), contentDigest.data(), contentDigest.size()) != 1) {
    return Problem{ProblemCode::SignatureInvalid, "the signed bytes or the signature were changed"};
  }
  return std::nullopt;
}

}  // namespace

bool OnlyZeros(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

const EVP_MD* AcceptedDigest(int nid) {
  switch (nid) {
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

Checked<CmsSignature> ReadCms(ByteView contents) {
  CmsSignature out;
  const unsigned char* p = contents.data();
  out.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(contents.size())));
  if (!out.cms) {
    ERR_clear_error();
    return Refuse(ProblemCode::CmsUnreadable, "it is not a CMS signature");
  }
  if (!OnlyZeros(contents.subspan(static_cast<size_t>(p - contents.data())))) {
    return Refuse(ProblemCode::ContentsMalformed, "bytes other than zero padding follow the CMS signature");
  }
  CMS_ContentInfo* cms = out.cms.get();
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
    return Refuse(ProblemCode::CmsUnreadable, "it is not CMS signed data");
  }
  if (CMS_is_detached(cms) != 1 || OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) {
    return Refuse(ProblemCode::CmsUnreadable, "it is not a detached signature of plain data");
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(signers) != 1) {
    return Refuse(ProblemCode::UnsupportedFormat,
                  "it has " + std::to_string(std::max(0, sk_CMS_SignerInfo_num(signers))) + " signers, not one");
  }
  out.signer = sk_CMS_SignerInfo_value(signers, 0);

  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(out.signer, nullptr, nullptr, &digestAlgorithm, nullptr);
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, digestAlgorithm);
  out.digest = AcceptedDigest(OBJ_obj2nid(algorithm));
  if (out.digest == nullptr) {
    char name[80] = "an unknown digest";
    OBJ_obj2txt(name, sizeof name, algorithm, 0);
    return Refuse(ProblemCode::WeakAlgorithm, std::string("digest ") + name);
  }

  CertificatesPtr carried(CMS_get1_certs(cms));
  for (int i = 0; i < sk_X509_num(carried.get()); ++i) {
    ::X509* c = sk_X509_value(carried.get(), i);
    if (CMS_SignerInfo_cert_cmp(out.signer, c) == 0) {
      X509_up_ref(c);
      out.certificate.reset(c);
      break;
    }
  }
  out.signingTime = SigningTime(out.signer);
  const ObjectPtr adobe(OBJ_txt2obj(kAdobeRevocationInfo, 1));
  const Bytes archival = AttributeDer(out.signer, adobe.get(), true);
  out.crls = Archived(archival, 0);
  out.ocsps = Archived(archival, 1);
  out.timeStampToken = AttributeDer(out.signer, OBJ_nid2obj(NID_id_smime_aa_timeStampToken), false);
  out.signatureValue = Octets(CMS_SignerInfo_get0_signature(out.signer));
  ERR_clear_error();
  return out;
}

std::optional<Problem> CheckCms(const CmsSignature& signature, ByteView contentDigest) {
  if (!signature.certificate) return Problem{ProblemCode::SignerCertificateMissing, {}};
  const auto problem = CMS_signed_get_attr_count(signature.signer) > 0 ? CheckSignedAttributes(signature, contentDigest)
                                                                       : CheckBareSignature(signature, contentDigest);
  ERR_clear_error();
  return problem;
}

std::string CommonName(::X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  unsigned char* utf8 = nullptr;
  if (at >= 0) {
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return name;
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(std::max(0L, n)));
}

std::optional<std::time_t> ToUnixTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return ::timegm(&parts);
}

std::string IsoTime(std::time_t time) {
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace orvel::pdf::verify
