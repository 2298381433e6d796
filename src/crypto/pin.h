#pragma once
// A token PIN. It has no text form for logs or output; the bytes reach only the module, and
// every copy's buffer is wiped when it goes away.
#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace orvel::crypto {

class Pin {
 public:
  Pin() = default;
  explicit Pin(std::string_view typed) : text_(typed) {}
  Pin(const Pin&) = default;
  Pin(Pin&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Pin& operator=(const Pin& other) {
    if (this != &other) {
      Wipe();
      text_ = other.text_;
    }
    return *this;
  }
  Pin& operator=(Pin&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  ~Pin() { Wipe(); }

  bool empty() const { return text_.empty(); }
  // For C_Login and C_SetPIN only.
  std::string_view Reveal() const { return text_; }

 private:
  // The whole capacity: a short PIN lives in the string's inline buffer, which a move or
  // clear() leaves holding the old bytes.
  void Wipe() {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string text_;
};

}  // namespace orvel::crypto
