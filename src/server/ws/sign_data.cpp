#include "server/ws/sign_data.h"

#include <openssl/crypto.h>

#include <chrono>

#include "crypto/certificates.h"
#include "crypto/login.h"
#include "crypto/prepared_token.h"
#include "crypto/signing.h"
#include "logger/logger.h"
#include "server/ws/pin_prompt.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "utils/pki.h"

namespace orvel::ws {
namespace {

using crypto::X509;

// Secret bytes (IV, key, key block) are wiped when they go.
struct SecretBytes {
  Bytes bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string CurrentSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string SignTemplateTwo(const std::string& data, const std::string& tokenSerial, const X509& cert) {
  JsonWriter w;
  w.BeginObject()
      .Member("data", data)
      .Member("sn", tokenSerial)
      .Member("keyID", cert.CKAId)
      .Member("timeStamp", CurrentSeconds())
      .EndObject();
  return w.Take();
}

std::string SignTemplateThree(const std::string& data, const std::string& tokenSerial, const X509& cert) {
  JsonWriter w;
  w.BeginObject()
      .Member("data", data)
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

// What the three types share once the person has answered: the token prepared while the person
// typed, the chosen certificate checked, and the login after the token's serial number was
// found unchanged. Declared last, the login ends first: logged out, then finalized.
struct DataSigning {
  crypto::PreparedToken token;
  X509 cert;
  crypto::Pin pin;
  std::optional<crypto::LoginScope> login;
};

Result<DataSigning> BeginDataSigning(PinAsker& asker, const RequestType& type, std::string_view data) {
  auto answer = asker.AskForPin(DataSummary(std::string(type.kind), data),
                                {.noInformation = "internal error.", .unreadable = "тоон гэрчилгээн мэдээлэл авалт амжилтгүй"});
  if (!answer) return Fail(answer.error());
  crypto::PreparedToken& token = *answer->token;
  auto chosen = token.Choose(crypto::SerialText(answer->serialNumber),
                             {.badSerial = "certificate serial number failure.", .notFound = "Тоон гэрчилгээ олдсонгүй."});
  if (!chosen) return Fail(chosen.error());
  if (auto verified = pki::Verify(chosen->Value, answer->promptShown); !verified) {
    logger::Line("certificate verification failed:", verified.error().message);
    return Fail(verified.error());
  }
  return DataSigning{std::move(token), std::move(*chosen), std::move(answer->pin)};
}

// Logged in for the chosen certificate's key, once.
Status LogIn(DataSigning& signing) {
  if (signing.login) return {};
  auto login = signing.token.LogIn(signing.pin);
  if (!login) return Fail(login.error());
  signing.login.emplace(std::move(*login));
  return {};
}

// The data signed by the chosen certificate's key, logged in for it.
Result<Bytes> SignWith(DataSigning& signing, ByteView data) {
  if (auto login = LogIn(signing); !login) return Fail(login.error());
  return P_Sign(*signing.login, data, signing.cert);
}

// The reply goes out first; the token, still logged in, follows it.
std::string Replied(PinAsker& asker, DataSigning signing, std::string reply) {
  asker.KeepUntilReplied(std::make_shared<DataSigning>(std::move(signing)));
  return reply;
}

}  // namespace

Result<DataArguments> DataArguments::From(Request& request) { return DataArguments{std::move(request.Data)}; }

Result<EncryptedTemplateArguments> EncryptedTemplateArguments::From(Request& request) {
  return EncryptedTemplateArguments{std::move(request.Data), std::move(request.Cert)};
}

std::string signText(PinAsker& asker, DataArguments arguments, const RequestType& type, const Options&) {
  auto signing = BeginDataSigning(asker, type, arguments.data);
  if (!signing) return ResponseError(signing.error().message);
  auto signature = SignWith(*signing, AsBytes(arguments.data));
  if (!signature) return ResponseError(signature.error().message);
  std::string reply = ResponseSignatureOne(*signature, signing->cert);
  return Replied(asker, std::move(*signing), std::move(reply));
}

std::string signTemplate(PinAsker& asker, DataArguments arguments, const RequestType& type, const Options&) {
  auto signing = BeginDataSigning(asker, type, arguments.data);
  if (!signing) return ResponseError(signing.error().message);
  const std::string tobesigned = SignTemplateTwo(arguments.data, signing->token.Serial(), signing->cert);
  auto signature = SignWith(*signing, AsBytes(tobesigned));
  if (!signature) return ResponseError(signature.error().message);
  std::string reply = ResponseSignatureTwo(*signature, signing->cert, tobesigned);
  return Replied(asker, std::move(*signing), std::move(reply));
}

// The template is signed, then encrypted under a fresh token AES key, and the IV and key are
// wrapped for the holder of the request's "cert".
std::string signAndEncryptTemplate(PinAsker& asker, EncryptedTemplateArguments arguments, const RequestType& type,
                                   const Options&) {
  auto signing = BeginDataSigning(asker, type, arguments.data);
  if (!signing) return ResponseError(signing.error().message);
  const X509& cert = signing->cert;
  const std::string tobesigned = SignTemplateThree(arguments.data, signing->token.Serial(), cert);
  // One login for the signature and the encryption.
  auto signature = SignWith(*signing, AsBytes(tobesigned));
  if (!signature) return ResponseError(signature.error().message);
  const SecretBytes iv{crypto::P_GenerateIV()};
  auto encrypted = P_EncryptAES(*signing->login, iv.bytes, AsBytes(tobesigned));
  if (!encrypted) return ResponseError(encrypted.error().message);
  const SecretBytes key{std::move(encrypted->key)};
  SecretBytes block{iv.bytes};
  block.bytes.insert(block.bytes.end(), key.bytes.begin(), key.bytes.end());
  // A broken "cert" is not reported as such: what decoded before the fault is tried.
  const Bytes recipient = Base64DecodePartial(arguments.recipient).bytes;
  auto meta = crypto::P_EncryptRSA(block.bytes, recipient);
  if (!meta) return ResponseError(meta.error().message);
  std::string reply = ResponseSignatureThree(*signature, encrypted->ciphertext, *meta);
  return Replied(asker, std::move(*signing), std::move(reply));
}

}  // namespace orvel::ws
