#pragma once
#include <string_view>

namespace orvel {

// `text` without the white space at either end: ASCII white space and the Unicode spaces,
// line and paragraph separators (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), so that a name made only of no-break spaces counts as empty.
std::string_view TrimSpace(std::string_view text);

}  // namespace orvel
