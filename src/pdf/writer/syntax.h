#pragma once
// PDF object syntax for the objects an update writes (ISO 32000-1 §7.3): hex strings, text
// strings, references, and existing objects written back with changes.
#include <ctime>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/writer/string_crypt.h"

namespace orvel::pdf {

// "<48656C6C6F>"
void AppendHexString(std::string& out, std::string_view bytes);

// A text string (§7.9.2.2): ASCII as it is, anything else as UTF-16BE with a byte order mark.
std::string TextString(std::string_view utf8);

// "12 0 R"
std::string Ref(QPDFObjGen og);

// A direct object as PDF syntax, references as "n g R"; strings are written encrypted for
// `owner`, the object they end up in.
void Serialize(QPDFObjectHandle o, std::string& out, const StringCrypt& crypt, QPDFObjGen owner, int depth = 0);

// An array holding the items of `existing` (when it is one) and then `added`.
std::string ArrayWith(QPDFObjectHandle existing, const std::string& added, const StringCrypt& crypt, QPDFObjGen owner);

// A dictionary with some keys replaced or added.
using DictionaryChanges = std::vector<std::pair<std::string, std::string>>;
std::string DictionaryWith(QPDFObjectHandle dict, const DictionaryChanges& changes, const StringCrypt& crypt,
                           QPDFObjGen owner);

// The PDF date of a moment with the local zone offset: "D:20261215093000+08'00'".
std::string PdfDate(std::time_t t);

}  // namespace orvel::pdf
