// Login, logout, PIN change and the PIN error texts.
#include "crypto/login.h"

#include <array>
#include <utility>

#include "crypto/hsm.h"

namespace orvel::crypto {

Error GetPinErrorDescription(const Error& error) {
  // In this order: a module may answer with several of these over time, never at once.
  static constexpr std::array<std::pair<CK_RV, std::string_view>, 5> kPinMessages{{
      {CKR_PIN_LEN_RANGE, "Пин кодын урт шаардлага хангахгүй байна."},
      {CKR_PIN_INCORRECT, "Пин код буруу байна."},
      {CKR_PIN_INVALID,
       "Шинэ пин код шаардлага хангахгүй байна. Таны оруулсан пин код өмнө нь ашиглагдаагүй, том жижиг үсэг, "
       "цифр болон тусгай тэмдэгтээс бүрдсэн байх шаардлагатай."},
      {CKR_PIN_TOO_WEAK, "Пин код шаардлага хангахгүй байна."},
      {CKR_PIN_LOCKED, "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу."},
  }};
  for (const auto& [rv, message] : kPinMessages) {
    if (error.IsPkcs11(rv)) return error.Reworded(std::string(message));
  }
  return error;
}

Status hsm::P_Login(const Pin& pin) {
  auto opened = OpenSession();
  if (!opened) return Fail(opened.error());
  if (auto login = module_->Login(opened->handle(), pin.Reveal()); !login) {
    return Fail(GetPinErrorDescription(login.error()));  // the session closes as it goes
  }
  login_.emplace(std::move(*opened));
  return {};
}

void hsm::P_Logout() {
  if (!login_) return;
  (void)module_->Logout(login_->handle());
  login_.reset();
}

Status hsm::P_ChangePin(const Pin& oldPin, const Pin& newPin) {
  // A read/write session nobody is logged in on: C_SetPIN then changes the user's PIN after
  // checking the old one.
  auto opened = OpenSession();
  if (!opened) return Fail(opened.error());
  if (auto set = module_->SetPIN(opened->handle(), oldPin.Reveal(), newPin.Reveal()); !set) {
    return Fail(GetPinErrorDescription(set.error()));
  }
  return {};
}

Result<CK_TOKEN_INFO> hsm::P_GetTokenInfo() {
  return module_->GetTokenInfo(slot_);
}

}  // namespace orvel::crypto
