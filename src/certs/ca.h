#pragma once
// The trusted issuer table: which certificate authorities may issue signing certificates.
// Key: the lower-case hexadecimal Subject Key Identifier of an issuing authority (the
// Authority Key Identifier its users' certificates carry). Value: that authority's chain,
// each certificate as standard Base64 of its DER, issuing authority first and root last.
// Built into the program from the trusted chain files; read-only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::certs {

using IssuerChainTable = std::map<std::string, std::vector<std::string>, std::less<>>;

const IssuerChainTable& IssuerChains();

// The chain of `issuerKey`, empty when the key is not in the table (exact text match).
const std::vector<std::string>& FindIssuerChain(std::string_view issuerKey);

}  // namespace orvel::certs
