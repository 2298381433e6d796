#include "utils/json.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "utils/base64.h"
#include "utils/memory.h"
#include "utils/utf8.h"

namespace orvel {
namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUnicodeEscape(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto [cp, len] = DecodeUtf8(text, i);
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else if (cp == kReplacementCharacter && len == 1) {
      AppendUtf8(out, kReplacementCharacter);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string EcmaNumber(double value) {
  if (value == 0) return "0";  // also -0
  char buf[64];
  // Scientific form with the shortest digits that read back to the same double:
  // "d.ddde±XX" or "de±XX".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

void JsonWriter::Separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  AppendJsonString(out_, text);
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Base64(ByteView bytes) {
  Separate();
  // All at once, with room for the rest of a reply: growing the text past a document would
  // copy the document again.
  ReserveForDocument(out_, out_.size() + (bytes.size() + 2) / 3 * 4 + 256);
  out_ += '"';
  AppendBase64(out_, bytes);  // the Base64 alphabet needs no escaping
  out_ += '"';
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Number(double value) {
  Separate();
  out_ += EcmaNumber(value);
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}
JsonWriter& JsonWriter::Strings(const std::vector<std::string>& texts) {
  BeginArray();
  for (const auto& t : texts) String(t);
  return EndArray();
}

namespace {

std::string_view StringOf(const rapidjson::Value& v) {
  return {v.GetString(), v.GetStringLength()};
}

// One open array or object on the writer's own stack: the items still to write.
struct Open {
  bool object;
  std::vector<const rapidjson::Value::Member*> members;  // objects: sorted, equal keys dropped
  const rapidjson::Value* array = nullptr;
  size_t next = 0;
};

Open OpenObject(const rapidjson::Value& v) {
  Open o{true, {}};
  for (const auto& m : v.GetObject()) o.members.push_back(&m);
  std::stable_sort(o.members.begin(), o.members.end(),
                   [](const auto* a, const auto* b) { return StringOf(a->name) < StringOf(b->name); });
  // Of equal keys the last one read is the one that counts.
  std::vector<const rapidjson::Value::Member*> kept;
  for (size_t i = 0; i < o.members.size(); ++i) {
    if (i + 1 < o.members.size() && StringOf(o.members[i]->name) == StringOf(o.members[i + 1]->name)) continue;
    kept.push_back(o.members[i]);
  }
  o.members = std::move(kept);
  return o;
}

}  // namespace

JsonWriter& JsonWriter::Value(const rapidjson::Value& root) {
  std::vector<Open> open;
  const rapidjson::Value* next = &root;
  while (true) {
    if (next != nullptr) {
      const rapidjson::Value& v = *next;
      next = nullptr;
      if (v.IsObject()) {
        BeginObject();
        open.push_back(OpenObject(v));
      } else if (v.IsArray()) {
        BeginArray();
        open.push_back(Open{false, {}, &v});
      } else if (v.IsString()) {
        String(StringOf(v));
      } else if (v.IsNumber()) {
        Number(v.GetDouble());
      } else if (v.IsBool()) {
        Bool(v.GetBool());
      } else {
        Null();
      }
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    if (top.object && top.next < top.members.size()) {
      const auto* member = top.members[top.next++];
      Key(StringOf(member->name));
      next = &member->value;
    } else if (!top.object && top.next < top.array->Size()) {
      next = &(*top.array)[static_cast<rapidjson::SizeType>(top.next++)];
    } else {
      if (top.object) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
    }
  }
}

namespace {

// Hands RapidJSON's reading on to the document, with two things done here. Numbers come as
// their text and are read with std::from_chars: RapidJSON 1.1's own conversions crash on some
// long numbers (a table of powers of ten indexed past its ends, found by fuzzing) and read
// others inexactly, while from_chars is exact and reads no table. And every text must be UTF-8:
// RapidJSON lets an escaped lone low surrogate ("\udc00") through as bytes that are not.
class ExactReading {
 public:
  explicit ExactReading(rapidjson::Document& document) : d_(document) {}

  bool Null() { return d_.Null(); }
  bool Bool(bool b) { return d_.Bool(b); }
  bool Int(int i) { return d_.Int(i); }
  bool Uint(unsigned u) { return d_.Uint(u); }
  bool Int64(std::int64_t i) { return d_.Int64(i); }
  bool Uint64(std::uint64_t u) { return d_.Uint64(u); }
  bool Double(double v) { return d_.Double(v); }
  bool StartObject() { return d_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) { return d_.EndObject(members); }
  bool StartArray() { return d_.StartArray(); }
  bool EndArray(rapidjson::SizeType items) { return d_.EndArray(items); }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return IsValidUtf8({text, length}) && d_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }

  // An integer that fits stays one (a page number keeps every digit); anything else is a
  // double, refused when it is past the double range (as 1e999 is), zero when below it.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const char* end = text + length;
    if (std::string_view(text, length).find_first_of(".eE") == std::string_view::npos) {
      if (*text == '-') {
        std::int64_t i = 0;
        if (const auto r = std::from_chars(text, end, i); r.ec == std::errc() && r.ptr == end) return d_.Int64(i);
      } else {
        std::uint64_t u = 0;
        if (const auto r = std::from_chars(text, end, u); r.ec == std::errc() && r.ptr == end) return d_.Uint64(u);
      }
    }
    double v = 0;
    const auto r = std::from_chars(text, end, v);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
      const std::string_view exponent = std::string_view(text, length).substr(std::min<size_t>(
          length, std::string_view(text, length).find_first_of("eE")));
      if (!exponent.starts_with("e-") && !exponent.starts_with("E-")) return false;
      v = *text == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    return d_.Double(v);
  }

 private:
  rapidjson::Document& d_;
};

}  // namespace

bool ParseJsonInPlace(rapidjson::Document& into, char* text, std::size_t length) {
  // The parser stops at a NUL: one inside the text would hide whatever follows it. UTF-8 is
  // checked here, before the parser runs: many times faster than RapidJSON's own check, which
  // also reads past the end of a text that stops inside a character.
  if (std::memchr(text, '\0', length) != nullptr || !IsValidUtf8({text, length})) return false;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>> reader;
  rapidjson::InsituStringStream stream(text);
  bool parsed = false;
  auto generate = [&](rapidjson::Document& document) {
    ExactReading handler(document);
    parsed = !reader.Parse<kFlags>(stream, handler).IsError();
    return parsed;
  };
  into.Populate(generate);
  return parsed;
}

}  // namespace orvel
