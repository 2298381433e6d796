#pragma once
// Certificate status from OCSP responders (RFC 6960): the responder a certificate names, the
// question about one certificate (with a nonce, over HTTP POST), and the checks of an answer:
// signed by the certificate's issuer or by a responder certificate that issuer made for OCSP
// signing, about this certificate, and in force at the moment asked. Answers are kept until
// their next update and shared by every check; the fetcher asks ahead while the prompt shows,
// under the download budget and time-outs that CRLs have.
#include <openssl/ocsp.h>

#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/bytes.h"
#include "utils/http.h"
#include "utils/result.h"
#include "utils/transfers.h"
#include "utils/x509.h"

namespace orvel::pki {

// The URI of the first OCSP responder the certificate's Authority Information Access names;
// empty when it names none.
std::string OcspResponder(::X509* certificate);

// What an OCSP answer says of one certificate.
enum class OcspAnswer {
  Good,
  Revoked,
  Unknown,      // the responder does not know the certificate
  NotByIssuer,  // not signed by the issuer, nor by a responder the issuer made for OCSP signing
  NotInForce,   // its next update (or, without one, its this update) is before the moment asked
  NotAbout,     // it says nothing of this certificate
};

// One OCSP response as a responder sent it: the whole OCSPResponse, which documents carry.
class OcspResponse {
 public:
  // Null for anything but a successful response of the basic kind.
  static std::shared_ptr<const OcspResponse> Parse(Bytes der);

  const Bytes& der() const { return der_; }
  OCSP_BASICRESP* basic() const { return basic_.get(); }

  // What it says of `certificate`, whose issuer is `issuer`, at `inForceAt`. The certificate
  // counts as revoked when the answer says so, or with `revokedBy`, when its revocation time is
  // at or before then (a revocation after a moment a time stamp proves leaves a signature made
  // before it). A clock allowance of a few minutes applies to its times.
  OcspAnswer Judge(::X509* certificate, ::X509* issuer, std::time_t inForceAt,
                   std::optional<std::time_t> revokedBy = std::nullopt) const;

 private:
  struct Free {
    void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
    void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
  };
  Bytes der_;
  std::unique_ptr<OCSP_RESPONSE, Free> response_;
  std::unique_ptr<OCSP_BASICRESP, Free> basic_;
  // Issuers whose authorisation of the signer was verified; a kept answer serves many checks.
  mutable std::mutex lock_;
  mutable std::vector<CertPtr> signedFor_;

  bool SignedFor(::X509* issuer) const;
};

// Asks responders, and keeps what they answer. Safe to use from any thread.
class OcspFetcher {
 public:
  // An answer is a few kilobytes: more is not one.
  static constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;
  explicit OcspFetcher(http::Limits limits = {.maxBytes = kMaxAnswerBytes});
  // Stops the questions under way and waits for them.
  ~OcspFetcher();
  OcspFetcher(const OcspFetcher&) = delete;
  OcspFetcher& operator=(const OcspFetcher&) = delete;

  // The program's fetcher, with the built-in limits.
  static OcspFetcher& Shared();

  // Asks the responder at `url` about `certificate` in the background, unless an answer in
  // force now is kept or a question is under way.
  void Prefetch(const std::string& url, ::X509* certificate, ::X509* issuer);

  // The answer about `certificate`: one kept that is in force now, the one under way, or a new
  // question. The answer has been checked: a successful basic response, echoing the question's
  // nonce when it carries one, signed for the issuer (see OcspResponse::Judge). Fails with the
  // transport's text, or with what is wrong with the answer.
  Result<std::shared_ptr<const OcspResponse>> Fetch(const std::string& url, ::X509* certificate, ::X509* issuer);

 private:
  struct Question;
  using Outcome = Result<std::shared_ptr<const OcspResponse>>;
  std::shared_future<Outcome> Ask(const std::string& url, ::X509* certificate, ::X509* issuer);

  std::shared_ptr<Transfers> transfers_;
  std::mutex lock_;
  std::map<std::string, std::shared_future<Outcome>> asked_;  // by responder and certificate
  // One connection to each responder, kept for the next question: one question at a time on it.
  struct Responder {
    std::mutex transfer;
    http::Client client;
  };
  std::map<std::string, std::shared_ptr<Responder>> responders_;
};

}  // namespace orvel::pki
