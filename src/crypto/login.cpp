// Login, logout, PIN change and the PIN error texts.
#include "crypto/login.h"

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "crypto/hsm.h"

namespace orvel::crypto {
namespace {

// The PIN as the module gets it: none when the reader's keypad takes it.
PinBytes ForModule(const hsm& token, const Pin& pin) {
  return token.PinPad() ? PinBytes() : PinBytes(pin.Reveal());
}

// Whether the reader has a keypad is known from the token's information, which discovery
// reads; a handle that came another way reads it here.
void KnowTheReader(hsm& token) {
  if (!token.info()) (void)P_GetTokenInfo(token);
}

// A call of the module on `session` that waits for the person at the reader's keypad, when the
// reader has one: the operation's reader wait may end it (see ReaderWait).
Status AtTheReader(hsm& token, CK_SESSION_HANDLE session, const std::function<Status()>& call) {
  if (!token.PinPad()) return call();
  ReaderWait& wait = *token.readerWait();
  if (!wait.Begin(session)) return Fail(std::string(kReaderWaitCancelled));
  Status done = call();
  if (wait.End()) return Fail(std::string(kReaderWaitCancelled));
  return done;
}

}  // namespace

Error GetPinErrorDescription(const Error& error) {
  // In this order: a module may answer with several of these over time, never at once.
  static constexpr std::array<std::pair<CK_RV, std::string_view>, 6> kPinMessages{{
      {CKR_PIN_LEN_RANGE, "Пин кодын урт шаардлага хангахгүй байна."},
      {CKR_PIN_INCORRECT, "Пин код буруу байна."},
      {CKR_PIN_INVALID,
       "Шинэ пин код шаардлага хангахгүй байна. Таны оруулсан пин код өмнө нь ашиглагдаагүй, том жижиг үсэг, "
       "цифр болон тусгай тэмдэгтээс бүрдсэн байх шаардлагатай."},
      {CKR_PIN_TOO_WEAK, "Пин код шаардлага хангахгүй байна."},
      {CKR_PIN_LOCKED, "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу."},
      {CKR_PIN_EXPIRED, "Пин кодын хугацаа дууссан байна. Пин кодоо солиод дахин оролдоно уу."},
  }};
  for (const auto& [rv, message] : kPinMessages) {
    if (error.IsPkcs11(rv)) return error.Reworded(std::string(message));
  }
  return error;
}

Status P_Login(hsm& token, const Pin& pin) {
  KnowTheReader(token);
  std::optional<Session> session = token.TakeWorkSession();
  if (!session) {
    auto opened = token.OpenSession();
    if (!opened) return Fail(opened.error());
    session.emplace(std::move(*opened));
  }
  const CK_SESSION_HANDLE handle = session->handle();
  if (auto login = AtTheReader(token, handle, [&] { return token.module().Login(handle, CKU_USER, ForModule(token, pin)); });
      !login) {
    return Fail(GetPinErrorDescription(login.error()));  // the session closes as it goes
  }
  token.BeginLogin(std::move(*session));
  return {};
}

void P_Logout(hsm& token) {
  if (auto ended = token.EndLogin()) (void)token.module().Logout(ended->handle());
}

Status P_LoginForKey(hsm& token, const Pin& pin) {
  const CK_SESSION_HANDLE session = token.session();
  if (auto login = AtTheReader(
          token, session, [&] { return token.module().Login(session, CKU_CONTEXT_SPECIFIC, ForModule(token, pin)); });
      !login) {
    return Fail(GetPinErrorDescription(login.error()));
  }
  return {};
}

Status P_ChangePin(hsm& token, const Pin& oldPin, const Pin& newPin) {
  if (auto login = P_Login(token, oldPin); !login) return login;
  // Logged in as the user, C_SetPIN changes the user's own PIN; on a reader with a keypad the
  // person types both PINs there.
  const PinBytes oldBytes = ForModule(token, oldPin);
  const PinBytes newBytes = ForModule(token, newPin);
  const CK_SESSION_HANDLE session = token.session();
  Status set = AtTheReader(token, session, [&] { return token.module().SetPIN(session, oldBytes, newBytes); });
  P_Logout(token);
  if (!set) return Fail(GetPinErrorDescription(set.error()));
  return {};
}

Result<CK_TOKEN_INFO> P_GetTokenInfo(hsm& token) {
  auto info = token.module().GetTokenInfo(token.slot());
  if (info) token.Remember(*info);
  return info;
}

}  // namespace orvel::crypto
