#pragma once
// What a PDF signature carries so that it can still be checked long after it was made, by PAdES
// baseline level (ETSI EN 319 142-1), and the certificates, CRLs and OCSP answers that make it up.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "utils/pki.h"
#include "utils/result.h"

namespace orvel::pdf {

// Each level carries what the one before it does, and more.
enum class PadesLevel {
  BB,    // the signature, with the signer's chain and its revocation data (CRLs, OCSP answers) in
         // the signed attributes
  BT,    // and a time stamp over the signature's value
  BLT,   // and, in an update after the signature, the document security store (DSS): the
         // certificates, CRLs and OCSP answers of the signer's and the time-stamp authority's
         // chains
  BLTA,  // and, in a further update, a document time stamp over everything before it
};

// "B-B", "B-T", "B-LT" or "B-LTA"; nothing for any other text.
std::optional<PadesLevel> ParsePadesLevel(std::string_view name);
std::string_view PadesLevelName(PadesLevel level);
// The level a signing gets: the chosen one, else B-LT with a time-stamp authority and B-B
// without.
PadesLevel LevelFor(std::optional<PadesLevel> chosen, bool hasAuthority);
inline bool IsTimeStamped(PadesLevel level) {
  return level >= PadesLevel::BT;
}

// Certificates, CRLs and OCSP answers that let a signature's chains be checked later; each one
// once.
struct ValidationData {
  std::vector<Bytes> certificates;  // DER
  pki::Revocations revocations;

  void AddCertificates(const pki::Chain& chain);
  void Add(const ValidationData& more);
};

// An RFC 3161 time-stamp token (DER ContentInfo) over a SHA-256 or SHA-384 digest, or the error
// the signing fails with.
using TimeStampFunction = std::function<Result<Bytes>(ByteView digest)>;

struct Evidence {
  PadesLevel level = PadesLevel::BB;
  // What was known and checked before the signature: its CRLs and OCSP answers go into the
  // signed attributes, and all of it into the DSS.
  ValidationData known;
  // From B-T on: the signature's time stamp and, at B-LTA, the document's.
  TimeStampFunction timeStamp;
  // From B-T on: what the signature's time-stamp token needs beyond `known` (the chain of an
  // authority whose certificate changed since it was learnt, and that chain's CRLs), checked;
  // its failure fails the signing.
  std::function<Result<ValidationData>(ByteView token)> forToken;
};

}  // namespace orvel::pdf
