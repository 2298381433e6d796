#pragma once
// Chain assembly from the trusted issuer table, and the revocation check of the whole chain:
// each certificate up to the root through what it names, its OCSP responder first (utils/ocsp)
// and its CRL where the responder gives no usable answer or none is named. Every check asks the
// CRLs' servers; what a server last sent is kept in memory, so that an unchanged CRL comes back
// as a short "not modified". OCSP answers are kept until their next update. The table's
// certificates are parsed once and shared, read-only, by every chain.
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/http.h"
#include "utils/ocsp.h"
#include "utils/result.h"
#include "utils/transfers.h"
#include "utils/x509.h"

namespace orvel::pki {

// The user's certificate first, then its issuing authority's chain up to the root.
using Chain = std::vector<CertPtr>;

// The certificate's Authority Key Identifier as lower-case hex; empty when it has none.
std::string IssuerKey(::X509* certificate);

// Always one chain on success; a certificate of an unknown issuer is a chain of itself.
// Fails only with "certificate parsing failed".
Result<std::vector<Chain>> VerifyChain(ByteView certificate);

struct CrlDeleter {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;

// A CRL as its distribution point served it: parsed, and its DER for whoever keeps it.
struct Crl {
  Bytes der;
  CrlPtr parsed;

  // Whether `issuerKey` signed it. A kept CRL serves many checks, and verifying hashes all of it
  // (megabytes for a national authority's), so the keys it verified under are remembered.
  bool SignedBy(EVP_PKEY* issuerKey) const;

 private:
  mutable std::mutex lock_;
  mutable std::vector<KeyPtr> signers_;
};

// A CRL in DER or PEM form, as a distribution point or a signature carries it; null when it is
// neither.
std::shared_ptr<const Crl> ParseCrl(Bytes body);

// What a CRL says of one certificate.
enum class CrlAnswer {
  Good,
  Revoked,
  NotByIssuer,  // not signed by the issuer's key, or issued under another name
  NotInForce,   // without a next update, or its next update was before the moment asked
};

// What `crl` says of `certificate`, whose issuer is `issuer`: the issuer must have signed it,
// and it must still be in force at `inForceAt`. The certificate counts as revoked when the CRL
// lists it, or with `revokedBy`, when it lists it with a revocation date at or before then (a
// revocation after a moment that a time stamp proves leaves a signature made before it).
CrlAnswer JudgeCrl(const Crl& crl, ::X509* certificate, ::X509* issuer, std::time_t inForceAt,
                   std::optional<std::time_t> revokedBy = std::nullopt);

using Clock = std::chrono::steady_clock;

// Fetches CRLs for the checks, and ahead of them. One libcurl handle per distribution point,
// reused; every fetch is a conditional request naming what the last answer sent (ETag,
// Last-Modified): "not modified" gives the kept CRL, a new CRL replaces it. Nothing is written
// to disk. Safe to use from any thread.
class CrlFetcher {
 public:
  explicit CrlFetcher(http::Limits limits = {});
  // Stops the fetches under way and waits for them.
  ~CrlFetcher();
  CrlFetcher(const CrlFetcher&) = delete;
  CrlFetcher& operator=(const CrlFetcher&) = delete;

  // The program's fetcher, with the built-in limits.
  static CrlFetcher& Shared();

  // Starts a fetch of `url` in the background, unless one is already waiting to start or one
  // went out at or after `since`.
  void Prefetch(const std::string& url, Clock::time_point since = Clock::now());

  // The CRL at `url` as a fetch that went out at or after `since` found it: the one under way
  // is awaited, one already done is taken, and when there is none a fetch starts now. Fails
  // with the transport's text, "failed to retrieve CRL" for a status other than 200 or 304, or
  // "crl parse failed".
  Result<std::shared_ptr<const Crl>> Fetch(const std::string& url, Clock::time_point since);

  // Defined with the fetcher: a distribution point with its handle and kept CRL.
  struct Source;

