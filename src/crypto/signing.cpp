// Signing and encryption on the token, and encryption to a recipient's certificate.
#include "crypto/signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "crypto/certificates.h"
#include "crypto/hsm.h"
#include "crypto/login.h"
#include "logger/logger.h"
#include "utils/x509.h"

namespace orvel::crypto {
namespace {

bool Lists(const std::vector<CK_MECHANISM_TYPE>& mechanisms, CK_MECHANISM_TYPE mechanism) {
  return std::find(mechanisms.begin(), mechanisms.end(), mechanism) != mechanisms.end();
}

// How the token is asked for a signature of `scheme`, and what it is given: the data itself
// where a mechanism hashes it, else what the program made of it.
struct Request {
  CK_MECHANISM_TYPE mechanism;
  bool hashedHere;
};

// RSA: CKM_SHA256_RSA_PKCS, or CKM_RSA_PKCS over the DigestInfo where only that is listed.
// ECDSA: the hashing mechanism of the scheme's digest where listed, else CKM_ECDSA over the
// digest, which every EC token has (also one that cannot list its mechanisms).
Request RequestFor(const hsm& token, const SignatureScheme& scheme) {
  const auto& listed = token.mechanisms();
  if (scheme.kind == SignatureScheme::Kind::Rsa) {
    const bool rawOnly = listed && !Lists(*listed, CKM_SHA256_RSA_PKCS) && Lists(*listed, CKM_RSA_PKCS);
    return rawOnly ? Request{CKM_RSA_PKCS, true} : Request{CKM_SHA256_RSA_PKCS, false};
  }
  const CK_MECHANISM_TYPE hashing = scheme.digest == EVP_sha384() ? CKM_ECDSA_SHA384 : CKM_ECDSA_SHA256;
  return listed && Lists(*listed, hashing) ? Request{hashing, false} : Request{CKM_ECDSA, true};
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, md, nullptr);
  return digest;
}

// DigestInfo { sha256, SHA-256(data) } (RFC 8017 §9.2): what CKM_SHA256_RSA_PKCS signs.
Bytes Sha256DigestInfo(ByteView data) {
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes info(std::begin(kPrefix), std::end(kPrefix));
  const Bytes digest = Digest(EVP_sha256(), data);
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// What the token signs for `data` when the program hashes: the DigestInfo for RSA, the bare
// digest for ECDSA.
Bytes HashedHere(const SignatureScheme& scheme, ByteView data) {
  return scheme.kind == SignatureScheme::Kind::Rsa ? Sha256DigestInfo(data) : Digest(scheme.digest, data);
}

bool TokenMakesNoAesKeys(const Error& error) {
  return error.IsPkcs11(CKR_FUNCTION_NOT_SUPPORTED) || error.IsPkcs11(CKR_MECHANISM_INVALID);
}

// AES-128-CBC with PKCS#7 padding in the program, under a key from the random source.
Result<AesResult> EncryptInProgram(ByteView iv, ByteView data) {
  AesResult out;
  out.key.resize(16);
  if (RAND_bytes(out.key.data(), static_cast<int>(out.key.size())) != 1) return Fail("random source failed");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out.ciphertext.resize(data.size() + 16);
  int written = 0, last = 0;
  if (!ctx || iv.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, out.key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + written, &last) != 1) {
    OPENSSL_cleanse(out.key.data(), out.key.size());
    return Fail("encryption failed");
  }
  out.ciphertext.resize(static_cast<size_t>(written + last));
  return out;
}

}  // namespace

void P_ReadMechanisms(hsm& token) {
  if (auto listed = token.module().GetMechanismList(token.slot())) token.Remember(std::move(*listed));
}

Result<Bytes> P_Sign(LoginScope& login, ByteView data, const X509& certificate) {
  hsm& token = login.token();
  auto key = P_FindSigningKey(token, certificate);
  if (!key) return Fail(key.error());
  const SignatureScheme& scheme = *certificate.Key;
  // A hashing mechanism is given the data; otherwise the token signs what the program hashed:
  // either way the signature covers exactly `data`.
  const Request request = RequestFor(token, scheme);
  const Bytes hashed = request.hashedHere ? HashedHere(scheme, data) : Bytes();
  const ByteView toSign = request.hashedHere ? ByteView(hashed) : data;
  const auto signOnce = [&](bool loginForKey) -> Result<Bytes> {
    if (auto init = token.module().SignInit(token.session(), request.mechanism, key->handle); !init) {
      return Fail("signature initialization failed: " + init.error().message);
    }
    if (loginForKey) {
      if (auto again = P_LoginForKey(token, login.pin()); !again) return Fail(again.error());
    }
    auto signature = token.module().Sign(token.session(), toSign, scheme.SignatureBytes());
    if (!signature) return Fail(signature.error().Reworded("sign failed: " + signature.error().message));
    return signature;
  };
  // A key found only after the login has not said whether each signature needs a login of its
  // own: its first signature tells, and only such a key pays for a second try.
  auto signature = signOnce(key->alwaysAuthenticate.value_or(false));
  if (!signature && !key->alwaysAuthenticate && signature.error().IsPkcs11(CKR_USER_NOT_LOGGED_IN)) {
    signature = signOnce(true);
  }
  return signature;
}

Bytes P_GenerateIV() {
  Bytes iv(16);
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) logger::Fatal("random source failed");
  return iv;
}

Result<AesResult> P_EncryptAES(LoginScope& login, ByteView iv, ByteView data) {
  hsm& token = login.token();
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
  if (!key && TokenMakesNoAesKeys(key.error())) return EncryptInProgram(iv, data);
  if (!key) return Fail("key generation failed: " + key.error().message);
  auto value = token.module().ReadAttributes(token.session(), *key, {{CKA_VALUE, 16}});
  if (!value) return Fail(value.error());
  if (auto init = token.module().EncryptInit(token.session(), CKM_AES_CBC_PAD, iv, *key); !init) {
    return Fail("encryption initialization failed: " + init.error().message);
  }
  // CBC with padding adds 1 to 16 bytes.
  auto ciphertext = token.module().Encrypt(token.session(), data, data.size() + 16);
  if (!ciphertext) return Fail(ciphertext.error());
  return AesResult{std::move(*ciphertext), std::move(*value->front())};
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
