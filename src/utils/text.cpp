#include "utils/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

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

struct CodeRange {
  char32_t first, last;
};

constexpr CodeRange kInvisible[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsInvisible(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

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
