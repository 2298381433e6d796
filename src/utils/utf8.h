#pragma once
#include <cstddef>
#include <string_view>
#include <utility>

namespace orvel {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the UTF-8 sequence at `text[i]`: the code point and its length in bytes. Anything
// that is not well-formed UTF-8 (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a sequence cut short) gives U+FFFD with length 1.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace orvel
