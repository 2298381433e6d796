#include "pdf/writer/xref.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "utils/fd.h"

namespace orvel::pdf {
namespace {

std::string Padded(std::uint64_t value, size_t width) {
  std::string s = std::to_string(value);
  return std::string(width - s.size(), '0') + s;
}

std::string BigEndian(std::uint64_t value, int width) {
  std::string out(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i, value >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
  return out;
}

Result<std::uint64_t> HeaderOffset(int fd, std::uint64_t size) {
  std::string head(static_cast<size_t>(std::min<std::uint64_t>(size, 1024 + 5)), '\0');
  if (auto r = ReadAt(fd, 0, reinterpret_cast<std::uint8_t*>(head.data()), head.size()); !r) return Fail(r.error());
  const auto at = head.find("%PDF-");
  return at == std::string::npos ? 0 : at;
}

}  // namespace

Result<XrefBase> ReadXrefBase(int fd, std::uint64_t size) {
  const size_t tailLength = static_cast<size_t>(std::min<std::uint64_t>(size, 4096));
  std::string tail(tailLength, '\0');
  if (auto r = ReadAt(fd, size - tailLength, reinterpret_cast<std::uint8_t*>(tail.data()), tailLength); !r) {
    return Fail(r.error());
  }
  XrefBase base;
  auto headerAt = HeaderOffset(fd, size);
  if (!headerAt) return Fail(headerAt.error());
  base.headerAt = *headerAt;
  base.endsWithNewline = !tail.empty() && (tail.back() == '\n' || tail.back() == '\r');
  const auto keyword = tail.rfind("startxref");
  if (keyword == std::string::npos) return base;
  size_t i = keyword + 9;
  while (i < tail.size() && std::isspace(static_cast<unsigned char>(tail[i]))) ++i;
  size_t digits = 0;
  while (i + digits < tail.size() && std::isdigit(static_cast<unsigned char>(tail[i + digits]))) ++digits;
  if (digits == 0 || digits > 19) return base;
  const std::uint64_t offset = std::stoull(tail.substr(i, digits));
  if (offset >= size - base.headerAt) return base;

  char head[32] = {};
  const std::uint64_t sectionAt = base.headerAt + offset;
  const size_t headLength = static_cast<size_t>(std::min<std::uint64_t>(sizeof head - 1, size - sectionAt));
  if (auto r = ReadAt(fd, sectionAt, reinterpret_cast<std::uint8_t*>(head), headLength); !r) return Fail(r.error());
  std::string_view h(head, headLength);
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.front()))) h.remove_prefix(1);
  base.prev = offset;
  base.isStream = !h.starts_with("xref");
  return base;
}

void InheritRecoveredTable(QPDF& reader, XrefBase& base) {
  base.prev.reset();
  base.isStream = false;
  for (const auto& [og, entry] : reader.getXRefTable()) {
    XrefRow row{og.getObj(), og.getGen(), entry.getType(), 0, 0};
    if (entry.getType() == 1) {
      row.field2 = static_cast<std::uint64_t>(entry.getOffset());
      row.field3 = og.getGen();
    } else if (entry.getType() == 2) {
      row.field2 = static_cast<std::uint64_t>(entry.getObjStreamNumber());
      row.field3 = entry.getObjStreamIndex();
      base.isStream = true;  // a table cannot say "inside an object stream"
    } else {
      continue;
    }
    base.inherited.push_back(row);
  }
}

XrefBase Following(const XrefBase& base, std::uint64_t xrefAt) {
  XrefBase next;
  next.headerAt = base.headerAt;
  next.prev = xrefAt;
  next.isStream = base.isStream;
  next.endsWithNewline = true;  // every update ends with "%%EOF\n"
  return next;
}

Status AppendCrossReference(std::string& t, std::vector<XrefRow> rows, const XrefBase& base,
                            const std::string& trailerEntries, int size, std::uint64_t xrefAt) {
  for (const auto& row : base.inherited) {
    if (std::none_of(rows.begin(), rows.end(), [&](const XrefRow& r) { return r.obj == row.obj; })) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const XrefRow& a, const XrefRow& b) { return a.obj < b.obj; });
  // Both forms have room for a generation number or an index in an object stream up to 65535
  // (five digits, two bytes); a document may number beyond (a damaged one that qpdf
  // recovered, a cross-reference stream with a wider third field).
  if (std::any_of(rows.begin(), rows.end(), [](const XrefRow& r) { return r.field3 < 0 || r.field3 > 65535; })) {
    return Fail("pdf: the document has a generation number out of range");
  }

  const std::string prev = base.prev ? "/Prev " + std::to_string(*base.prev) + "\n" : std::string();
  if (!base.isStream) {
    t += "xref\n";
    if (!base.prev) t += "0 1\n0000000000 65535 f\r\n";  // a complete table starts with the free list
    for (const auto& row : rows) {
      if (row.field2 > 9999999999ULL) return Fail("pdf: the document is too large for a cross-reference table");
      t += std::to_string(row.obj) + " 1\n" + Padded(row.field2, 10) + " " +
           Padded(static_cast<unsigned>(row.field3), 5) + " n\r\n";
    }
    t += "trailer\n<</Size " + std::to_string(size) + "\n" + trailerEntries + prev + ">>\n";
  } else {
    // The stream is an object of its own, the last of the update (§7.5.8).
    const int self = size;
    rows.push_back({self, 0, 1, xrefAt, 0});
    std::uint64_t largest = 0;
    for (const auto& row : rows) largest = std::max(largest, row.field2);
    int width = 1;
    while (width < 8 && (largest >> (8 * width)) != 0) ++width;
    std::string index, data;
    for (const auto& row : rows) {
      index += std::to_string(row.obj) + " 1 ";
      data += static_cast<char>(row.type) + BigEndian(row.field2, width) +
              BigEndian(static_cast<std::uint64_t>(row.field3), 2);
    }
    index.pop_back();
    t += std::to_string(self) + " 0 obj\n<</Type /XRef\n/Size " + std::to_string(self + 1) + "\n/W [1 " +
         std::to_string(width) + " 2]\n/Index [" + index + "]\n" + trailerEntries + prev + "/Length " +
         std::to_string(data.size()) + "\n>>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  t += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  return {};
}

}  // namespace orvel::pdf
