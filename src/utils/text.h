#pragma once
#include <string>
#include <string_view>

namespace orvel {

// `text` without the white space at either end: ASCII white space and the Unicode spaces,
// line and paragraph separators (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), so that a name made only of no-break spaces counts as empty.
std::string_view TrimSpace(std::string_view text);

// Whether `c` shows nothing or changes how the text around it shows: control characters,
// spaces other than the plain one, format characters (bidirectional controls among them),
// private use and noncharacters. Text from outside that people read (a path in an error, a
// name in a report) writes them as escapes, so that it reads as what it is.
bool IsInvisible(char32_t c);

// A finite `value` in plain decimal notation with exactly six digits after the point, which is
// a "." whatever the process's locale says (Qt sets the user's locale, and PDF and Python read
// only "."): "-12.500000".
std::string FixedDecimal(double value);

}  // namespace orvel
