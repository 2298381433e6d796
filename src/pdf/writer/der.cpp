#include "pdf/writer/der.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace orvel::der {
namespace {

void AppendLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t digits[sizeof(size_t)];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

// One header: the tag and the length; returns where the content starts.
size_t HeaderLength(ByteView element) {
  const std::uint8_t first = element[1];
  return 2 + ((first & 0x80) ? (first & 0x7F) : 0);
}

}  // namespace

Bytes Tlv(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes SetOf(std::vector<Bytes> items) {
  // By the encodings as octet strings, byte by byte (X.690 §11.6). A loop rather than the
  // vectors' own operator<, on which GCC 12 warns wrongly at -O2.
  std::sort(items.begin(), items.end(), [](const Bytes& a, const Bytes& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  });
  Bytes content;
  for (const auto& i : items) content.insert(content.end(), i.begin(), i.end());
  return Tlv(0x31, content);
}

Bytes Oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    std::uint64_t arc = 0;
    std::from_chars(dotted.data(), dotted.data() + std::min(dot, dotted.size()), arc);
    arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  Bytes content;
  const auto base128 = [&content](std::uint64_t v) {
    std::uint8_t digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) content.push_back(static_cast<std::uint8_t>(0x80 | digits[--n]));
    content.push_back(digits[0]);
  };
  base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return Tlv(0x06, content);
}

Bytes SmallInteger(unsigned value) {
  Bytes content;
  do {
    content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  return Tlv(0x02, content);
}

Bytes ImplicitConstructed(std::uint8_t n, ByteView element) {
  return Tlv(static_cast<std::uint8_t>(0xA0 | n), element.subspan(HeaderLength(element)));
}

Bytes Time(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  if (utc.tm_year + 1900 < 2050) {
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
    return Tlv(0x17, AsBytes(text));
  }
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  return Tlv(0x18, AsBytes(text));
}

}  // namespace orvel::der
