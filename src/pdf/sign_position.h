#pragma once
// The signer's details taken from a certificate, for the stamp and the service's answer.
#include <string>

#include "utils/x509.h"

namespace orvel::pdf {

struct SignerInfo {
  std::string SN;  // surname
  std::string G;   // given name
  std::string O;   // organisation
  std::string OU;  // organisational unit
  std::string T;   // title
};

SignerInfo ExtractSignerInfo(::X509* certificate);

}  // namespace orvel::pdf
