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

Status P_Login(hsm& token, const Pin& pin) {
  auto opened = token.OpenSession();
  if (!opened) return Fail(opened.error());
  if (auto login = token.module().Login(opened->handle(), pin.Reveal()); !login) {
    return Fail(GetPinErrorDescription(login.error()));  // the session closes as it goes
  }
  token.BeginLogin(std::move(*opened));
  return {};
}

void P_Logout(hsm& token) {
  if (auto ended = token.EndLogin()) (void)token.module().Logout(ended->handle());
}

Status P_ChangePin(hsm& token, const Pin& oldPin, const Pin& newPin) {
  // A read/write session nobody is logged in on: C_SetPIN then changes the user's PIN after
  // checking the old one.
  auto opened = token.OpenSession();
  if (!opened) return Fail(opened.error());
  if (auto set = token.module().SetPIN(opened->handle(), oldPin.Reveal(), newPin.Reveal()); !set) {
    return Fail(GetPinErrorDescription(set.error()));
  }
  return {};
}

Result<CK_TOKEN_INFO> P_GetTokenInfo(hsm& token) {
  return token.module().GetTokenInfo(token.slot());
}

}  // namespace orvel::crypto
