#include "utils/ocsp.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

namespace orvel::pki {
namespace {

// How far the clocks of the responder and of this computer may differ.
constexpr std::time_t kClockAllowance = 5 * 60;

struct Free {
  void operator()(OCSP_REQUEST* r) const { OCSP_REQUEST_free(r); }
  void operator()(OCSP_CERTID* i) const { OCSP_CERTID_free(i); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  void operator()(STACK_OF(OPENSSL_STRING) * s) const { X509_email_free(s); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The certificate's identification in a question: SHA-1 over the issuer's name and key, as
// responders expect it (RFC 6960 §4.1.1; RFC 5019 profiles it so).
Owned<OCSP_CERTID> CertificateId(const EVP_MD* md, ::X509* certificate, ::X509* issuer) {
  return Owned<OCSP_CERTID>(OCSP_cert_to_id(md, certificate, issuer));
}

}  // namespace

std::string OcspResponder(::X509* certificate) {
  Owned<STACK_OF(OPENSSL_STRING)> urls(X509_get1_ocsp(certificate));
  for (int i = 0; urls && i < sk_OPENSSL_STRING_num(urls.get()); ++i) {
    const std::string url = sk_OPENSSL_STRING_value(urls.get(), i);
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
  }
  return {};
}

std::shared_ptr<const OcspResponse> OcspResponse::Parse(Bytes der) {
  auto parsed = std::make_shared<OcspResponse>();
  const unsigned char* p = der.data();
  parsed->response_.reset(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!parsed->response_ || OCSP_response_status(parsed->response_.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    ERR_clear_error();
    return nullptr;
  }
  parsed->basic_.reset(OCSP_response_get1_basic(parsed->response_.get()));
  if (!parsed->basic_) {
    ERR_clear_error();
    return nullptr;
  }
  // Only the response itself, whatever followed it.
  der.resize(static_cast<size_t>(p - der.data()));
  parsed->der_ = std::move(der);
  return parsed;
}

bool OcspResponse::SignedFor(::X509* issuer) const {
  std::lock_guard hold(lock_);
  for (const CertPtr& known : signedFor_) {
    if (X509_cmp(known.get(), issuer) == 0) return true;
  }
  // The issuer is the anchor; a responder certificate must come from it, carry the OCSP signing
  // purpose, and hold at the time the answer was made (documents keep answers for years).
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<STACK_OF(X509)> issuers(sk_X509_new_null());
  if (!store || !issuers || X509_STORE_add_cert(store.get(), issuer) != 1 || sk_X509_push(issuers.get(), issuer) <= 0) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  std::tm produced{};
  if (const ASN1_GENERALIZEDTIME* at = OCSP_resp_get0_produced_at(basic_.get()); at != nullptr && ASN1_TIME_to_tm(at, &produced) == 1) {
    X509_VERIFY_PARAM_set_time(param, ::timegm(&produced));
  }
  // OCSP_NOEXPLICIT: a signer the issuer did not authorise is refused, whatever trust its root
  // might have for OCSP signing elsewhere.
  const bool verified = OCSP_basic_verify(basic_.get(), issuers.get(), store.get(), OCSP_NOEXPLICIT) == 1;
  ERR_clear_error();
  if (verified) signedFor_.push_back(SharedCertificate(issuer));
  return verified;
}

OcspAnswer OcspResponse::Judge(::X509* certificate, ::X509* issuer, std::time_t inForceAt,
                               std::optional<std::time_t> revokedBy) const {
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  bool found = false;
  // Responders name certificates by SHA-1 mostly, some by SHA-256.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    Owned<OCSP_CERTID> id = CertificateId(md, certificate, issuer);
    found = id && OCSP_resp_find_status(basic_.get(), id.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate) == 1;
    if (found) break;
  }
  ERR_clear_error();
  if (!found || thisUpdate == nullptr) return OcspAnswer::NotAbout;
  if (!SignedFor(issuer)) return OcspAnswer::NotByIssuer;
  // A revocation is for good: an answer that says so decides, however old.
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    if (!revokedBy || revoked == nullptr) return OcspAnswer::Revoked;
    std::time_t by = *revokedBy;
    if (X509_cmp_time(revoked, &by) != 1) return OcspAnswer::Revoked;
  }
  // X509_cmp_time: -1 for a time at or before the moment, 1 after it, 0 for one it cannot read.
  std::time_t latest = std::time(nullptr) + kClockAllowance;
  if (X509_cmp_time(thisUpdate, &latest) != -1) return OcspAnswer::NotInForce;  // from the future
  std::time_t earliest = inForceAt - kClockAllowance;
  // Without a next update newer information is always there: the answer holds when it was made.
  if (X509_cmp_time(nextUpdate != nullptr ? nextUpdate : thisUpdate, &earliest) != 1) return OcspAnswer::NotInForce;
  return status == V_OCSP_CERTSTATUS_UNKNOWN ? OcspAnswer::Unknown : OcspAnswer::Good;
}

// --- the fetcher ------------------------------------------------------------------------------

struct OcspFetcher::Question {
  std::string url;
  CertPtr certificate;
  CertPtr issuer;
};

namespace {

// One question to the responder, on its kept connection, and the checks of the answer.
Result<std::shared_ptr<const OcspResponse>> AskResponder(const Transfers& transfers, std::mutex& transfer,
                                                        http::Client& client, const std::string& url,
                                                        ::X509* certificate, ::X509* issuer) {
  Owned<OCSP_REQUEST> request(OCSP_REQUEST_new());
  Owned<OCSP_CERTID> id = CertificateId(EVP_sha1(), certificate, issuer);
  if (!request || !id || OCSP_request_add0_id(request.get(), id.get()) == nullptr) {
    return Fail("Post \"" + url + "\": the question cannot be made");
  }
  (void)id.release();  // the request holds it now
  if (OCSP_request_add1_nonce(request.get(), nullptr, -1) != 1) return Fail("Post \"" + url + "\": no nonce");
  Result<http::Response> response;
  {
    std::lock_guard hold(transfer);
    response = client.Exchange(http::Request{url,
                                             {"Content-Type: application/ocsp-request", "Accept: application/ocsp-response"},
                                             true,
                                             Der<OCSP_REQUEST, i2d_OCSP_REQUEST>(request.get())},
                               transfers.limits(), transfers.stop());
  }
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail("failed to retrieve OCSP response");
  auto answer = OcspResponse::Parse(std::move(response->body));
  if (!answer) return Fail("ocsp response parse failed");
  // 0: both carry a nonce, and they differ. A responder that sends none (many answer from what
  // they made ahead) is judged by its answer's times alone.
  if (OCSP_check_nonce(request.get(), answer->basic()) == 0) {
    ERR_clear_error();
    return Fail("ocsp nonce mismatch");
  }
  ERR_clear_error();
  switch (answer->Judge(certificate, issuer, std::time(nullptr))) {
    case OcspAnswer::NotAbout: return Fail("ocsp response is about another certificate");
    case OcspAnswer::NotByIssuer:
      return Fail("ocsp verify failed");
    case OcspAnswer::NotInForce: return Fail("ocsp хариу хүчинтэй хугацаа дууссан байна");
    default: return answer;
  }
}

std::string QuestionKey(const std::string& url, ::X509* certificate, ::X509* issuer) {
  Owned<OCSP_CERTID> id = CertificateId(EVP_sha1(), certificate, issuer);
  return url + "\n" + (id ? ToHex(Der<OCSP_CERTID, i2d_OCSP_CERTID>(id.get())) : std::string());
}

}  // namespace

OcspFetcher::OcspFetcher(http::Limits limits) : transfers_(Transfers::Make(limits)) {}

OcspFetcher::~OcspFetcher() {
  transfers_->StopAndWait();
}

OcspFetcher& OcspFetcher::Shared() {
  // Ends at exit, after its questions were stopped (see CrlFetcher::Shared).
  static OcspFetcher fetcher;
  return fetcher;
}

std::shared_future<OcspFetcher::Outcome> OcspFetcher::Ask(const std::string& url, ::X509* certificate,
                                                          ::X509* issuer) {
  const std::string key = QuestionKey(url, certificate, issuer);
  std::lock_guard hold(lock_);
  if (auto it = asked_.find(key); it != asked_.end()) {
    const std::shared_future<Outcome>& asked = it->second;
    if (asked.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return asked;
    const Outcome& kept = asked.get();
    if (kept && (*kept)->Judge(certificate, issuer, std::time(nullptr)) != OcspAnswer::NotInForce) return asked;
  }
  auto& responder = responders_[url];
  if (!responder) responder = std::make_shared<Responder>();
  auto question = std::make_shared<Question>(Question{url, SharedCertificate(certificate), SharedCertificate(issuer)});
  std::shared_future<Outcome> outcome = transfers_->Run<Outcome>(
      [transfers = transfers_.get(), responder, question]() -> Outcome {
        return AskResponder(*transfers, responder->transfer, responder->client, question->url,
                            question->certificate.get(), question->issuer.get());
      },
      [url]() -> Outcome { return Fail("Post \"" + url + "\": no thread to ask on"); });
  asked_[key] = outcome;
  return outcome;
}

void OcspFetcher::Prefetch(const std::string& url, ::X509* certificate, ::X509* issuer) {
  (void)Ask(url, certificate, issuer);
}

Result<std::shared_ptr<const OcspResponse>> OcspFetcher::Fetch(const std::string& url, ::X509* certificate,
                                                               ::X509* issuer) {
  return Ask(url, certificate, issuer).get();
}

}  // namespace orvel::pki
