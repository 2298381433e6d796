#include "utils/json.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "utils/base64.h"
#include "utils/memory.h"
#include "utils/utf8.h"

namespace orvel {
namespace {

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
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

struct DecimalDigits {
  std::string digits;  // no leading zero; value = 0.digits × 10^(exponent + 1)
  int exponent = 0;
};

// The significant digits of |value| correctly rounded to `count`, and the decimal exponent of
// the first: "%.*e" is exact in every C library, while std::to_chars for floating point is not
// offered on the macOS versions the program supports. Only the digits and the exponent are
// taken, so the locale's decimal point does not matter.
DecimalDigits Rounded(double value, int count) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", count - 1, std::fabs(value));
  DecimalDigits d;
  const char* p = text;
  for (; *p != 'e' && *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits += *p;
  }
  if (*p == 'e') std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), text + std::strlen(text), d.exponent);
  return d;
}

// The fewest significant digits that read back as `value` (at most 17 are ever needed); of
// those, the nearest, as correct rounding gives.
DecimalDigits ShortestDigits(double value) {
  for (int count = 1;; ++count) {
    DecimalDigits d = Rounded(value, count);
    const std::string text = d.digits + "e" + std::to_string(d.exponent - count + 1);
    double back = 0;
    fast_float::from_chars(text.data(), text.data() + text.size(), back);
    if (back == std::fabs(value) || count == 17) {
      while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
      return d;
    }
  }
}

}  // namespace

std::string EcmaNumber(double value) {
  if (value == 0) return "0";  // also -0
  std::string out = value < 0 ? "-" : "";
  const auto [digits, exp10] = ShortestDigits(value);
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

// --- writing a read value back -------------------------------------------------------------

namespace {

// One open array or object on the writer's own stack: the items still to write.
struct Open {
  bool object;
  std::vector<JsonValue::Member> members;  // objects: sorted, equal keys dropped
  JsonValue::ItemIterator next, end;
  size_t nextMember = 0;
};

std::vector<JsonValue::Member> SortedMembers(const JsonValue& v) {
  std::vector<JsonValue::Member> members;
  for (const auto& m : v.Members()) members.push_back(m);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // Of equal keys the last one read is the one that counts.
  std::vector<JsonValue::Member> kept;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].key == members[i + 1].key) continue;
    kept.push_back(members[i]);
  }
  return kept;
}

}  // namespace

