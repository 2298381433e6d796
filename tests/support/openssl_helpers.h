#pragma once
// OpenSSL checks the tests make on what the system produced, with the test PKI's keys.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "support/softhsm.h"
#include "utils/bytes.h"
#include "utils/x509.h"

namespace orvel::test {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyPtr PrivateKey(const std::string& user) {
  const std::string& pem = test::User(user).keyPem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return key;
}

// The RSASSA-PKCS1-v1_5 SHA-256 signature over `data` with the user's key, as the token makes it.
inline Bytes SignSha256(const std::string& user, ByteView data) {
  KeyPtr key = PrivateKey(user);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size());
  Bytes signature(length);
  EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Whether `signature` is the user's over `data`, as tokens give it: RSA PKCS#1 v1.5 with SHA-256,
// or ECDSA as r‖s with SHA-256 (SHA-384 for keys of 384 bits and more).
inline bool VerifiesSignature(const std::string& user, ByteView data, ByteView signature) {
  KeyPtr key = PrivateKey(user);
  const bool ec = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC;
  Bytes der(signature.begin(), signature.end());
  if (ec) {
    auto converted = EcdsaSignatureDer(signature);
    if (!converted) return false;
    der = std::move(*converted);
  }
  const EVP_MD* md = ec && EVP_PKEY_get_bits(key.get()) >= 384 ? EVP_sha384() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline Bytes RsaDecrypt(const std::string& user, ByteView ciphertext) {
  KeyPtr key = PrivateKey(user);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  EVP_PKEY_decrypt(ctx, nullptr, &len, ciphertext.data(), ciphertext.size());
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx, out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) len = 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

inline Bytes AesDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(ciphertext.size() + 16);
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_DecryptUpdate(ctx, out.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size()));
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) != 1) tail = -n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace orvel::test
