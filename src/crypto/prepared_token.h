#pragma once
// The token read for a request while the person chooses a certificate and types the PIN, and
// held until the answer: one token operation that has found the token and read its
// information, mechanisms, certificates and the private keys it shows before login, with a
// session open for the login. A card answers each step in tens of milliseconds; done while the
// person types, that leaves only the login and the signature for after the answer. The token
// lock is held from the reading to the object's end, so nothing can change the token under it
// but the person (which the serial check notices).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/certificates.h"
#include "crypto/discovery.h"
#include "crypto/hsm.h"
#include "crypto/login.h"
#include "utils/result.h"

namespace orvel::crypto {

// What a request is told when the token it read is no longer the one there.
inline constexpr std::string_view kTokenChanged = "Токен төхөөрөмж солигдсон байна. Дахин оролдоно уу.";

// The token's serial number from its information: 16 characters, trailing blanks removed.
std::string TokenSerial(const CK_TOKEN_INFO& info);

// The user PIN's state from the token's flags, the most serious first: "locked", "finalTry"
// (one more wrong PIN locks it), "countLow" (a wrong PIN since the last good one) or "ok".
const char* PinStatus(CK_FLAGS tokenFlags);

class PreparedToken {
 public:
  // Discovery, the token's information and mechanisms, its certificates and the keys visible
  // without login. Fails with discovery's message; when the token's information or certificates
  // cannot be read, with `messages.noInformation` or `messages.unreadable` (the module's own
  // error where the message is absent).
  static Result<PreparedToken> Prepare(const ChoiceMessages& messages = {},
                                       const ModuleFiles& files = BuiltInModuleFiles());

  PreparedToken(PreparedToken&&) = default;
  PreparedToken& operator=(PreparedToken&&) = delete;

  hsm& handle() { return operation_.handle(); }
  const std::vector<X509>& certificates() const { return certificates_; }
  const CK_TOKEN_INFO& info() const { return info_; }
  std::string Serial() const { return TokenSerial(info_); }
  bool PinPad() const { return (info_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0; }

  // The certificate a serial text names among those read: the first, in the token's order,
  // whose serial number bytes the text decodes to.
  Result<X509> Choose(const SerialText& serial, const ChoiceMessages& messages) const;

  // Whether the token read then is the one there now: the same serial number. A token swapped
  // while the person typed is refused before anything logs in to it.
  Status StillTheSame();
  // The login after the answer, once the token is known to be the same one; the login made on
  // the reader's keypad when there is one.
  Result<LoginScope> LogIn(const Pin& pin);
  // On a reader with a keypad: the login, kept for LogIn, for which the person types the PIN on
  // the reader. It waits for the person; the caller decides how long to wait for it.
  Status LogInOnTheReader();

 private:
  PreparedToken(TokenOperation operation, std::vector<X509> certificates, const CK_TOKEN_INFO& info)
      : operation_(std::move(operation)), certificates_(std::move(certificates)), info_(info) {}

  TokenOperation operation_;
  std::vector<X509> certificates_;
  CK_TOKEN_INFO info_;
  std::optional<LoginScope> onTheReader_;  // after the operation: logged out before it finalizes
};

}  // namespace orvel::crypto
