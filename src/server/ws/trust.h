#pragma once
// Trusting the loopback certificate for TLS in the person's own certificate stores, and taking
// that back. Where it was trusted is recorded in the certificate's folder (the file
// "loopback-trust", one store a line: kind, location, SHA-1 of the certificate trusted there),
// so that untrusting reaches exactly those stores and a renewed certificate takes the old one's
// place in each of them.
#include <string>
#include <vector>

#include "server/ws/local_certificate.h"
#include "utils/result.h"

namespace orvel::ws {

// The name the certificate carries in NSS databases and the keychain.
inline constexpr char kTrustNickname[] = "ORVEL Client loopback";

// What a trust step did, one line a store, for the person who ran it.
using TrustReport = std::vector<std::string>;

// macOS: the login keychain, trusted for SSL to 127.0.0.1 only (the system asks the person).
// Elsewhere: the NSS database ~/.pki/nssdb that Chromium-based browsers read (made when
// missing) and the database of each Firefox profile, through certutil. Fails, after recording
// the stores it did reach, when one could not be reached.
Result<TrustReport> TrustLocalCertificate(const std::string& directory, const LocalCertificate& certificate);

// Removes the certificate from every recorded store, then the record.
Result<TrustReport> UntrustLocalCertificate(const std::string& directory);

// After a new certificate was made in `directory`: each store where the old one was trusted
// gets the new one in its place. Nothing to do when it was never trusted.
Status RenewTrust(const std::string& directory, const LocalCertificate& certificate);

}  // namespace orvel::ws
