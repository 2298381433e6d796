#pragma once
// Login, logout, PIN change and the PIN error texts.
#include "crypto/hsm.h"
#include "crypto/pin.h"
#include "utils/result.h"

namespace orvel::crypto {

// Turns the module's PIN codes into the user's messages; any other error comes back as it is.
Error GetPinErrorDescription(const Error& error);

// Logs the user in on a session of its own, which the token keeps until P_Logout.
Status P_Login(hsm& token, const Pin& pin);
void P_Logout(hsm& token);
Status P_ChangePin(hsm& token, const Pin& oldPin, const Pin& newPin);
Result<CK_TOKEN_INFO> P_GetTokenInfo(hsm& token);

// Logged in on construction (when `status()` is success), logged out on every way out.
class LoginScope {
 public:
  LoginScope(hsm& token, const Pin& pin) : token_(token), status_(P_Login(token, pin)) {}
  ~LoginScope() {
    if (status_) P_Logout(token_);
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

  const Status& status() const { return status_; }

 private:
  hsm& token_;
  Status status_;
};

}  // namespace orvel::crypto
