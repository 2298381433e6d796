#pragma once
// Owned OpenSSL certificate and key objects and the few parsing helpers several subsystems
// share.
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "utils/bytes.h"

namespace orvel {

struct X509Deleter {
  void operator()(::X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<::X509, X509Deleter>;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Parses one whole DER certificate; null when it is not one (or has trailing bytes).
CertPtr ParseDerCertificate(ByteView der);
// The certificate's DER encoding; empty when it cannot be encoded.
Bytes CertificateDer(::X509* certificate);

}  // namespace orvel
