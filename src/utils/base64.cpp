#include "utils/base64.h"

#include <array>

namespace orvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

bool IsLineBreak(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

std::string ToHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

namespace {

// Writes the Base64 of `bytes` at `o`, which has room for it.
void EncodeInto(char* o, ByteView bytes) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

}  // namespace

void AppendBase64(std::string& out, ByteView bytes) {
  const size_t start = out.size();
  const size_t length = start + (bytes.size() + 2) / 3 * 4;
  // The size comes from here: GCC 12's library hands the callback the capacity, not the size.
  out.resize_and_overwrite(length, [&](char* text, size_t) {
    EncodeInto(text + start, bytes);
    return length;
  });
}

std::string Base64Encode(ByteView bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

namespace {

struct DecodedInto {
  size_t size = 0;
  std::optional<size_t> faultAt;
};

// Decodes group by group into `into`, which has room for three bytes per four symbols. A group
// cut short, a bad symbol or wrong padding is a fault and keeps nothing of its group; text
// after correct padding is a fault that keeps the group. Every group is read before its bytes
// are written, and they never land past it: `into` may be the text itself.
DecodedInto DecodeInto(std::string_view src, std::uint8_t* into) {
  DecodedInto result;
  size_t& out = result.size;
  size_t si = 0;
  // Whole groups of four plain symbols, as nearly all of a document is, go the short way.
  while (si + 4 <= src.size()) {
    const std::uint32_t a = kDecode[static_cast<unsigned char>(src[si])];
    const std::uint32_t b = kDecode[static_cast<unsigned char>(src[si + 1])];
    const std::uint32_t c = kDecode[static_cast<unsigned char>(src[si + 2])];
    const std::uint32_t d = kDecode[static_cast<unsigned char>(src[si + 3])];
    if ((a | b | c | d) & 0x80) break;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    into[out++] = static_cast<std::uint8_t>(v >> 16);
    into[out++] = static_cast<std::uint8_t>(v >> 8);
    into[out++] = static_cast<std::uint8_t>(v);
    si += 4;
  }
  auto skipLineBreaks = [&] {
    while (si < src.size() && IsLineBreak(src[si])) ++si;
  };
  while (true) {
    std::uint8_t group[4] = {};
    size_t have = 0;
    bool last = false;  // padding seen: this group closes the input
    while (have < 4) {
      if (si == src.size()) {
        if (have != 0) result.faultAt = si - have;
        return result;
      }
      const char in = src[si++];
      const std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        group[have++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      if (in != '=' || have < 2) {
        result.faultAt = si - 1;
        return result;
      }
      if (have == 2) {  // "==" expected; the first one is consumed
        skipLineBreaks();
        if (si == src.size() || src[si] != '=') {
          result.faultAt = si == src.size() ? src.size() : si - 1;
          return result;
        }
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) result.faultAt = si;
      last = true;
      break;
    }
    const std::uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    into[out++] = static_cast<std::uint8_t>(v >> 16);
    if (have >= 3) into[out++] = static_cast<std::uint8_t>(v >> 8);
    if (have == 4) into[out++] = static_cast<std::uint8_t>(v);
    if (last) return result;
  }
}

std::string IllegalAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

Base64Decoded Base64DecodePartial(std::string_view src) {
  Base64Decoded result;
  // Room for every group the input can hold; line breaks and padding only make it less.
  result.bytes.resize(src.size() / 4 * 3 + 3);
  const DecodedInto decoded = DecodeInto(src, result.bytes.data());
  result.bytes.resize(decoded.size);
  result.faultAt = decoded.faultAt;
  return result;
}

Status Base64DecodeInPlace(std::string& text) {
  const DecodedInto decoded = DecodeInto(text, reinterpret_cast<std::uint8_t*>(text.data()));
  if (decoded.faultAt) return Fail(IllegalAt(*decoded.faultAt));
  text.resize(decoded.size);
  return {};
}

Result<Bytes> Base64Decode(std::string_view text) {
  auto decoded = Base64DecodePartial(text);
  if (decoded.faultAt) {
    return Fail(IllegalAt(*decoded.faultAt));
  }
  return std::move(decoded.bytes);
}

}  // namespace orvel
