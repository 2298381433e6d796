#pragma once
// The one JSON writer of the system, and its one reader. Every JSON text it writes (envelope,
// service replies, signed templates, request data written back) comes from here, so the rules
// hold everywhere: compact, members in the order written, "<" ">" "&" and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, bytes as standard Base64, numbers as ECMAScript
// prints them. Neither reading nor writing recurses per level of nesting: what a peer sends
// costs heap, never a thread's stack (a secondary thread on macOS has 512 KB).
#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace orvel {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Base64(ByteView bytes);
  JsonWriter& Number(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Strings(const std::vector<std::string>& texts);
  // A parsed JSON value, written back with object members sorted by key in byte order (the
  // last of equal keys wins, as it did when read) and every number as a double.
  JsonWriter& Value(const rapidjson::Value& value);

  template <class T>
  JsonWriter& Member(std::string_view key, const T& value) {
    Key(key);
    return Put(value);
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  JsonWriter& Put(std::string_view v) { return String(v); }
  JsonWriter& Put(const std::string& v) { return String(v); }
  JsonWriter& Put(const char* v) { return String(v); }
  JsonWriter& Put(const Bytes& v) { return Base64(v); }
  JsonWriter& Put(double v) { return Number(v); }
  JsonWriter& Put(bool v) { return Bool(v); }
  JsonWriter& Put(const std::vector<std::string>& v) { return Strings(v); }

  void Separate();

  std::string out_;
  bool needComma_ = false;
};

// Parses `text` as exactly one JSON value (UTF-8, nothing but blanks after it) in place: the
// decoded strings are written over `text` itself, which is left unusable. `text[length]` must
// be a NUL, as a std::string's is.
bool ParseJsonInPlace(rapidjson::Document& into, char* text, std::size_t length);

// Appends `text` as a quoted JSON string with the system's escaping.
void AppendJsonString(std::string& out, std::string_view text);

// ECMAScript's Number::toString for finite values: shortest round-trip digits, plain
// notation from 1e-6 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside.
std::string EcmaNumber(double value);

}  // namespace orvel
