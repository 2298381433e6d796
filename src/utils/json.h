#pragma once
// The one JSON writer of the system, and its one reader. Every JSON text it writes (envelope,
// service replies, signed templates, request data written back) comes from here, so the rules
// hold everywhere: compact, members in the order written, "<" ">" "&" and U+2028/U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, bytes as standard Base64, numbers as ECMAScript
// prints them. Neither reading nor writing recurses per level of nesting: what a peer sends
// costs heap, never a thread's stack (a secondary thread on macOS has 512 KB).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace orvel {

class JsonDocument;

// One value of a read document: a light handle, valid while its document and text live.
class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, False, True, Number, String, Array, Object };

  Type type() const;
  bool IsNull() const { return type() == Type::Null; }
  bool IsBool() const { return type() == Type::False || type() == Type::True; }
  bool IsNumber() const { return type() == Type::Number; }
  bool IsString() const { return type() == Type::String; }
  bool IsArray() const { return type() == Type::Array; }
  bool IsObject() const { return type() == Type::Object; }

  bool Bool() const { return type() == Type::True; }
  // A string's decoded text; a number's JSON text.
  std::string_view Text() const;
  // A number as the double nearest to it (a number past the double range is never read).
  double Double() const;
  // A number written without fraction or exponent, when it fits.
  std::optional<std::uint64_t> Uint64() const;
  std::optional<std::int64_t> Int64() const;

  struct Member;
  class MemberIterator;
  class ItemIterator;
  template <class Iterator>
  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  // An object's members in the order written, equal keys included; an array's items.
  Range<MemberIterator> Members() const;
  Range<ItemIterator> Items() const;
  // The value of an object's member `key`; of equal keys the last one, as it reads in
  // ECMAScript.
  std::optional<JsonValue> Find(std::string_view key) const;

 private:
  friend class JsonDocument;
  JsonValue(const JsonDocument* document, std::uint32_t index) : document_(document), index_(index) {}
  std::uint32_t End() const;

  const JsonDocument* document_;
  std::uint32_t index_;
};

struct JsonValue::Member {
  std::string_view key;
  JsonValue value;
};

class JsonValue::MemberIterator {
 public:
  Member operator*() const;
  MemberIterator& operator++();
  bool operator==(const MemberIterator& o) const { return at_ == o.at_; }

 private:
  friend class JsonValue;
  MemberIterator(const JsonDocument* document, std::uint32_t at) : document_(document), at_(at) {}
  const JsonDocument* document_;
  std::uint32_t at_;  // the member's key
};

class JsonValue::ItemIterator {
 public:
  JsonValue operator*() const { return JsonValue(document_, at_); }
  ItemIterator& operator++();
  bool operator==(const ItemIterator& o) const { return at_ == o.at_; }

 private:
  friend class JsonValue;
  ItemIterator(const JsonDocument* document, std::uint32_t at) : document_(document), at_(at) {}
  const JsonDocument* document_;
  std::uint32_t at_;
};

// A JSON text (RFC 8259) read in place: its strings are decoded over the text itself, so a
// document of 100 MB inside a request is never copied. The values are kept in one array, each
// value followed by what it contains; the reader keeps its own stack of open arrays and objects.
class JsonDocument {
 public:
  // Reads `text` as exactly one JSON value: well-formed UTF-8, nothing but blanks after the
  // value, no lone surrogate escapes, no number beyond the double range (one below it reads as
  // zero). The text is overwritten and must outlive the document.
  bool Parse(char* text, std::size_t length);
  JsonValue Root() const { return JsonValue(this, 0); }

 private:
  friend class JsonValue;
  friend class JsonValue::MemberIterator;
  friend class JsonValue::ItemIterator;
  struct Node {
    const char* text = nullptr;  // strings: decoded; numbers: as written
    std::size_t length = 0;
    std::uint32_t end = 0;  // one past the last value this one holds
    JsonValue::Type type = JsonValue::Type::Null;
  };
  class Reader;
  std::vector<Node> nodes_;
};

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
  // A read JSON value, written back with object members sorted by key in byte order (the last
  // of equal keys wins, as it did when read) and every number as a double.
  JsonWriter& Value(const JsonValue& value);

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

// Appends `text` as a quoted JSON string with the system's escaping.
void AppendJsonString(std::string& out, std::string_view text);

// ECMAScript's Number::toString for finite values: shortest round-trip digits, plain
// notation from 1e-6 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside.
std::string EcmaNumber(double value);

}  // namespace orvel
