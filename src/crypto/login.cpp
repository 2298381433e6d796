// Login, logout, PIN change and the PIN error texts.
#include "crypto/login.h"

#include <array>

#include "crypto/discovery.h"

namespace orvel::crypto {

Error GetPinErrorDescription(const Error& error) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPinMessages{{
      {"CKR_PIN_LEN_RANGE", "Пин кодын урт шаардлага хангахгүй байна."},
      {"CKR_PIN_INCORRECT", "Пин код буруу байна."},
      {"CKR_PIN_INVALID",
       "Шинэ пин код шаардлага хангахгүй байна. Таны оруулсан пин код өмнө нь ашиглагдаагүй, том жижиг үсэг, "
       "цифр болон тусгай тэмдэгтээс бүрдсэн байх шаардлагатай."},
      {"CKR_PIN_TOO_WEAK", "Пин код шаардлага хангахгүй байна."},
      {"CKR_PIN_LOCKED", "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу."},
  }};
  for (const auto& [name, message] : kPinMessages) {
    if (error.message.find(name) != std::string::npos) return Error{std::string(message)};
  }
  return error;
}

Status hsm::P_Login(const Pin& pin) {
  auto opened = module_->OpenSession(slot);
  if (!opened) return Fail(opened.error());
  session = *opened;
  if (auto login = module_->Login(session, pin.Reveal()); !login) {
    (void)module_->CloseSession(session);
    return Fail(GetPinErrorDescription(login.error()));
  }
  return {};
}

void hsm::P_Logout() {
  (void)module_->Logout(session);
  (void)module_->CloseSession(session);
  session = 1;
}

Status hsm::P_ChangePin(const Pin& oldPin, const Pin& newPin) {
  // A read/write session nobody is logged in on: C_SetPIN then changes the user's PIN after
  // checking the old one. The session ends with the operation's C_Finalize.
  auto opened = module_->OpenSession(slot);
  if (!opened) return Fail(opened.error());
  if (auto set = module_->SetPIN(*opened, oldPin.Reveal(), newPin.Reveal()); !set) {
    return Fail(GetPinErrorDescription(set.error()));
  }
  return {};
}

Result<CK_TOKEN_INFO> hsm::P_GetTokenInfo() {
  return module_->GetTokenInfo(slot);
}

}  // namespace orvel::crypto
