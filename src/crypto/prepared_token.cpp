#include "crypto/prepared_token.h"

#include <algorithm>

#include "crypto/login.h"
#include "crypto/signing.h"
#include "utils/base64.h"

namespace orvel::crypto {

std::string TokenSerial(const CK_TOKEN_INFO& info) {
  std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

const char* PinStatus(CK_FLAGS tokenFlags) {
  if (tokenFlags & CKF_USER_PIN_LOCKED) return "locked";
  if (tokenFlags & CKF_USER_PIN_FINAL_TRY) return "finalTry";
  if (tokenFlags & CKF_USER_PIN_COUNT_LOW) return "countLow";
  return "ok";
}

Result<PreparedToken> PreparedToken::Prepare(const ChoiceMessages& messages, const ModuleFiles& files) {
  auto operation = TokenOperation::Open(files);
  if (!operation) return Fail(operation.error());
  hsm& token = operation->handle();
  // Discovery has read the token's information, unless the fallback module answered for it.
  auto info = token.info() ? Result<CK_TOKEN_INFO>(*token.info()) : P_GetTokenInfo(token);
  if (!info) return Fail(messages.noInformation ? Error{*messages.noInformation} : info.error());
  P_ReadMechanisms(token);
  auto certificates = P_ReadCertificates(token);
  if (!certificates) return Fail(messages.unreadable ? Error{*messages.unreadable} : certificates.error());
  // Keys a token shows only after login are searched for then; a failed search here loses
  // nothing but time. EC private keys rarely give their point: their public keys confirm them,
  // read now for a token with EC certificates.
  (void)P_FindVisibleKeys(token, *certificates);
  if (std::ranges::any_of(*certificates, [](const X509& c) { return c.Key && c.Key->kind == SignatureScheme::Kind::Ecdsa; })) {
    (void)P_ReadEcPublicKeys(token);
  }
  return PreparedToken(std::move(*operation), std::move(*certificates), *info);
}

Result<X509> PreparedToken::Choose(const SerialText& serial, const ChoiceMessages& messages) const {
  auto serialBytes = Base64Decode(serial.text());
  if (!serialBytes) return Fail(messages.badSerial ? Error{*messages.badSerial} : serialBytes.error());
  const X509* chosen = FindBySerial(certificates_, *serialBytes);
  if (chosen == nullptr) return Fail(messages.notFound);
  return *chosen;
}

Status PreparedToken::StillTheSame() {
  auto now = P_GetTokenInfo(handle());
  if (!now) return Fail(now.error());
  if (TokenSerial(*now) != Serial()) {
    return Fail(std::string(kTokenChanged));
  }
  return {};
}

Result<LoginScope> PreparedToken::LogIn(const Pin& pin) {
  if (onTheReader_) {
    LoginScope login = std::move(*onTheReader_);
    onTheReader_.reset();
    return login;
  }
  if (auto same = StillTheSame(); !same) return Fail(same.error());
  LoginScope login(handle(), pin);
  if (!login.status()) return Fail(login.status().error());
  return login;
}

Status PreparedToken::LogInOnTheReader() {
  auto login = LogIn(Pin());
  if (!login) return Fail(login.error());
  onTheReader_.emplace(std::move(*login));
  return {};
}

}  // namespace orvel::crypto