 private:
  // The fetch of `url` that `since` accepts, started when there is none.
  std::shared_future<Result<std::shared_ptr<const Crl>>> Join(const std::string& url, Clock::time_point since);

  std::shared_ptr<Transfers> transfers_;
  std::mutex lock_;  // guards what follows
  std::map<std::string, std::shared_ptr<Source>> sources_;
};

// The revocation data a check used, for a signature to carry: CRLs, in the order of the chain's
// certificates that needed one, and OCSP answers.
struct Revocations {
  std::vector<std::shared_ptr<const Crl>> crls;
  std::vector<std::shared_ptr<const OcspResponse>> ocsps;

  // Each one once.
  void Add(const Revocations& more);
};

// Whether `chain`, a certificate and then its issuing authority's table entry as VerifyChain
// gives it, holds at `moment`: every signature up to the entry's last certificate, every
// certificate valid then, the authorities' constraints. Fails with "the issuing authority is not
// in the trusted issuer table" for a chain of the certificate alone, or with OpenSSL's reason.
Status VerifyChainAt(const Chain& chain, std::time_t moment);

// The URI of the certificate's first CRL distribution point; empty when it names none.
std::string FirstDistributionPoint(::X509* certificate);

// Whether the certificate names where its revocation is told: an OCSP responder or a CRL
// distribution point.
bool NamesRevocationSource(::X509* certificate);

// Starts asking, in the background, what a check of `chain` (a certificate, then its issuers,
// the trust anchor last) will: each certificate's OCSP responder, else its CRL (unless a fetch
// of it went out at or after `since`).
void PrefetchChainRevocation(const Chain& chain, Clock::time_point since = Clock::now(),
                             CrlFetcher& crls = CrlFetcher::Shared(), OcspFetcher& ocsp = OcspFetcher::Shared());

// The same for the whole chain of each certificate whose issuer is trusted.
void PrefetchRevocation(const std::vector<Bytes>& certificates, CrlFetcher& crls = CrlFetcher::Shared(),
                        OcspFetcher& ocsp = OcspFetcher::Shared());

// How the check's error names a revoked certificate: the chain's first, or one of its issuers.
struct RevokedTexts {
  std::string certificate;
  std::string issuer;
};

// Each certificate of `chain` (a certificate, then its issuers, each issuing the one before it)
// but the last, the trust anchor, is checked through what it names. Its OCSP responder first:
// an answer signed for the next certificate, in force now, about it. Where that gives no usable
// answer (none, one that does not hold, "unknown"), the CRL its first distribution point names:
// signed by the next certificate, not past its next update. Revoked, by either, is the end. A
// certificate naming neither needs neither. CRLs come from fetches that went out at or after
// `since`, OCSP answers from those in force now; all are asked at once. On success, what the
// check used.
Result<Revocations> CheckChainRevocation(const Chain& chain, Clock::time_point since, const RevokedTexts& revoked,
                                         CrlFetcher& crls = CrlFetcher::Shared(),
                                         OcspFetcher& ocsp = OcspFetcher::Shared());

// None when the certificate's issuer is trusted, the certificate names an OCSP responder or a
// CRL distribution point, and its chain passes CheckChainRevocation; otherwise the user's
// message of the failing step. On success, what the check used.
Result<Revocations> VerifyCRL(ByteView certificate, Clock::time_point since, CrlFetcher& crls = CrlFetcher::Shared(),
                              OcspFetcher& ocsp = OcspFetcher::Shared());

struct Verified {
  std::vector<Chain> chains;
  Revocations revocations;  // what VerifyCRL used
};
// VerifyChain, then VerifyCRL.
Result<Verified> Verify(ByteView certificate, Clock::time_point since, CrlFetcher& crls = CrlFetcher::Shared(),
                        OcspFetcher& ocsp = OcspFetcher::Shared());

}  // namespace orvel::pki
