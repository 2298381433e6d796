#include "pdf/writer/time_stamp.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvel::pdf {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using ImprintPtr = std::unique_ptr<TS_MSG_IMPRINT, Deleter<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>>;
using AlgorithmPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
// PKCS7_get0_signers' stack holds the token's own certificates: only the stack is freed.
struct StackOnly {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), StackOnly>;

std::unexpected<Error> Refused(const std::string& reason) {
  return Fail("цагийн тэмдэг авах алдаа: " + reason);
}

// OpenSSL's reason for the failure, as the outermost check put it (a bad signature is "signature
// failure" rather than the padding fault below it), with the detail it attached (for a refused
// request: the authority's status, its text and failure codes).
std::string OpenSslReason() {
  const char* data = nullptr;
  int flags = 0;
  // Peeked, not taken: the detail belongs to the queue until it is cleared.
  const unsigned long code = ERR_peek_last_error_all(nullptr, nullptr, nullptr, &data, &flags);
  std::string text = "the answer does not verify";
  if (const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr; reason != nullptr) text = reason;
  if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) text += std::string(" (") + data + ")";
  ERR_clear_error();
  return text;
}

// TimeStampReq: version 1, the imprint (SHA-256 or SHA-384, by its length), a 64-bit random
// nonce, certReq.
Result<TsReqPtr> MakeRequest(ByteView digest) {
  if (digest.size() != 32 && digest.size() != 48) return Fail("the imprint is no SHA-256 or SHA-384 digest");
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return Fail("no random nonce");
  TsReqPtr request(TS_REQ_new());
  ImprintPtr imprint(TS_MSG_IMPRINT_new());
  AlgorithmPtr algorithm(X509_ALGOR_new());
  BignumPtr number(BN_bin2bn(random, sizeof random, nullptr));
  IntegerPtr nonce(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
  if (!request || !imprint || !algorithm || !nonce ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(digest.size() == 32 ? NID_sha256 : NID_sha384), V_ASN1_NULL,
                      nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(digest.data()), static_cast<int>(digest.size())) != 1 ||
      TS_REQ_set_version(request.get(), 1) != 1 || TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(request.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(request.get(), 1) != 1) {
    return Fail("the request cannot be made");
  }
  return request;
}

// The token's signature, by the certificate its ESS signing-certificate attribute names, which
// must be among the certificates it carries and fit for time stamping (extended key usage
// timeStamping only, critical) at this moment. No authority for time stamps is configured to
// chain it to: the verifiers that read the document judge the authority.
bool SignedByItsOwnCertificate(PKCS7* token) {
  if (!PKCS7_type_is_signed(token) || token->d.sign == nullptr || token->d.sign->cert == nullptr) return false;
  StorePtr store(X509_STORE_new());
  if (!store) return false;
  STACK_OF(X509)* carried = token->d.sign->cert;
  for (int i = 0; i < sk_X509_num(carried); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(carried, i));
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return TS_RESP_verify_signature(token, nullptr, store.get(), nullptr) == 1;
}

}  // namespace

Result<Bytes> TimeStamp(const std::string& url, ByteView digest, const http::Limits& limits) {
  auto request = MakeRequest(digest);
  if (!request) return Refused(request.error().message);

  http::Client client;
  auto response = client.Exchange(
      http::Request{url,
                    {"Content-Type: application/timestamp-query", "Accept: application/timestamp-reply"},
                    true,
                    Der<TS_REQ, i2d_TS_REQ>(request->get())},
      limits);
  if (!response) return Refused(response.error().message);
  if (response->status != 200) return Refused("HTTP status " + std::to_string(response->status));

  const unsigned char* p = response->body.data();
  TsRespPtr reply(d2i_TS_RESP(nullptr, &p, static_cast<long>(response->body.size())));
  if (!reply || p != response->body.data() + response->body.size()) {
    ERR_clear_error();
    return Refused("the answer is not a time-stamp reply");
  }
  // What the checks below find wrong is the only error OpenSSL should then hold.
  ERR_clear_error();
  // Status granted, a token, version 1, and the request's own imprint and nonce.
  TsVerifyPtr checks(TS_REQ_to_TS_VERIFY_CTX(request->get(), nullptr));
  if (!checks) return Refused("the answer cannot be checked");
  TS_VERIFY_CTX_set_flags(checks.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
  if (TS_RESP_verify_response(checks.get(), reply.get()) != 1) return Refused(OpenSslReason());
  PKCS7* token = TS_RESP_get_token(reply.get());
  if (!SignedByItsOwnCertificate(token)) return Refused(OpenSslReason());
  return Der<PKCS7, i2d_PKCS7>(token);
}

Result<pki::Chain> TokenChain(ByteView token) {
  const unsigned char* p = token.data();
  Pkcs7Ptr parsed(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  if (!parsed || !PKCS7_type_is_signed(parsed.get()) || parsed->d.sign == nullptr) {
    ERR_clear_error();
    return Refused("the token is not signed data");
  }
  STACK_OF(X509)* carried = parsed->d.sign->cert;
  CertStackPtr signers(PKCS7_get0_signers(parsed.get(), nullptr, 0));
  ERR_clear_error();
  if (!signers || sk_X509_num(signers.get()) != 1) return Refused("the token carries no certificate of its signer");
  pki::Chain chain;
  ::X509* at = sk_X509_value(signers.get(), 0);
  // A chain longer than any authority's is a loop among the carried certificates.
  while (at != nullptr && chain.size() < 8) {
    X509_up_ref(at);
    chain.emplace_back(at);
    if (X509_check_issued(at, at) == X509_V_OK) break;
    ::X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(carried) && issuer == nullptr; ++i) {
      ::X509* candidate = sk_X509_value(carried, i);
      if (candidate != at && X509_check_issued(candidate, at) == X509_V_OK) issuer = candidate;
    }
    at = issuer;
  }
  return chain;
}

}  // namespace orvel::pdf
