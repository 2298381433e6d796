#pragma once
// Login, logout, PIN change and the PIN error texts.
#include <string_view>

#include "crypto/hsm.h"
#include "crypto/pin.h"
#include "utils/result.h"

namespace orvel::crypto {

// What a login or PIN change on the reader's keypad comes to when the person gives up the wait.
inline constexpr std::string_view kReaderWaitCancelled = "Картын уншигчийн товчлуураар пин код оруулахыг цуцаллаа.";

// Turns the module's PIN codes into the user's messages; any other error comes back as it is.
Error GetPinErrorDescription(const Error& error);

// Logs the user in on a session of its own (the operation's work session when it keeps one),
// which the token keeps until P_Logout. On a reader with a keypad of its own the person types
// the PIN there, and `pin` is not used.
Status P_Login(hsm& token, const Pin& pin);
void P_Logout(hsm& token);
// The login a key with CKA_ALWAYS_AUTHENTICATE asks for after C_SignInit (CKU_CONTEXT_SPECIFIC),
// on the logged-in session.
Status P_LoginForKey(hsm& token, const Pin& pin);
// Logs in with the old PIN, changes it, and logs out: a module may otherwise take the change
// without checking who asks for it.
Status P_ChangePin(hsm& token, const Pin& oldPin, const Pin& newPin);
// Reads the token's information, which the handle then remembers for the operation.
Result<CK_TOKEN_INFO> P_GetTokenInfo(hsm& token);

// Logged in on construction (when `status()` is success), logged out on every way out. It keeps
// its own copy of the PIN, for the logins a key asks for while it lasts.
class LoginScope {
 public:
  LoginScope(hsm& token, const Pin& pin) : token_(token), pin_(pin), status_(P_Login(token, pin_)) {}
  ~LoginScope() {
    if (status_ && !movedFrom_) P_Logout(token_);
  }
  LoginScope(LoginScope&& other) noexcept : token_(other.token_), pin_(other.pin_), status_(other.status_) {
    other.movedFrom_ = true;
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

  const Status& status() const { return status_; }
  hsm& token() { return token_; }
  const Pin& pin() const { return pin_; }

 private:
  hsm& token_;
  Pin pin_;
  Status status_;
  bool movedFrom_ = false;
};

}  // namespace orvel::crypto
