#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding): the one form every byte string of the
// system takes on the wire, in the envelope and in the log.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel {

std::string Base64Encode(ByteView bytes);
// The same, appended to `out` in place: a document's text is not copied again.
void AppendBase64(std::string& out, ByteView bytes);
inline std::string Base64Encode(std::string_view text) {
  return Base64Encode(AsBytes(text));
}

// What a decode produced: the bytes of every whole group before the first fault, and where
// that fault is (the offset of the offending input byte) when there is one. Line breaks are
// skipped; padding is required.
struct Base64Decoded {
  Bytes bytes;
  std::optional<std::size_t> faultAt;
};
Base64Decoded Base64DecodePartial(std::string_view text);

// Fails with "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// The same, with the bytes written over the text that held them: a document's buffer serves
// both. After a failure the text is spoilt.
Status Base64DecodeInPlace(std::string& text);

}  // namespace orvel
