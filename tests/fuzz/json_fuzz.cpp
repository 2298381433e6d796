// The JSON reader and writer. Any text the reader takes, written back, must read again as the
// same value (object members by key, sorted, the last of equal keys; numbers as the same
// double). Any bytes written as a JSON string must read back as those bytes, malformed UTF-8
// replaced by U+FFFD, with nothing raw that the writer promises to escape. Any finite double
// must print in ECMAScript's notation and read back exactly.
#include <fast_float/fast_float.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "utils/json.h"

namespace orvel {
namespace {

using fuzz::Require;

std::string WithReplacements(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const auto [cp, length] = DecodeUtf8(bytes, i);
    out += cp == kReplacementCharacter && length == 1 ? "\uFFFD" : bytes.substr(i, length);
    i += length;
  }
  return out;
}

// Iterative, like the reader and the writer: the input may nest far deeper than a stack would.
bool SaysTheSame(const JsonValue& read, const JsonValue& written) {
  std::vector<std::pair<JsonValue, JsonValue>> pending{{read, written}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a.type() != b.type() && !(a.IsBool() && b.IsBool())) return false;
    if (a.IsObject()) {
      std::map<std::string_view, JsonValue> last;
      for (const auto& m : a.Members()) last.insert_or_assign(m.key, m.value);
      auto expected = last.begin();  // the written members come in key order
      for (const auto& m : b.Members()) {
        if (expected == last.end() || m.key != expected->first) return false;
        pending.emplace_back(expected->second, m.value);
        ++expected;
      }
      if (expected != last.end()) return false;
    } else if (a.IsArray()) {
      auto x = a.Items().begin(), y = b.Items().begin();
      for (; !(x == a.Items().end()) && !(y == b.Items().end()); ++x, ++y) pending.emplace_back(*x, *y);
      if (!(x == a.Items().end()) || !(y == b.Items().end())) return false;
    } else if (a.IsString()) {
      if (a.Text() != b.Text()) return false;
    } else if (a.IsNumber()) {
      if (a.Double() != b.Double()) return false;
    } else if (a.IsBool() && a.Bool() != b.Bool()) {
      return false;
    }
  }
  return true;
}

bool Parse(JsonDocument& into, std::string& text) {
  return into.Parse(text.data(), text.size());
}

// The writer's promises for every text it writes.
void CheckWritten(const std::string& json) {
  Require(fuzz::IsValidUtf8(json), "written JSON is not valid UTF-8");
  for (const unsigned char c : json) {
    Require(c >= 0x20 && c != '<' && c != '>' && c != '&', "written JSON holds a character it should escape");
  }
  Require(json.find("\u2028") == std::string::npos && json.find("\u2029") == std::string::npos,
          "written JSON holds a raw line or paragraph separator");
}

void CheckRoundTrip(std::string_view input) {
  std::string text(input);
  JsonDocument read;
  if (!Parse(read, text)) return;
  const std::string written = JsonWriter().Value(read.Root()).Take();
  CheckWritten(written);
  std::string again = written;
  JsonDocument reread;
  Require(Parse(reread, again), "written JSON does not parse");
  Require(SaysTheSame(read.Root(), reread.Root()), "written JSON reads back as another value");
}

void CheckString(std::string_view bytes) {
  std::string quoted;
  AppendJsonString(quoted, bytes);
  CheckWritten(quoted);
  JsonDocument read;
  Require(Parse(read, quoted) && read.Root().IsString(), "a written string does not parse as one");
  Require(read.Root().Text() == WithReplacements(bytes), "a written string reads back as other text");
}

void CheckNumber(double value) {
  if (!std::isfinite(value)) return;
  const std::string text = EcmaNumber(value);
  double back = 0;
  const auto [end, ec] = fast_float::from_chars(text.data(), text.data() + text.size(), back);
  Require(ec == std::errc() && end == text.data() + text.size() && back == value,
          "EcmaNumber does not read back as the same number");
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  Require((text.find('e') == std::string::npos) == plain, "EcmaNumber picks the wrong notation");
  std::string json = text;
  JsonDocument read;
  Require(Parse(read, json) && read.Root().IsNumber() && read.Root().Double() == value,
          "EcmaNumber does not read back as the same JSON number");
}

}  // namespace
}  // namespace orvel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvel::fuzz::AsText(data, size);
  orvel::CheckRoundTrip(input);
  orvel::CheckString(input);
  for (std::size_t at = 0; at + sizeof(double) <= size && at < 64; at += sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data + at, sizeof value);
    orvel::CheckNumber(value);
  }
  return 0;
}
