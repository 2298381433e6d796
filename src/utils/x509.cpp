#include "utils/x509.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace orvel {

std::optional<SignatureScheme> SchemeOf(::X509* certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return std::nullopt;
  SignatureScheme scheme;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      BIGNUM* n = nullptr;
      if (EVP_PKEY_get_bn_param(key, "n", &n) != 1) return std::nullopt;
      scheme.publicValue.resize(static_cast<size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, scheme.publicValue.data());
      BN_free(n);
      scheme.kind = SignatureScheme::Kind::Rsa;
      scheme.digest = EVP_sha256();
      scheme.keyBytes = static_cast<size_t>(EVP_PKEY_get_size(key));
      return scheme;
    }
    case EVP_PKEY_EC: {
      const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(certificate);
      if (point == nullptr) return std::nullopt;
      const int bits = EVP_PKEY_get_bits(key);
      scheme.publicValue.assign(point->data, point->data + point->length);
      scheme.kind = SignatureScheme::Kind::Ecdsa;
      scheme.digest = bits >= 384 ? EVP_sha384() : EVP_sha256();
      scheme.keyBytes = static_cast<size_t>((bits + 7) / 8);
      return scheme;
    }
    default:
      return std::nullopt;
  }
}

Result<Bytes> EcdsaSignatureDer(ByteView rs) {
  if (rs.empty() || rs.size() % 2 != 0) return Fail("ecdsa: the signature is not r and s of one length");
  const int half = static_cast<int>(rs.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(rs.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + half, half, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return Fail("ecdsa: the signature cannot be encoded");
  }
  Bytes out = Der<ECDSA_SIG, i2d_ECDSA_SIG>(sig);
  ECDSA_SIG_free(sig);
  if (out.empty()) return Fail("ecdsa: the signature cannot be encoded");
  return out;
}

CertPtr SharedCertificate(::X509* certificate) {
  X509_up_ref(certificate);
  return CertPtr(certificate);
}

CertPtr ParseDerCertificate(ByteView der) {
  const unsigned char* p = der.data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

Bytes CertificateDer(::X509* certificate) { return Der<::X509, i2d_X509>(certificate); }

}  // namespace orvel
