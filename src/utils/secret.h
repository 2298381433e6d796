#pragma once
// Text that must not outlive its use (a PIN, the window's answer that carries one). It has no
// text form for logs or output, and every buffer that held it is wiped when it goes, moved-from
// and replaced buffers included.
#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvel {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the buffer over; whatever the move leaves in `text` is wiped.
  static SecretText Taking(std::string& text) {
    SecretText secret;
    secret.text_ = std::move(text);
    Wipe(text);
    return secret;
  }
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      Wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  ~SecretText() { Wipe(); }

  bool empty() const { return text_.empty(); }
  std::string_view Reveal() const { return text_; }
  // For parsing in place: the bytes, followed by a NUL.
  char* data() { return text_.data(); }
  std::size_t size() const { return text_.size(); }

  // The whole capacity: a short text lives in the string's inline buffer, which a move or
  // clear() leaves holding the old bytes.
  static void Wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
  }

 private:
  void Wipe() { Wipe(text_); }
  std::string text_;
};

}  // namespace orvel
