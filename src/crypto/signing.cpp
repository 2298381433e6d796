// Signing and encryption on the token, and encryption to a recipient's certificate.
#include "crypto/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "crypto/login.h"
#include "logger/logger.h"
#include "utils/x509.h"

namespace orvel::crypto {

Result<Bytes> P_Sign(hsm& token, const Pin& pin, ByteView data, const X509& certificate) {
  LoginScope login(token, pin);
  if (!login.status()) return Fail(login.status().error());

  // A certificate without an RSA key has no modulus, and so no key on the token to sign with.
  if (!certificate.Modulus) return Fail("key not found");
  auto key = P_GetPrivateKeyHandle(token, *certificate.Modulus);
  if (!key) return Fail(key.error());
  // The token hashes with SHA-256 and signs the DigestInfo: the signature covers exactly `data`.
  if (auto init = token.module().SignInit(token.session(), CKM_SHA256_RSA_PKCS, *key); !init) {
    return Fail("signature initialization failed: " + init.error().message);
  }
  auto signature = token.module().Sign(token.session(), data);
  if (!signature) return Fail("sign failed: " + signature.error().message);
  return signature;
}

Bytes P_GenerateIV() {
  Bytes iv(16);
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) logger::Fatal("random source failed");
  return iv;
}

Result<AesResult> P_EncryptAES(hsm& token, const Pin& pin, ByteView iv, ByteView data) {
  LoginScope login(token, pin);
  if (!login.status()) return Fail(login.status().error());

  // A session object (no CKA_TOKEN): it goes with the session at logout. Its value must be
  // readable, so CKA_SENSITIVE is left to the module's default.
  const Template aesKey{
      UlongAttribute(CKA_CLASS, CKO_SECRET_KEY),
      UlongAttribute(CKA_KEY_TYPE, CKK_AES),
      UlongAttribute(CKA_VALUE_LEN, 16),
      TrueAttribute(CKA_ENCRYPT),
      TrueAttribute(CKA_DECRYPT),
      TrueAttribute(CKA_DERIVE),
      TrueAttribute(CKA_EXTRACTABLE),
  };
  auto key = token.module().GenerateKey(token.session(), CKM_AES_KEY_GEN, aesKey);
  if (!key) return Fail("key generation failed: " + key.error().message);
  auto value = token.module().GetAttributeValue(token.session(), *key, {CKA_VALUE});
  if (!value) return Fail(value.error());
  if (auto init = token.module().EncryptInit(token.session(), CKM_AES_CBC_PAD, iv, *key); !init) {
    return Fail("encryption initialization failed: " + init.error().message);
  }
  auto ciphertext = token.module().Encrypt(token.session(), data);
  if (!ciphertext) return Fail(ciphertext.error());
  return AesResult{std::move(*ciphertext), std::move(value->front())};
}

Result<Bytes> P_EncryptRSA(ByteView data, ByteView certificate) {
  CertPtr cert = ParseDerCertificate(certificate);
  if (!cert) return Fail("тоон гэрчилгээ алдаатай байна");
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail("шифрлэлт амжилтгүй");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    return Fail("шифрлэлт амжилтгүй");
  }
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) {
    return Fail("шифрлэлт амжилтгүй");
  }
  out.resize(length);
  return out;
}

}  // namespace orvel::crypto
