#pragma once
// The cross-reference section of an incremental update (ISO 32000-1 §7.5.4, §7.5.6, §7.5.8):
// what the update builds on in the source, and writing the update's own section.
#include <cstdint>
#include <optional>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "utils/result.h"

namespace orvel::pdf {

// One cross-reference entry: type 1 (offset, generation) or type 2 (object stream, index).
struct XrefRow {
  int obj = 0;
  int gen = 0;
  int type = 1;
  std::uint64_t field2 = 0;
  int field3 = 0;
};

// What the update's cross-reference section builds on. Normally the file's last section
// (qpdf has no call for it, so the file tail is read), reached through /Prev. A damaged file
// that qpdf had to recover has no section to build on: the update then lists every object
// where qpdf found it, and needs no /Prev.
struct XrefBase {
  // Where the "%PDF-" header starts. Readers count a file's offsets from there when bytes come
  // before it (qpdf and Acrobat accept up to 1 KB of them), so the update counts its own the
  // same way.
  std::uint64_t headerAt = 0;
  std::optional<std::uint64_t> prev;
  bool isStream = false;
  bool endsWithNewline = false;
  std::vector<XrefRow> inherited;
};

// The section that the file's last "startxref" names, when it names a plausible one.
Result<XrefBase> ReadXrefBase(int fd, std::uint64_t size);

// Every object where qpdf found it, for a document whose own sections cannot be built on.
void InheritRecoveredTable(QPDF& reader, XrefBase& base);

// What an update builds on that follows one written on `base`, whose section is at `xrefAt`:
// that section, in the same form.
XrefBase Following(const XrefBase& base, std::uint64_t xrefAt);

// Appends the update's cross-reference section for `rows` (the update's objects), in the form
// the base has (a table, or a stream numbered `size`), then the trailer and "startxref".
// `xrefAt` is where the section starts, and the rows' offsets are, counted as the base counts.
Status AppendCrossReference(std::string& out, std::vector<XrefRow> rows, const XrefBase& base,
                            const std::string& trailerEntries, int size, std::uint64_t xrefAt);

}  // namespace orvel::pdf
