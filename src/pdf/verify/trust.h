#pragma once
// Whether a signer's certificate holds: its chain through the trusted issuer table at the moment
// that matters (the time a time stamp proves, else now), and whether any certificate of it was
// revoked by then. Revocation is read first from the CRLs the document carries (the signature's
// revocation attribute, the security store), and otherwise fetched now from each certificate's
// distribution point with the same fetcher, size limit and rules as signing.
#include <ctime>
#include <memory>
#include <vector>

#include "pdf/verify/report.h"
#include "utils/pki.h"

namespace orvel::pdf::verify {

struct RevocationSources {
  std::vector<std::shared_ptr<const pki::Crl>> carried;
  pki::CrlFetcher* fetcher = nullptr;  // null: nothing is fetched
  pki::Clock::time_point since;        // fetches that went out at or after it serve
};

struct TrustCheck {
  bool trusted = false;
  Revocation revocation = Revocation::Unknown;
  std::vector<Problem> problems;
  pki::Chain chain;  // the signer's, when it holds
};

TrustCheck CheckTrust(::X509* signer, std::time_t moment, const RevocationSources& sources);

}  // namespace orvel::pdf::verify