JsonWriter& JsonWriter::Value(const JsonValue& root) {
  std::vector<Open> open;
  std::optional<JsonValue> next = root;
  while (true) {
    if (next) {
      const JsonValue v = *next;
      next.reset();
      switch (v.type()) {
        case JsonValue::Type::Object:
          BeginObject();
          open.push_back(Open{true, SortedMembers(v), v.Items().end(), v.Items().end()});
          break;
        case JsonValue::Type::Array:
          BeginArray();
          open.push_back(Open{false, {}, v.Items().begin(), v.Items().end()});
          break;
        case JsonValue::Type::String: String(v.Text()); break;
        case JsonValue::Type::Number: Number(v.Double()); break;
        case JsonValue::Type::True:
        case JsonValue::Type::False: Bool(v.Bool()); break;
        case JsonValue::Type::Null: Null(); break;
      }
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    if (top.object && top.nextMember < top.members.size()) {
      const auto& member = top.members[top.nextMember++];
      Key(member.key);
      next = member.value;
    } else if (!top.object && !(top.next == top.end)) {
      next = *top.next;
      ++top.next;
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

// --- reading ---------------------------------------------------------------------------------

JsonValue::Type JsonValue::type() const {
  return document_->nodes_[index_].type;
}

std::string_view JsonValue::Text() const {
  const auto& node = document_->nodes_[index_];
  return {node.text, node.length};
}

std::uint32_t JsonValue::End() const {
  return document_->nodes_[index_].end;
}

double JsonValue::Double() const {
  const std::string_view text = Text();
  double value = 0;
  fast_float::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<std::uint64_t> JsonValue::Uint64() const {
  const std::string_view text = Text();
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> JsonValue::Int64() const {
  const std::string_view text = Text();
  std::int64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

JsonValue::Range<JsonValue::MemberIterator> JsonValue::Members() const {
  const std::uint32_t first = IsObject() ? index_ + 1 : End();
  return {MemberIterator(document_, first), MemberIterator(document_, End())};
}

JsonValue::Range<JsonValue::ItemIterator> JsonValue::Items() const {
  const std::uint32_t first = IsArray() ? index_ + 1 : End();
  return {ItemIterator(document_, first), ItemIterator(document_, End())};
}

std::optional<JsonValue> JsonValue::Find(std::string_view key) const {
  std::optional<JsonValue> found;
  for (const auto& m : Members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

JsonValue::Member JsonValue::MemberIterator::operator*() const {
  return {JsonValue(document_, at_).Text(), JsonValue(document_, at_ + 1)};
}

JsonValue::MemberIterator& JsonValue::MemberIterator::operator++() {
  at_ = document_->nodes_[at_ + 1].end;
  return *this;
}

JsonValue::ItemIterator& JsonValue::ItemIterator::operator++() {
  at_ = document_->nodes_[at_].end;
  return *this;
}

// The reader proper: one pass over the text with a stack of the open arrays and objects.
class JsonDocument::Reader {
 public:
  Reader(std::vector<Node>& nodes, char* text, size_t length) : nodes_(nodes), at_(text), end_(text + length) {}

  bool Read() {
    bool wantValue = true;
    while (true) {
      SkipBlanks();
      if (wantValue) {
        if (!Value()) return false;
        wantValue = opened_ && !CloseEmpty();
        if (wantValue && !KeyIfInObject()) return false;
        continue;
      }
      if (open_.empty()) return at_ == end_;
      if (at_ == end_) return false;
      if (*at_ == (InObject() ? '}' : ']')) {
        ++at_;
        Close();
        continue;
      }
      if (*at_++ != ',') return false;
      if (!KeyIfInObject()) return false;
      wantValue = true;
    }
  }

 private:
  void SkipBlanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  std::uint32_t Add(JsonValue::Type type, const char* text, size_t length) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{text, length, index + 1, type});
    return index;
  }

  void Close() {
    nodes_[open_.back()].end = static_cast<std::uint32_t>(nodes_.size());
    open_.pop_back();
  }

  bool InObject() const { return nodes_[open_.back()].type == JsonValue::Type::Object; }

  // A member's name and its colon, when the value to come is an object's.
  bool KeyIfInObject() {
    if (!InObject()) return true;
    SkipBlanks();
    if (at_ == end_ || *at_ != '"' || !String()) return false;
    SkipBlanks();
    return at_ != end_ && *at_++ == ':';
  }

  // After an opening bracket: closes the array or object at once when it is empty.
  bool CloseEmpty() {
    SkipBlanks();
    if (at_ == end_ || *at_ != (InObject() ? '}' : ']')) return false;
    ++at_;
    Close();
    return true;
  }

  // One value. An array or object is only opened here (`opened_`): what it holds is read by
  // the loop above, never by recursion.
  bool Value() {
    opened_ = false;
    if (at_ == end_) return false;
    if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    switch (*at_) {
      case '{':
      case '[':
        open_.push_back(Add(*at_++ == '{' ? JsonValue::Type::Object : JsonValue::Type::Array, nullptr, 0));
        opened_ = true;
        return true;
      case '"': return String();
      case 't': return Literal("true", JsonValue::Type::True);
      case 'f': return Literal("false", JsonValue::Type::False);
      case 'n': return Literal("null", JsonValue::Type::Null);
      default: return Number();
    }
  }

  bool Literal(std::string_view word, JsonValue::Type type) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    Add(type, nullptr, 0);
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // RFC 8259 §6. An integer that fits 64 bits keeps every digit (Uint64/Int64); any number
  // whose nearest double is infinite is refused, one that rounds to zero reads as zero.
  bool Number() {
    const char* start = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (IsDigit(*at_)) {
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    } else {
      return false;
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !IsDigit(*at_)) return false;
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !IsDigit(*at_)) return false;
      while (at_ != end_ && IsDigit(*at_)) ++at_;
    }
    double value = 0;
    const auto r = fast_float::from_chars(start, at_, value);
    if (r.ec != std::errc() || r.ptr != at_ || std::isinf(value)) return false;
    Add(JsonValue::Type::Number, start, static_cast<size_t>(at_ - start));
    return true;
  }

  static char* EncodeUtf8(char* out, char32_t cp) {
    if (cp < 0x80) {
      *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<char>(0xC0 | (cp >> 6));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  std::optional<char32_t> Hex4() {
    if (end_ - at_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(*at_++);
      if (d < 0) return std::nullopt;
      unit = unit << 4 | static_cast<char32_t>(d);
    }
    return unit;
  }

  // The code point of "\uXXXX", or of a surrogate pair "\uD83D\uDE00"; a lone surrogate would
  // make text that is not UTF-8.
  std::optional<char32_t> Escaped() {
    const auto unit = Hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
    if (*unit < 0xD800 || *unit > 0xDBFF) return unit;
    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return std::nullopt;
    at_ += 2;
    const auto low = Hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
  }

  // Eight bytes at a time: whether any is a quote, a backslash or a control character.
  static bool Ordinary(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t special = hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\')) |
                                  ((word - kOnes * 0x20) & ~word & kHighs);
    return special == 0;
  }

  // A string, decoded over its own text: escapes only ever shorten it.
  bool String() {
    char* out = ++at_;
    const char* begin = out;
    while (true) {
      // A document's Base64 is one long run without escapes: it is crossed a word at a time and
      // not moved while nothing before it was shortened.
      while (end_ - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at_, sizeof word);
        if (!Ordinary(word)) break;
        if (out != at_) std::memmove(out, at_, 8);
        out += 8, at_ += 8;
      }
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out++ = *at_++;
        continue;
      }
      if (++at_ == end_) return false;
      switch (*at_++) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          const auto cp = Escaped();
          if (!cp) return false;
          out = EncodeUtf8(out, *cp);
          break;
        }
        default: return false;
      }
    }
    ++at_;
    Add(JsonValue::Type::String, begin, static_cast<size_t>(out - begin));
    return true;
  }

  std::vector<Node>& nodes_;
  std::vector<std::uint32_t> open_;
  bool opened_ = false;
  char* at_;
  char* const end_;
};

bool JsonDocument::Parse(char* text, std::size_t length) {
  nodes_.clear();
  // UTF-8 is checked over the whole text first, with a fast path for ASCII; the reader then
  // decodes escapes only, and a "\u" escape always makes well-formed UTF-8.
  if (!IsValidUtf8({text, length})) return false;
  if (!Reader(nodes_, text, length).Read()) {
    nodes_.clear();
    return false;
  }
  return true;
}

}  // namespace orvel
