#include "pdf/writer/syntax.h"

#include <algorithm>
#include <cstdio>

#include "utils/utf8.h"

namespace orvel::pdf {

void AppendHexString(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '<';
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += '>';
}

std::string TextString(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(utf8);
  }
  std::string out = "\xFE\xFF";
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, len] = DecodeUtf8(utf8, i);
    i += len;
    const auto unit = [&out](char32_t u) {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string Ref(QPDFObjGen og) {
  return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R";
}

void Serialize(QPDFObjectHandle o, std::string& out, const StringCrypt& crypt, QPDFObjGen owner, int depth) {
  if (o.isIndirect()) {
    out += Ref(o.getObjGen());
  } else if (depth > 64 || o.isNull()) {
    out += "null";
  } else if (o.isBool()) {
    out += o.getBoolValue() ? "true" : "false";
  } else if (o.isInteger()) {
    out += std::to_string(o.getIntValue());
  } else if (o.isReal()) {
    out += o.getRealValue();
  } else if (o.isName()) {
    out += o.unparse();
  } else if (o.isString()) {
    AppendHexString(out, crypt.Apply(owner, o.getStringValue()));
  } else if (o.isArray()) {
    out += '[';
    for (int i = 0; i < o.getArrayNItems(); ++i) {
      if (i) out += ' ';
      Serialize(o.getArrayItem(i), out, crypt, owner, depth + 1);
    }
    out += ']';
  } else if (o.isDictionary()) {
    out += "<<";
    for (const auto& key : o.getKeys()) {
      out += QPDFObjectHandle::newName(key).unparse();
      out += ' ';
      Serialize(o.getKey(key), out, crypt, owner, depth + 1);
      out += '\n';
    }
    out += ">>";
  } else {
    out += "null";  // streams and content-stream tokens never stand as direct values
  }
}

std::string ArrayWith(QPDFObjectHandle existing, const std::string& added, const StringCrypt& crypt, QPDFObjGen owner) {
  std::string out = "[";
  if (existing.isArray()) {
    for (int i = 0; i < existing.getArrayNItems(); ++i) {
      Serialize(existing.getArrayItem(i), out, crypt, owner);
      out += ' ';
    }
  }
  return out + added + "]";
}

std::string DictionaryWith(QPDFObjectHandle dict, const DictionaryChanges& changes, const StringCrypt& crypt,
                           QPDFObjGen owner) {
  std::string out = "<<";
  if (dict.isDictionary()) {
    for (const auto& key : dict.getKeys()) {
      if (std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; })) continue;
      out += QPDFObjectHandle::newName(key).unparse() + " ";
      Serialize(dict.getKey(key), out, crypt, owner);
      out += '\n';
    }
  }
  for (const auto& [key, value] : changes) out += key + " " + value + "\n";
  return out + ">>";
}

std::string PdfDate(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[40];
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    std::snprintf(zone, sizeof zone, "%c%02ld'%02ld'", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return std::string(text) + zone;
}

}  // namespace orvel::pdf
