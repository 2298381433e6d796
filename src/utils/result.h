#pragma once
// Errors travel as values. The text of an Error is what the user finally sees (the window's
// envelope, the service's error reply), so it is chosen where the failure is understood. Where
// another layer has to decide on a failure, it decides on the error's kind and code, never on
// its text.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvel {

enum class ErrorKind {
  Other,
  Pkcs11,    // a module call failed: `code` is the CK_RV it returned
  TooLarge,  // the input passes a limit of what the program takes on
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  std::uint64_t code = 0;

  // Whether this failure is the module's answer `rv`.
  bool IsPkcs11(std::uint64_t rv) const { return kind == ErrorKind::Pkcs11 && code == rv; }
  // The same failure in other words: the kind and code stay for whoever decides on them.
  Error Reworded(std::string text) const { return Error{std::move(text), kind, code}; }
};

template <class T>
using Result = std::expected<T, Error>;

// A failed result: `return Fail("key not found");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Success without a value.
using Status = Result<void>;

}  // namespace orvel
