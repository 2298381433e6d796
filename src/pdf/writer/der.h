#pragma once
// Just enough DER to write a CMS SignedData: tag-length-value with definite lengths.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace orvel::der {

Bytes Tlv(std::uint8_t tag, ByteView content);
Bytes Concat(std::initializer_list<ByteView> parts);

inline Bytes Sequence(std::initializer_list<ByteView> items) {
  return Tlv(0x30, Concat(items));
}
// A SET OF in DER order: elements sorted by their encodings.
Bytes SetOf(std::vector<Bytes> items);
inline Bytes OctetString(ByteView bytes) {
  return Tlv(0x04, bytes);
}
inline Bytes Null() {
  return Bytes{0x05, 0x00};
}
// Dotted text, e.g. "1.2.840.113549.1.7.2".
Bytes Oid(std::string_view dotted);
Bytes SmallInteger(unsigned value);
// [n] EXPLICIT: the content wrapped in a constructed context tag.
inline Bytes Explicit(std::uint8_t n, ByteView content) {
  return Tlv(static_cast<std::uint8_t>(0xA0 | n), content);
}
// [n] IMPLICIT over a constructed type: the element's content under a context tag.
Bytes ImplicitConstructed(std::uint8_t n, ByteView element);
// UTCTime or, from 2050 on, GeneralizedTime, of a UTC moment in seconds since 1970.
Bytes Time(std::int64_t unixSeconds);

}  // namespace orvel::der
