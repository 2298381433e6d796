#pragma once
// A token PIN: secret text that reaches only the module (C_Login, C_SetPIN through Reveal()).
// A type of its own, so no other text can be handed to the token as a PIN by mistake.
#include "utils/secret.h"

namespace orvel::crypto {

class Pin : public SecretText {
 public:
  using SecretText::SecretText;
};

}  // namespace orvel::crypto
