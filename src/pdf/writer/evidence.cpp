#include "pdf/writer/evidence.h"

#include <algorithm>
#include <array>

#include "utils/x509.h"

namespace orvel::pdf {
namespace {

constexpr std::array<std::pair<PadesLevel, std::string_view>, 4> kNames = {{
    {PadesLevel::BB, "B-B"},
    {PadesLevel::BT, "B-T"},
    {PadesLevel::BLT, "B-LT"},
    {PadesLevel::BLTA, "B-LTA"},
}};

}  // namespace

std::optional<PadesLevel> ParsePadesLevel(std::string_view name) {
  for (const auto& [level, text] : kNames) {
    if (text == name) return level;
  }
  return std::nullopt;
}

std::string_view PadesLevelName(PadesLevel level) {
  for (const auto& [known, text] : kNames) {
    if (known == level) return text;
  }
  return {};
}

PadesLevel LevelFor(std::optional<PadesLevel> chosen, bool hasAuthority) {
  if (chosen) return *chosen;
  return hasAuthority ? PadesLevel::BLT : PadesLevel::BB;
}

void ValidationData::AddCertificates(const pki::Chain& chain) {
  for (const CertPtr& certificate : chain) {
    if (certificate == nullptr) continue;
    Bytes der = CertificateDer(certificate.get());
    if (std::find(certificates.begin(), certificates.end(), der) == certificates.end()) {
      certificates.push_back(std::move(der));
    }
  }
}

void ValidationData::Add(const ValidationData& more) {
  for (const Bytes& der : more.certificates) {
    if (std::find(certificates.begin(), certificates.end(), der) == certificates.end()) certificates.push_back(der);
  }
  revocations.Add(more.revocations);
}

}  // namespace orvel::pdf
