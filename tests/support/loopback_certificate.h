#pragma once
// Loopback certificates of openssl's making, in place of the program's own: ones near their end,
// or of another shape, for the program to meet in its folder.
#include <string>

#include "support/files.h"

namespace orvel::test {

// The extensions the program gives its loopback certificate.
inline const std::string kLoopbackExtensions =
    "-addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth "
    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost";

// Writes a P-256 certificate and its key, valid for `days` from now, at the given paths; the
// outcome is openssl's.
inline CommandOutput PlaceOpensslCertificate(const std::string& certificatePath, const std::string& keyPath, int days,
                                             const std::string& subject = "/CN=ORVEL Client loopback test",
                                             const std::string& extensions = kLoopbackExtensions) {
  return RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                    std::to_string(days) + " -subj '" + subject + "' " + extensions + " -keyout " + keyPath +
                    " -out " + certificatePath);
}

}  // namespace orvel::test
