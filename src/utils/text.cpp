#include "utils/text.h"

#include <cstdio>

#include "utils/utf8.h"

namespace orvel {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = DecodeUtf8(text, i);
    if (!IsSpace(c)) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string FixedDecimal(double value) {
  char text[400];  // the largest double has 309 digits before the point
  std::snprintf(text, sizeof text, "%.6f", value);
  // The digits are the C library's exact ones; the point is put back as "." whatever it was.
  std::string digits;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  std::string fixed = text[0] == '-' ? "-" : "";
  fixed.append(digits, 0, digits.size() - 6).append(".").append(digits, digits.size() - 6);
  return fixed;
}

}  // namespace orvel
