#include "pdf/verify/time_stamp.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "orvel/tsa_roots.h"
#include "pdf/verify/cms.h"
#include "utils/x509.h"

namespace orvel::pdf::verify {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The roots of the build setting, parsed once for the whole run.
const std::vector<CertPtr>& TrustedRoots() {
  static const std::vector<CertPtr> roots = [] {
    std::vector<CertPtr> out;
    constexpr std::string_view pem = ORVEL_TRUSTED_TSA_ROOTS;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (::X509* root = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr)
      out.emplace_back(root);
    ERR_clear_error();  // the end of the text
    return out;
  }();
  return roots;
}

// A store of `anchors` whose checks take place at `moment`.
StorePtr StoreOf(const std::vector<::X509*>& anchors, std::time_t moment, bool partial) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (::X509* anchor : anchors) X509_STORE_add_cert(store.get(), anchor);
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_time(param, moment);
  if (partial) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "its signature does not verify";
}

// The token's signature, by the certificate its ESS attribute names, fit for time stamping, on
// a chain from `store`; the signer's name when it holds.
std::optional<std::string> SignedInto(PKCS7* token, X509_STORE* store) {
  ::X509* signer = nullptr;
  if (store == nullptr || TS_RESP_verify_signature(token, nullptr, store, &signer) != 1) return std::nullopt;
  CertPtr owned(signer);
  return CommonName(signer);
}

std::unexpected<Problem> Invalid(std::string detail) {
  return Refuse(ProblemCode::TimeStampInvalid, std::move(detail));
}

// The authority's name when the token's signature verifies and it chains to a trusted root at
// `moment`.
Checked<std::string> Authority(PKCS7* token, std::time_t moment) {
  std::vector<::X509*> carried;
  STACK_OF(X509)* certificates =
      PKCS7_type_is_signed(token) && token->d.sign != nullptr ? token->d.sign->cert : nullptr;
  for (int i = 0; i < sk_X509_num(certificates); ++i) carried.push_back(sk_X509_value(certificates, i));
  const StorePtr own = StoreOf(carried, moment, true);
  const auto name = SignedInto(token, own.get());
  if (!name) return Invalid(OpenSslReason());

  std::vector<::X509*> roots;
  for (const CertPtr& root : TrustedRoots()) roots.push_back(root.get());
  const StorePtr trusted = StoreOf(roots, moment, false);
  if (roots.empty() || !SignedInto(token, trusted.get())) {
    ERR_clear_error();
    return std::unexpected<Problem>(Problem{ProblemCode::TimeStampUntrusted, *name});
  }
  return *name;
}

// The token's time, when it stamps the data `digestOf` hashes.
Checked<std::time_t> StampedTime(TS_TST_INFO* info, const DigestOf& digestOf) {
  const auto time = ToUnixTime(TS_TST_INFO_get_time(info));
  if (!time) return Invalid("its time does not read");
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  const EVP_MD* md = AcceptedDigest(OBJ_obj2nid(algorithm));
  if (md == nullptr) return Invalid("it stamps with a digest algorithm that is no longer safe");
  const auto digest = digestOf(md);
  if (!digest) return Invalid(digest.error().message);
  const ASN1_OCTET_STRING* stamped = TS_MSG_IMPRINT_get_msg(imprint);
  const unsigned char* data = ASN1_STRING_get0_data(stamped);
  if (static_cast<size_t>(ASN1_STRING_length(stamped)) != digest->size() ||
      !std::equal(digest->begin(), digest->end(), data)) {
    return Invalid("it stamps other data");
  }
  return *time;
}

}  // namespace

TimeStampCheck CheckTimeStamp(ByteView token, const DigestOf& digestOf) {
  TimeStampCheck out;
  const unsigned char* p = token.data();
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  TstInfoPtr info(pkcs7 ? PKCS7_to_TS_TST_INFO(pkcs7.get()) : nullptr);
  ERR_clear_error();
  if (!info || !OnlyZeros(token.subspan(static_cast<size_t>(p - token.data())))) {
    out.problem = Problem{ProblemCode::TimeStampInvalid, "it is not a time-stamp token"};
    return out;
  }
  out.time = ToUnixTime(TS_TST_INFO_get_time(info.get()));
  const auto time = StampedTime(info.get(), digestOf);
  if (!time) {
    out.problem = time.error();
    return out;
  }
  const auto authority = Authority(pkcs7.get(), *time);
  if (!authority) {
    out.problem = authority.error();
    if (out.problem->code == ProblemCode::TimeStampUntrusted) out.authority = out.problem->detail;
    return out;
  }
  out.authority = *authority;
  out.valid = true;
  return out;
}

}  // namespace orvel::pdf::verify
