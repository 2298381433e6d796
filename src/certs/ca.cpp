#include "certs/ca.h"

namespace orvel::certs {

const IssuerChainTable& IssuerChains() {
  static const IssuerChainTable table = {
#include "issuer_chains.inc"
  };
  return table;
}

const std::vector<std::string>& FindIssuerChain(std::string_view issuerKey) {
  static const std::vector<std::string> none;
  const auto& table = IssuerChains();
  const auto it = table.find(issuerKey);
  return it == table.end() ? none : it->second;
}

}  // namespace orvel::certs
