#include "pdf/stamp/script.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "utils/fd.h"
#include "utils/process.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace orvel::pdf {
namespace {

std::string Escape(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Six digits after the point, whatever the process's locale says the decimal point is. NaN
// and the infinities have no such form: they go in as float() calls, so that the script stays
// valid and PyMuPDF turns them down itself.
std::string PythonNumber(double v) {
  if (std::isnan(v)) return "float(\"nan\")";
  if (std::isinf(v)) return v > 0 ? "float(\"inf\")" : "float(\"-inf\")";
  return FixedDecimal(v);
}

// The stamp script. Each {name} is replaced once, in a single pass over the template, so that
// nothing inserted is ever read as a placeholder.
constexpr std::string_view kStampScript = R"(import sys
try:
    import fitz
except ImportError:
    print("pymupdf суулгаагүй байна: pip3 install pymupdf", file=sys.stderr)
    sys.exit(1)
# The stamped copy starts as the source's bytes, and the stamp is appended to them as an update:
# earlier signatures keep the bytes they cover, and the encryption stays.
doc = fitz.open({stamped_copy})
page = doc[{page_index}]
ph = page.rect.height
x = {x}
y = {y}
width = {width}
height = {height}
# The rectangle is on the page as it is shown (page.rect: turned by /Rotate, from the corner of
# the visible area); y counts up from its bottom there, PyMuPDF's down from its top. The image
# is turned with the page to stand upright. PyMuPDF 1.21 leaves out the offset of a crop box on
# a turned page, so the image goes in while the page is unturned.
y_top = ph - y - height
rect = fitz.Rect(x, y_top, x + width, y_top + height) * page.derotation_matrix
rotation = page.rotation
page.set_rotation(0)
# Whatever graphics state the page's own content leaves behind must not move the stamp.
page.wrap_contents()
page.insert_image(rect, filename={stamp_file}, keep_proportion=False, rotate=rotation)
page.set_rotation(rotation)
if doc.can_save_incrementally():
    doc.saveIncr()
else:
    # A damaged document that had to be repaired takes no update, so it is written anew with its
    # encryption; a signature in it would no longer match its bytes.
    flags = doc.get_sigflags()
    if flags > 0 and flags & 1:
        print("the document is damaged and signed: stamping it would break its signatures", file=sys.stderr)
        sys.exit(1)
    data = doc.tobytes(encryption=fitz.PDF_ENCRYPT_KEEP)
    doc.close()
    with open({stamped_copy}, "wb") as out:
        out.write(data)
print("OK")
)";

struct Placeholder {
  std::string_view name;
  std::string value;
};

std::string FillTemplate(std::string_view form, std::initializer_list<Placeholder> values) {
  std::string out;
  while (!form.empty()) {
    const size_t open = form.find('{');
    out += form.substr(0, open);
    if (open == std::string_view::npos) break;
    const size_t close = form.find('}', open);
    if (close == std::string_view::npos) {
      out += form.substr(open);
      break;
    }
    const std::string_view name = form.substr(open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(), [&](const Placeholder& p) { return p.name == name; });
    out += value != values.end() ? std::string_view(value->value) : form.substr(open, close - open + 1);
    form.remove_prefix(close + 1);
  }
  return out;
}

std::string StampScript(const std::string& stampedCopy, const std::string& stampFile, std::uint32_t page, double x,
                        double y, double width, double height) {
  // Counted from 0, as a signed number: page 0 gives -1, which PyMuPDF takes as the last page.
  const std::int64_t pageIndex = std::int64_t{page} - 1;
  return FillTemplate(kStampScript, {{"page_index", std::to_string(pageIndex)},
                                     {"x", PythonNumber(x)},
                                     {"y", PythonNumber(y)},
                                     {"width", PythonNumber(width)},
                                     {"height", PythonNumber(height)},
                                     {"stamp_file", PythonStringLiteral(stampFile)},
                                     {"stamped_copy", PythonStringLiteral(stampedCopy)}});
}

}  // namespace

std::string PythonStringLiteral(std::string_view text) {
  std::string literal = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = DecodeUtf8(text, i);
    if (c == kReplacementCharacter && length == 1) {
      // A byte that is not UTF-8: Python holds it as the surrogate U+DC80..U+DCFF.
      literal += Escape("\\udc%02x", static_cast<unsigned char>(text[i]));
    } else if (c == U'\\' || c == U'"') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else if (c == U'\n') {
      literal += "\\n";
    } else if (c == U'\r') {
      literal += "\\r";
    } else if (c == U'\t') {
      literal += "\\t";
    } else if (!IsInvisible(c)) {
      literal += text.substr(i, length);
    } else if (c <= 0xFF) {
      literal += Escape("\\x%02x", c);
    } else if (c <= 0xFFFF) {
      literal += Escape("\\u%04x", c);
    } else {
      literal += Escape("\\U%08x", c);
    }
    i += length;
  }
  return literal + "\"";
}

Status addStampWithPython(const std::string& source, const std::string& stampedCopy, const std::string& stampFile,
                          std::uint32_t page, double x, double y, double width, double height,
                          std::chrono::milliseconds timeLimit, const std::string& interpreter) {
  const auto copied = [&]() -> Status {
    auto from = OpenRegularFile(source);
    if (!from) return Fail(from.error());
    return WriteReplacement(stampedCopy, 0600, from->get());
  }();
  if (!copied) return Fail("python stamp алдаа: : " + copied.error().message);
  const ProgramOutcome run =
      RunProgram({interpreter, "-c", StampScript(stampedCopy, stampFile, page, x, y, width, height)},
                 RunOptions{.mergeStderr = true, .timeLimit = timeLimit});
  if (!run.status) {
    ::unlink(stampedCopy.c_str());  // an unstamped or half-written copy is of no use
    return Fail("python stamp алдаа: " + run.output + ": " + run.status.error().message);
  }
  const std::string line = "Stamp: " + std::string(TrimSpace(run.output)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace orvel::pdf
