#include "pdf/verify/trust.h"

#include <optional>
#include <string>

#include "pdf/verify/cms.h"

namespace orvel::pdf::verify {
namespace {

Bytes Der(::X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + std::max(0, length));
  OPENSSL_free(der);
  return out;
}

struct Link {
  ::X509* certificate;
  ::X509* issuer;
  std::string point;  // its first distribution point, when it has to be fetched
};

// What the carried CRLs say of the link at `moment`: revoked as soon as one lists it by then,
// good when one in force then does not; none when no CRL of its issuer was in force.
std::optional<pki::CrlAnswer> CarriedAnswer(const Link& link, std::time_t moment, const RevocationSources& sources) {
  std::optional<pki::CrlAnswer> answer;
  for (const auto& crl : sources.carried) {
    switch (pki::JudgeCrl(*crl, link.certificate, link.issuer, moment, moment)) {
      case pki::CrlAnswer::Revoked: return pki::CrlAnswer::Revoked;
      case pki::CrlAnswer::Good: answer = pki::CrlAnswer::Good; break;
      default: break;
    }
  }
  return answer;
}

Problem UnknownFor(const Link& link, const std::string& why) {
  return {ProblemCode::RevocationUnknown, CommonName(link.certificate) + ": " + why};
}

// The link's CRL fetched now: a revocation after `moment` leaves the signature standing.
std::optional<Problem> FetchedAnswer(const Link& link, std::time_t moment, const RevocationSources& sources,
                                     bool& revoked) {
  if (sources.fetcher == nullptr) return UnknownFor(link, "no CRL of its issuer is carried, and none was fetched");
  if (link.point.empty()) return UnknownFor(link, "its certificate names no CRL distribution point");
  const auto crl = sources.fetcher->Fetch(link.point, sources.since);
  if (!crl) return UnknownFor(link, "its CRL cannot be fetched (" + crl.error().message + ")");
  switch (pki::JudgeCrl(**crl, link.certificate, link.issuer, std::time(nullptr), moment)) {
    case pki::CrlAnswer::Good: return std::nullopt;
    case pki::CrlAnswer::Revoked: revoked = true; return Problem{ProblemCode::Revoked, CommonName(link.certificate)};
    case pki::CrlAnswer::NotByIssuer: return UnknownFor(link, "its CRL is not signed by its issuer");
    case pki::CrlAnswer::NotInForce: break;
  }
  return UnknownFor(link, "its CRL is out of date");
}

void CheckRevocation(const pki::Chain& chain, std::time_t moment, const RevocationSources& sources, TrustCheck& check) {
  // The links that no carried CRL answers are fetched all at once.
  std::vector<Link> fetch;
  bool revoked = false, unknown = false;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    Link link{chain[i].get(), chain[i + 1].get(), {}};
    const auto carried = CarriedAnswer(link, moment, sources);
    if (carried == pki::CrlAnswer::Revoked) {
      revoked = true;
      check.problems.push_back({ProblemCode::Revoked, CommonName(link.certificate)});
    } else if (!carried) {
      link.point = pki::FirstDistributionPoint(link.certificate);
      // An authority is checked through what its certificate declares, as validators check it:
      // one that names no distribution point is not checked. The signer's own certificate must
      // name one, and without it its revocation stays unknown.
      if (i > 0 && link.point.empty()) continue;
      if (sources.fetcher != nullptr && !link.point.empty()) sources.fetcher->Prefetch(link.point);
      fetch.push_back(std::move(link));
    }
  }
  for (const Link& link : fetch) {
    bool listed = false;
    if (auto problem = FetchedAnswer(link, moment, sources, listed)) {
      unknown = unknown || !listed;
      revoked = revoked || listed;
      check.problems.push_back(std::move(*problem));
    }
  }
  check.revocation = revoked ? Revocation::Revoked : unknown ? Revocation::Unknown : Revocation::Good;
}

}  // namespace

TrustCheck CheckTrust(::X509* signer, std::time_t moment, const RevocationSources& sources) {
  TrustCheck check;
  auto chains = pki::VerifyChain(Der(signer));
  if (!chains || chains->front().size() < 2) {
    check.problems.push_back({ProblemCode::IssuerNotTrusted, {}});
    return check;
  }
  pki::Chain& chain = chains->front();
  if (auto held = pki::VerifyChainAt(chain, moment); !held) {
    check.problems.push_back({ProblemCode::ChainInvalid, held.error().message});
    return check;
  }
  check.trusted = true;
  CheckRevocation(chain, moment, sources, check);
  check.chain = std::move(chain);
  return check;
}

}  // namespace orvel::pdf::verify
