#include "pdf/sign_position.h"

#include <openssl/objects.h>

#include <optional>

namespace orvel::pdf {
namespace {

// The attribute's value as UTF-8 when it is a character string.
std::optional<std::string> CharacterString(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING: break;
    default: return std::nullopt;
  }
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

SignerInfo ExtractSignerInfo(::X509* certificate) {
  SignerInfo info;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  std::optional<std::string> firstO, firstOU;  // the first character-string values
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const std::optional<std::string> value = CharacterString(X509_NAME_ENTRY_get_data(entry));
    const std::string text = value.value_or("");
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_surname: info.SN = text; break;
      case NID_givenName: info.G = text; break;
      case NID_title: info.T = text; break;
      case NID_organizationName:
        info.O = text;
        if (value && !firstO) firstO = value;
        break;
      case NID_organizationalUnitName:
        info.OU = text;
        if (value && !firstOU) firstOU = value;
        break;
      default: break;
    }
  }
  // A later attribute that is no character string empties the detail; the first value stands in.
  if (info.O.empty()) info.O = firstO.value_or("");
  if (info.OU.empty()) info.OU = firstOU.value_or("");
  return info;
}

}  // namespace orvel::pdf
