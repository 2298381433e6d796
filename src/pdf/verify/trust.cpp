#include "pdf/verify/trust.h"

#include <optional>
#include <string>

#include "pdf/verify/cms.h"

namespace orvel::pdf::verify {
namespace {

struct Link {
  ::X509* certificate;
  ::X509* issuer;
  std::string responder;  // its OCSP responder, when it has to be asked
  std::string point;      // its first CRL distribution point, when that has to be fetched
};

// What the carried data says of the link at `moment`: revoked as soon as one CRL lists it or one
// answer says so by then, good when one in force then does not; none when none answers for it.
std::optional<bool> CarriedRevoked(const Link& link, std::time_t moment, const RevocationSources& sources) {
  std::optional<bool> revoked;
  for (const auto& crl : sources.carried.crls) {
    switch (pki::JudgeCrl(*crl, link.certificate, link.issuer, moment, moment)) {
      case pki::CrlAnswer::Revoked: return true;
      case pki::CrlAnswer::Good: revoked = false; break;
      default: break;
    }
  }
  for (const auto& answer : sources.carried.ocsps) {
    switch (answer->Judge(link.certificate, link.issuer, moment, moment)) {
      case pki::OcspAnswer::Revoked: return true;
      case pki::OcspAnswer::Good: revoked = false; break;
      default: break;
    }
  }
  return revoked;
}

Problem UnknownFor(const Link& link, const std::string& why) {
  return {ProblemCode::RevocationUnknown, CommonName(link.certificate) + ": " + why};
}

// The link asked now, of its responder and then of its CRL: a revocation after `moment` leaves the
// signature standing. None when it was not revoked by then.
std::optional<Problem> FetchedAnswer(const Link& link, std::time_t moment, const RevocationSources& sources,
                                     bool& revoked) {
  if (link.responder.empty() && link.point.empty()) {
    return UnknownFor(link, "its certificate names no OCSP responder and no CRL distribution point");
  }
  std::optional<Problem> problem;
  if (!link.responder.empty()) {
    if (sources.ocsp == nullptr) {
      problem = UnknownFor(link, "no OCSP answer about it is carried, and none was asked for");
    } else if (const auto answer = sources.ocsp->Fetch(link.responder, link.certificate, link.issuer); !answer) {
      problem = UnknownFor(link, "its OCSP responder gives no answer (" + answer.error().message + ")");
    } else {
      switch ((*answer)->Judge(link.certificate, link.issuer, std::time(nullptr), moment)) {
        case pki::OcspAnswer::Good: return std::nullopt;
        case pki::OcspAnswer::Revoked: revoked = true; return Problem{ProblemCode::Revoked, CommonName(link.certificate)};
        case pki::OcspAnswer::Unknown: problem = UnknownFor(link, "its OCSP responder does not know it"); break;
        default: problem = UnknownFor(link, "its OCSP answer does not hold"); break;
      }
    }
  }
  if (link.point.empty()) return problem;
  if (sources.crls == nullptr) return UnknownFor(link, "no CRL of its issuer is carried, and none was fetched");
  const auto crl = sources.crls->Fetch(link.point, sources.since);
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
  // The links that nothing carried answers are asked all at once.
  std::vector<Link> fetch;
  bool revoked = false, unknown = false;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    Link link{chain[i].get(), chain[i + 1].get(), {}, {}};
    const auto carried = CarriedRevoked(link, moment, sources);
    if (carried == true) {
      revoked = true;
      check.problems.push_back({ProblemCode::Revoked, CommonName(link.certificate)});
    } else if (!carried) {
      link.responder = pki::OcspResponder(link.certificate);
      link.point = pki::FirstDistributionPoint(link.certificate);
      // An authority is checked through what its certificate declares, as validators check it:
      // one that names no revocation source is not checked. The signer's own certificate must
      // name one, and without it its revocation stays unknown.
      if (i > 0 && link.responder.empty() && link.point.empty()) continue;
      if (sources.ocsp != nullptr && !link.responder.empty()) sources.ocsp->Prefetch(link.responder, link.certificate, link.issuer);
      if (sources.crls != nullptr && link.responder.empty() && !link.point.empty()) sources.crls->Prefetch(link.point);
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
  auto chains = pki::VerifyChain(CertificateDer(signer));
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

bool RevocationCovers(const pki::Revocations& revocations, const pki::Chain& chain, std::time_t moment) {
  if (chain.size() < 2) return false;
  const RevocationSources carried{revocations};
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (i > 0 && !pki::NamesRevocationSource(chain[i].get())) continue;
    if (!CarriedRevoked({chain[i].get(), chain[i + 1].get(), {}, {}}, moment, carried)) return false;
  }
  return true;
}

}  // namespace orvel::pdf::verify
