#pragma once
// Whether a signer's certificate holds: its chain through the trusted issuer table at the moment
// that matters (the time a time stamp proves, else now), and whether any certificate of it was
// revoked by then. Revocation is read first from what the document carries (the signature's
// revocation attribute, the security store: CRLs and OCSP answers), and otherwise asked now of
// what each certificate names, its OCSP responder first and then its CRL, with the same fetchers,
// limits and rules as signing.
#include <ctime>
#include <memory>
#include <vector>

#include "pdf/verify/report.h"
#include "utils/pki.h"

namespace orvel::pdf::verify {

struct RevocationSources {
  pki::Revocations carried;
  pki::CrlFetcher* crls = nullptr;    // null: nothing is fetched
  pki::OcspFetcher* ocsp = nullptr;   // null: no responder is asked
  pki::Clock::time_point since;       // CRL fetches that went out at or after it serve
};

struct TrustCheck {
  bool trusted = false;
  Revocation revocation = Revocation::Unknown;
  std::vector<Problem> problems;
  pki::Chain chain;  // the signer's, when it holds
};

TrustCheck CheckTrust(::X509* signer, std::time_t moment, const RevocationSources& sources);

// Whether `revocations` answer, for every certificate of `chain` but its anchor that names a
// revocation source, whether it was revoked at `moment`: a CRL of its issuer or an OCSP answer
// about it, in force then. The signer's own certificate always needs one.
bool RevocationCovers(const pki::Revocations& revocations, const pki::Chain& chain, std::time_t moment);

}  // namespace orvel::pdf::verify
