#include "server/ws/sign_data.h"

#include <openssl/crypto.h>

#include <chrono>

#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/login.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "server/ws/pin_prompt.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "utils/pki.h"

namespace orvel::ws {
namespace {

using crypto::hsm;
using crypto::X509;

// Secret bytes (IV, key, key block) are wiped when they go.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The token's serial number: 16 characters, trailing blanks removed.
std::string TokenSerial(const CK_TOKEN_INFO& info) {
  std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

std::string CurrentSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string SignTemplateTwo(const Request& request, const std::string& tokenSerial, const X509& cert) {
  JsonWriter w;
  w.BeginObject()
      .Member("data", request.Data)
      .Member("sn", tokenSerial)
      .Member("keyID", cert.CKAId)
      .Member("timeStamp", CurrentSeconds())
      .EndObject();
  return w.Take();
}

std::string SignTemplateThree(const Request& request, const std::string& tokenSerial, const X509& cert) {
  JsonWriter w;
  w.BeginObject()
      .Member("data", request.Data)
      .Member("certificate", cert.Value)
      .Member("sn", tokenSerial)
      .Member("keyID", cert.CKAId)
      .EndObject();
  return w.Take();
}

std::string ResponseSignatureOne(const Bytes& signature, const X509& cert) {
  JsonWriter w;
  w.BeginObject()
      .Member("status", "success")
      .Member("signature", signature)
      .Member("certificate", cert.Value)
      .EndObject();
  return w.Take();
}

std::string ResponseSignatureTwo(const Bytes& signature, const X509& cert, const std::string& tobesigned) {
  JsonWriter w;
  w.BeginObject()
      .Member("status", "success")
      .Member("signature", signature)
      .Member("certificate", cert.Value)
      .Member("tobesigned", tobesigned)
      .EndObject();
  return w.Take();
}

std::string ResponseSignatureThree(const Bytes& signature, const Bytes& cipher, const Bytes& meta) {
  JsonWriter w;
  w.BeginObject()
      .Member("status", "success")
      .Member("signature", signature)
      .Member("cipher", cipher)
      .Member("meta", meta)
      .EndObject();
  return w.Take();
}

// Sign type three: the template is signed, then encrypted under a fresh token AES key, and the
// IV and key are wrapped for the holder of the request's "cert".
std::string SignAndEncrypt(hsm& token, const crypto::Pin& pin, const Request& request, const std::string& tokenSerial,
                           const X509& cert) {
  const std::string tobesigned = SignTemplateThree(request, tokenSerial, cert);
  auto signature = P_Sign(token, pin, AsBytes(tobesigned), cert);
  if (!signature) return ResponseError(signature.error().message);
  const SecretBytes iv{crypto::P_GenerateIV()};
  auto encrypted = P_EncryptAES(token, pin, iv.bytes, AsBytes(tobesigned));
  if (!encrypted) return ResponseError(encrypted.error().message);
  const SecretBytes key{std::move(encrypted->key)};
  SecretBytes block{iv.bytes};
  block.bytes.insert(block.bytes.end(), key.bytes.begin(), key.bytes.end());
  // A broken "cert" is not reported as such: what decoded before the fault is tried.
  const Bytes recipient = Base64DecodePartial(request.Cert).bytes;
  auto meta = crypto::P_EncryptRSA(block.bytes, recipient);
  if (!meta) return ResponseError(meta.error().message);
  return ResponseSignatureThree(*signature, encrypted->ciphertext, *meta);
}

}  // namespace

std::string signData(PinAsker& asker, Request& request, const RequestType& type, const Options&) {
  auto answer = asker.AskForPin(DataSummary(std::string(type.kind), request.Data));
  if (!answer) return ResponseError(answer.error().message);

  auto operation = crypto::TokenOperation::Open();
  if (!operation) return ResponseError(operation.error().message);
  hsm& token = operation->handle();

  auto info = P_GetTokenInfo(token);
  if (!info) return ResponseError("internal error.");
  const std::string tokenSerial = TokenSerial(*info);

  const auto chosen = crypto::ChooseCertificate(token, crypto::SerialText(answer->serialNumber),
                                                {.unreadable = "тоон гэрчилгээн мэдээлэл авалт амжилтгүй",
                                                 .badSerial = "certificate serial number failure.",
                                                 .notFound = "Тоон гэрчилгээ олдсонгүй."});
  if (!chosen) return ResponseError(chosen.error().message);
  const X509& cert = *chosen;

  if (auto verified = pki::Verify(cert.Value, answer->promptShown); !verified) {
    logger::Line("certificate verification failed:", verified.error().message);
    return ResponseError(verified.error().message);
  }

  const crypto::Pin& pin = answer->pin;
  if (request.SignType == kSignTypeOne) {
    auto signature = P_Sign(token, pin, AsBytes(request.Data), cert);
    if (!signature) return ResponseError(signature.error().message);
    return ResponseSignatureOne(*signature, cert);
  }
  if (request.SignType == kSignTypeTwo) {
    const std::string tobesigned = SignTemplateTwo(request, tokenSerial, cert);
    auto signature = P_Sign(token, pin, AsBytes(tobesigned), cert);
    if (!signature) return ResponseError(signature.error().message);
    return ResponseSignatureTwo(*signature, cert, tobesigned);
  }
  return SignAndEncrypt(token, pin, request, tokenSerial, cert);
}

}  // namespace orvel::ws
