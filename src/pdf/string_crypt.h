#pragma once
// Strings of new and rewritten objects in an encrypted document are encrypted with their
// object's key (ISO 32000-1 §7.6.2), as readers decrypt every string they meet.
#include <qpdf/QPDF.hh>
#include <string>

namespace orvel::pdf {

class StringCrypt {
 public:
  StringCrypt() = default;  // strings stay as they are
  explicit StringCrypt(QPDF& reader);

  // `text` encrypted for the object `owner`, which it ends up in.
  std::string Apply(QPDFObjGen owner, std::string text) const;

 private:
  QPDF::encryption_method_e method_ = QPDF::e_none;
  std::string key_;
  int R_ = 0, V_ = 0;
};

}  // namespace orvel::pdf
