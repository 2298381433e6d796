#pragma once
// Strings of new and rewritten objects in an encrypted document, and the data of new streams,
// are encrypted with their object's key (ISO 32000-1 §7.6.2), as readers decrypt every string
// and stream they meet. Strings and streams may each have their own method (/StrF, /StmF).
#include <qpdf/QPDF.hh>
#include <string>

namespace orvel::pdf {

class StringCrypt {
 public:
  StringCrypt() = default;  // strings stay as they are
  explicit StringCrypt(QPDF& reader);

  // `text` encrypted for the object `owner`, which it ends up in.
  std::string Apply(QPDFObjGen owner, std::string text) const;
  // The data of the stream `owner`, encrypted (after its filters were applied).
  std::string ApplyToStream(QPDFObjGen owner, std::string data) const;

 private:
  std::string Encrypt(QPDF::encryption_method_e method, QPDFObjGen owner, std::string text) const;

  QPDF::encryption_method_e method_ = QPDF::e_none;
  QPDF::encryption_method_e streamMethod_ = QPDF::e_none;
  std::string key_;
  int R_ = 0, V_ = 0;
};

}  // namespace orvel::pdf
