#pragma once
// Chain assembly from the trusted issuer table, and the revocation check against the issuing
// authority's CRL. Stateless: every check downloads its own CRL.
#include <chrono>
#include <string>
#include <vector>

#include "utils/bytes.h"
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

// Limits of one CRL download.
struct DownloadLimits {
  std::chrono::seconds connect{10};
  std::chrono::seconds whole{60};
};

// Fetches `url` (HTTP or HTTPS, redirects followed): the body of a 200 answer, the transport's
// own error text, or "failed to retrieve CRL" for any other status.
Result<Bytes> DownloadCrl(const std::string& url, const DownloadLimits& limits = {});

// None when the certificate's issuer is trusted and its CRL, fresh and correctly signed,
// does not list it; otherwise the user's message of the failing step.
Status VerifyCRL(ByteView certificate, const DownloadLimits& limits = {});

// VerifyChain, then VerifyCRL.
Result<std::vector<Chain>> Verify(ByteView certificate);

}  // namespace orvel::pki
