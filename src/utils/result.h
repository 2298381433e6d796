#pragma once
// Errors travel as values. The text of an Error is what the user finally sees (the window's
// envelope, the service's error reply), so it is chosen where the failure is understood.
#include <expected>
#include <string>
#include <utility>

namespace orvel {

struct Error {
  std::string message;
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
