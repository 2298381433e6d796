#pragma once
// The time-stamp authority's chain, as the signing learns and checks it. The signed attributes
// carry the CRLs of the authority's chain with the signer's, so the chain must be known before
// the signature exists, long before the authority's token over it: it is learnt from a time
// stamp over random bytes, asked for while the prompt shows and kept per authority for the
// run, and its CRLs are fetched ahead as the signer's are. A token whose chain differs from the
// one learnt (the authority changed its certificate) has its chain checked after it arrives,
// and what that brings goes into the document security store.
#include <chrono>
#include <optional>
#include <string>

#include "pdf/writer/evidence.h"
#include "utils/pki.h"
#include "utils/result.h"

namespace orvel::pdf {

// Starts learning the chain of the authority at `url` in the background, and then fetching its
// CRLs, unless its chain is known or being learnt. `timeout` bounds the exchange with it.
void LearnAuthorityAhead(const std::string& url, std::chrono::milliseconds timeout);

// Whether the learning of the authority's chain has ended (learnt, or failed): CheckAuthority
// then waits for no exchange with the authority.
bool AuthorityLearnt(const std::string& url);

// The authority a signing's time stamps come from, its chain checked for that signing.
struct TimeStampAuthority {
  std::string url;
  pki::Clock::time_point since;       // the CRLs' fetches went out at or after it
  std::chrono::milliseconds timeout;  // of one exchange with the authority
  ValidationData chain;          // the chain's certificates and the CRLs that passed
};

// The authority's chain (the one learnt, waited for while it is learnt, or learnt now within
// `timeout`) checked
// against CRLs fetched at or after `since`: every certificate but a self-signed top against the
// CRL it names, as the signer's chain is. A chain that ends below a root while its top names a
// CRL cannot be checked, and fails. Fails with "цагийн тэмдэг авах алдаа: " and the reason.
Result<TimeStampAuthority> CheckAuthority(const std::string& url, pki::Clock::time_point since,
                                          std::chrono::milliseconds timeout);

// What a signing at `level` carries: the signer's chain and CRLs and, from B-T on, the
// authority's, with its time stamps and the check of the chain of the token it gives.
Evidence EvidenceFor(PadesLevel level, const pki::Chain& signer, const pki::Revocations& signerRevocations,
                     const std::optional<TimeStampAuthority>& authority);

}  // namespace orvel::pdf
