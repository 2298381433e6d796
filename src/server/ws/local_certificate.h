#pragma once
// The per-user certificate of the service's TLS side: a self-signed leaf for 127.0.0.1 and
// localhost, made on this computer and never a CA, so that trusting it lets nobody mint others.
// Browsers that refuse ws:// from https pages (Safari's engine) reach the service over wss://
// once the person has trusted it (see trust.h).
#include <string>

#include "utils/result.h"

namespace orvel::ws {

// The user's configuration folder for this program: macOS
// ~/Library/Application Support/ORVEL Client, elsewhere $XDG_CONFIG_HOME/orvel-client or
// ~/.config/orvel-client. Fails when HOME is unknown.
Result<std::string> ConfigDirectory();

struct LocalCertificate {
  std::string certificatePath;  // PEM
  std::string keyPath;          // PEM (PKCS #8), beside it
};

// How long a new certificate is valid (Apple accepts at most 825 days for a TLS server), and
// how near its end it is replaced.
inline constexpr int kLocalCertificateDays = 824;
inline constexpr int kLocalCertificateRenewalDays = 30;

// Makes the certificate on first need, renews it within 30 days of its end, replaces a
// damaged or unreadable one (logging it); folder 0700, key 0600. A new certificate takes the
// old one's place in the stores where the old one was trusted.
Result<LocalCertificate> EnsureLocalCertificate(const std::string& directory);

}  // namespace orvel::ws
