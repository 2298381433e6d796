#pragma once
// Chain assembly from the trusted issuer table, and the revocation check of the whole chain:
// the certificate against its issuing authority's CRL, and each authority above it against the
// CRL its own certificate names, up to the root. Every check asks the CRLs' servers; what a
// server last sent is kept in memory, so that an unchanged CRL comes back as a short "not
// modified". The table's certificates are parsed once and shared, read-only, by every chain.
#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/http.h"
#include "utils/result.h"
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

  // Defined with the fetcher: a distribution point with its handle and kept CRL, and what the
  // fetcher's threads share.
  struct Source;
  struct State;

 private:
  // The fetch of `url` that `since` accepts, started when there is none.
  std::shared_future<Result<std::shared_ptr<const Crl>>> Join(const std::string& url, Clock::time_point since);

  std::shared_ptr<State> state_;
};

// The URI of the certificate's first CRL distribution point; empty when it names none.
std::string FirstDistributionPoint(::X509* certificate);

// The CRLs a check used, in the order of the chain's certificates that named one.
using CrlSet = std::vector<std::shared_ptr<const Crl>>;

// The first distribution points of the chain's certificates but its last, the trust anchor,
// which the chain's check asks; a certificate that names none has none here.
std::vector<std::string> ChainDistributionPoints(const Chain& chain);

// Starts fetching, in the background, the CRLs that checks of these certificates will need:
// those of the whole chain of each certificate whose issuer is trusted.
void PrefetchCrls(const std::vector<Bytes>& certificates, CrlFetcher& fetcher = CrlFetcher::Shared());

// How the check's error names a revoked certificate: the chain's first, or one of its issuers.
struct RevokedTexts {
  std::string certificate;
  std::string issuer;
};

// Each certificate of `chain` (a certificate, then its issuers, each issuing the one before it)
// but the last, the trust anchor, is checked against the CRL its first distribution point
// names: signed by the next certificate, not past its next update, not listing it. A
// certificate naming no distribution point needs no CRL. The CRLs come from fetches that went
// out at or after `since`, all started at once; on success, the CRLs used.
Result<CrlSet> CheckChainRevocation(const Chain& chain, Clock::time_point since, const RevokedTexts& revoked,
                                    CrlFetcher& fetcher = CrlFetcher::Shared());

// None when the certificate's issuer is trusted, the certificate names a CRL distribution
// point, and its chain passes CheckChainRevocation; otherwise the user's message of the
// failing step. On success, the CRLs the check used, the certificate's own first.
Result<CrlSet> VerifyCRL(ByteView certificate, Clock::time_point since, CrlFetcher& fetcher = CrlFetcher::Shared());

struct Verified {
  std::vector<Chain> chains;
  CrlSet crls;  // the ones VerifyCRL used
};
// VerifyChain, then VerifyCRL.
Result<Verified> Verify(ByteView certificate, Clock::time_point since, CrlFetcher& fetcher = CrlFetcher::Shared());

}  // namespace orvel::pki
