#pragma once
// Putting the stamp image onto a page of a PDF: a short PyMuPDF program run by an outside
// python3, the stamp script.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/config.h"
#include "utils/result.h"

namespace orvel::pdf {

// The token stays held while the script runs, so a hung interpreter must not hold it for ever.
inline constexpr std::chrono::seconds kStampScriptTimeLimit{120};

// The build's interpreter (ORVEL_PYTHON): a name looked up on PATH, or a path.
inline constexpr char kStampInterpreter[] = ORVEL_PYTHON;

// Saves `source` with the PNG `stampFile` stretched over the rectangle whose lower-left corner
// is (x, y) and whose size is width × height, in PDF units on page `page` (counted from 1), as
// `stampedCopy`: the source's bytes followed by an incremental update that adds the stamp (a
// damaged document that needed repair is written anew, and refused when it is signed). The
// interpreter and whatever it started are killed after `timeLimit`. Fails with
// "python stamp алдаа: OUTPUT: WHY", OUTPUT being what the interpreter wrote on either output,
// in the order written.
Status addStampWithPython(const std::string& source, const std::string& stampedCopy, const std::string& stampFile,
                          std::uint32_t page, double x, double y, double width, double height,
                          std::chrono::milliseconds timeLimit = kStampScriptTimeLimit,
                          const std::string& interpreter = kStampInterpreter);

// `text` as a double-quoted Python string literal that reads back exactly `text`: quote and
// backslash escaped, control and invisible characters as escape sequences, other non-ASCII
// characters (Cyrillic) as they are, and bytes that are not UTF-8 as the surrogates that
// Python's os.fsencode turns back into those bytes.
std::string PythonStringLiteral(std::string_view text);

}  // namespace orvel::pdf
