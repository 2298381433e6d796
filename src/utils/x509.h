#pragma once
// Owned OpenSSL certificate and key objects and the few parsing helpers several subsystems
// share.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel {

struct X509Deleter {
  void operator()(::X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<::X509, X509Deleter>;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// How the private key of a certificate signs, as its public key decides: RSA (PKCS#1 v1.5) or
// ECDSA, with SHA-256, or SHA-384 for EC keys of 384 bits and more, as such keys are used.
struct SignatureScheme {
  enum class Kind { Rsa, Ecdsa };
  Kind kind = Kind::Rsa;
  const EVP_MD* digest = nullptr;  // EVP_sha256() or EVP_sha384()
  std::size_t keyBytes = 0;        // RSA: the modulus's length; EC: the curve order's
  Bytes publicValue;               // RSA: the modulus; EC: the point as the certificate has it

  // What a token gives back: as long as the modulus for RSA, r‖s for ECDSA.
  std::size_t SignatureBytes() const { return kind == Kind::Rsa ? keyBytes : 2 * keyBytes; }
};

// None for a key of any other kind, with which nothing here signs.
std::optional<SignatureScheme> SchemeOf(::X509* certificate);

// An ECDSA signature as tokens give it, r‖s with each half the curve order's length (IEEE
// P1363), in the DER form X.509 and CMS carry (ECDSA-Sig-Value).
Result<Bytes> EcdsaSignatureDer(ByteView rs);

// The DER encoding of an OpenSSL object by its i2d function; empty when it cannot be encoded.
template <class T, int (*I2d)(const T*, unsigned char**)>
Bytes Der(const T* object) {
  unsigned char* der = nullptr;
  const int length = I2d(object, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// Another owner of `certificate` (its reference count raised).
CertPtr SharedCertificate(::X509* certificate);

// Parses one whole DER certificate; null when it is not one (or has trailing bytes).
CertPtr ParseDerCertificate(ByteView der);
// The certificate's DER encoding; empty when it cannot be encoded.
Bytes CertificateDer(::X509* certificate);

}  // namespace orvel
