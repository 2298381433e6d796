#include "pdf/writer/string_crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace orvel::pdf {
namespace {

void Rc4(std::string_view key, std::string& data) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<std::uint8_t>(key[static_cast<size_t>(i) % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < data.size(); ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] = static_cast<char>(data[k] ^ s[(s[i] + s[j]) & 0xFF]);
  }
}

// A fresh random IV, then the ciphertext with PKCS#7 padding (§7.6.3).
std::string AesCbc(std::string_view key, std::string_view plain) {
  unsigned char iv[16];
  RAND_bytes(iv, sizeof iv);
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<char*>(iv), sizeof iv);
  out.resize(sizeof iv + plain.size() + 16);
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data()) + sizeof iv;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), o + n, &tail);
  out.resize(sizeof iv + static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

StringCrypt::StringCrypt(QPDF& reader) {
  int R = 0, P = 0, V = 0;
  QPDF::encryption_method_e stream = QPDF::e_none, string = QPDF::e_none, file = QPDF::e_none;
  if (!reader.isEncrypted(R, P, V, stream, string, file)) return;
  R_ = R, V_ = V;
  key_ = reader.getEncryptionKey();
  // Before V4 there are no crypt filters: strings and streams are RC4.
  method_ = V < 4 ? QPDF::e_rc4 : string;
  streamMethod_ = V < 4 ? QPDF::e_rc4 : stream;
}

std::string StringCrypt::Apply(QPDFObjGen owner, std::string text) const {
  return Encrypt(method_, owner, std::move(text));
}

std::string StringCrypt::ApplyToStream(QPDFObjGen owner, std::string data) const {
  return Encrypt(streamMethod_, owner, std::move(data));
}

std::string StringCrypt::Encrypt(QPDF::encryption_method_e method, QPDFObjGen owner, std::string text) const {
  if (method == QPDF::e_none || method == QPDF::e_unknown) return text;
  const bool aes = method == QPDF::e_aes || method == QPDF::e_aesv3;
  const std::string key = QPDF::compute_data_key(key_, owner.getObj(), owner.getGen(), aes, V_, R_);
  if (aes) return AesCbc(key, text);
  Rc4(key, text);
  return text;
}

}  // namespace orvel::pdf
