#pragma once
#include <utility>

#include "crypto/discovery.h"
#include "utils/result.h"

namespace orvel::crypto {

// Turns the module's PIN codes into the user's messages; any other error comes back as it is.
Error GetPinErrorDescription(const Error& error);

// Logged in on construction (when `ok()`), logged out on every way out.
class LoginScope {
 public:
  LoginScope(hsm& token, const Pin& pin) : token_(token), status_(token.P_Login(pin)) {}
  ~LoginScope() {
    if (status_) token_.P_Logout();
  }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;

  const Status& status() const { return status_; }

 private:
  hsm& token_;
  Status status_;
};

}  // namespace orvel::crypto
