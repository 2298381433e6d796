#include "pdf/verify/revisions.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <set>
#include <string>
#include <string_view>

#include "pdf/writer/xref.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

// How much of the file a trailer or a cross-reference stream's dictionary may span: real ones
// take a few hundred bytes, and one that does not end within this fails rather than drawing the
// rest of the file into the parser.
constexpr std::uint64_t kDictionaryWindow = 256 << 10;
constexpr size_t kChunk = 64 << 10;
// A file's largest object number that an int holds; readers stop far lower.
constexpr std::int64_t kLastObjectNumber = INT_MAX;
// How far before a "%%EOF" its "startxref N" may begin.
constexpr size_t kMarkerReach = 256;

bool IsSpace(int c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool IsDigit(int c) {
  return c >= '0' && c <= '9';
}

// The file for qpdf's parser, cut off at `limit`.
class WindowSource : public InputSource {
 public:
  WindowSource(int fd, std::uint64_t limit) : fd_(fd), limit_(static_cast<qpdf_offset_t>(limit)) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    char c = 0;
    while (read(&c, 1) == 1 && c != '\n' && c != '\r') {
    }
    const qpdf_offset_t eol = at_ - 1;
    while (read(&c, 1) == 1 && (c == '\n' || c == '\r')) {
    }
    if (c != '\n' && c != '\r' && at_ < limit_) --at_;
    return eol;
  }
  const std::string& getName() const override { return name_; }
  qpdf_offset_t tell() override { return at_; }
  void seek(qpdf_offset_t offset, int whence) override {
    const qpdf_offset_t base = whence == SEEK_END ? limit_ : whence == SEEK_CUR ? at_ : 0;
    at_ = std::clamp<qpdf_offset_t>(base + offset, 0, limit_);
  }
  void rewind() override { at_ = 0; }
  size_t read(char* buffer, size_t length) override {
    last_offset = at_;
    const size_t n = static_cast<size_t>(std::min<qpdf_offset_t>(static_cast<qpdf_offset_t>(length), limit_ - at_));
    ssize_t got = -1;
    do {
      got = ::pread(fd_, buffer, n, at_);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    at_ += got;
    return static_cast<size_t>(got);
  }
  void unreadCh(char) override {
    if (at_ > 0) --at_;
  }

 private:
  int fd_;
  qpdf_offset_t limit_;
  qpdf_offset_t at_ = 0;
  std::string name_ = "cross-reference section";
};

// The file read forward from an offset through a buffer: a table's rows, the words between
// a dictionary and its stream.
class Forward {
 public:
  Forward(int fd, std::uint64_t at, std::uint64_t size) : fd_(fd), next_(at), size_(size) {}

  // The byte `ahead` places on, or -1 past the end or after a read error.
  int Peek(size_t ahead = 0) {
    if (!Ensure(ahead + 1)) return -1;
    return static_cast<unsigned char>(buffer_[used_ + ahead]);
  }
  int Next() {
    const int c = Peek();
    if (c >= 0) ++used_;
    return c;
  }
  std::uint64_t at() const { return next_ - (buffer_.size() - used_); }

  void SkipSpace() {
    while (IsSpace(Peek())) Next();
  }
  // Consumes `word` when the bytes ahead are it.
  bool Consume(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (Peek(i) != static_cast<unsigned char>(word[i])) return false;
    }
    used_ += word.size();
    return true;
  }
  // An unsigned decimal of 1 to `digits` digits.
  std::optional<std::uint64_t> Number(int digits) {
    std::uint64_t value = 0;
    int n = 0;
    for (; n < digits && IsDigit(Peek()); ++n) value = value * 10 + static_cast<unsigned>(Next() - '0');
    if (n == 0 || IsDigit(Peek())) return std::nullopt;
    return value;
  }

 private:
  bool Ensure(size_t n) {
    if (buffer_.size() - used_ >= n) return true;
    buffer_.erase(0, used_);
    used_ = 0;
    while (buffer_.size() < n && next_ < size_) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, size_ - next_));
      const size_t had = buffer_.size();
      buffer_.resize(had + want);
      if (!ReadAt(fd_, next_, reinterpret_cast<std::uint8_t*>(buffer_.data() + had), want)) {
        buffer_.resize(had);
        size_ = next_;  // a file that cannot be read ends here
        return false;
      }
      next_ += want;
    }
    return buffer_.size() >= n;
  }

  int fd_;
  std::uint64_t next_;  // the file's next byte to read into the buffer
  std::uint64_t size_;
  std::string buffer_;
  size_t used_ = 0;
};

// One cross-reference section as read, before it is given to its revision.
struct Section {
  std::uint64_t at = 0;        // from the file's first byte
  std::uint64_t relative = 0;  // as "startxref" and /Prev name it: from the header
  bool parsed = false;
  std::optional<std::uint64_t> prev;  // from the header
  std::vector<DefinedObject> objects;
  std::vector<ObjectId> freed;
};

// What reading one section shares with the others: the file, and the entries left to read.
struct Reading {
  int fd;
  std::uint64_t size;
  std::uint64_t headerAt;
  std::int64_t entriesLeft = kMaxXrefEntries;
  QPDF context;  // references in dictionaries are parsed into it, and never resolved
};

enum class EntryType { Free, InUse, Compressed };

// Adds a row of a section; object 0, the head of the free list, is nobody's object.
void Record(Section& section, const Reading& reading, EntryType type, std::int64_t number, std::uint64_t field2,
            std::uint64_t field3) {
  if (number == 0) return;
  const int n = static_cast<int>(number);
  switch (type) {
    case EntryType::Free:
      section.freed.push_back({n, static_cast<int>(std::min<std::uint64_t>(field3, INT_MAX))});
      break;
    case EntryType::InUse: {
      const std::uint64_t offset = field2 > UINT64_MAX - reading.headerAt ? UINT64_MAX : field2 + reading.headerAt;
      section.objects.push_back({{n, static_cast<int>(std::min<std::uint64_t>(field3, INT_MAX))}, offset, 0});
      break;
    }
    case EntryType::Compressed:
      section.objects.push_back({{n, 0}, 0, static_cast<int>(std::min<std::uint64_t>(field2, INT_MAX))});
      break;
  }
}

// Takes `count` entries off what is left to read; false when they are more than that.
bool Spend(Reading& reading, std::int64_t count) {
  if (count < 0 || count > reading.entriesLeft) return false;
  reading.entriesLeft -= count;
  return true;
}

// The dictionary at `at`, parsed within the window; `after` is where it ends. A null object
// when it is none.
QPDFObjectHandle DictionaryAt(Reading& reading, std::uint64_t at, std::uint64_t& after) {
  auto source = std::make_shared<WindowSource>(reading.fd, std::min(reading.size, at + kDictionaryWindow));
  source->seek(static_cast<qpdf_offset_t>(at), SEEK_SET);
  QPDFTokenizer tokenizer;
  bool empty = false;
  QPDFObjectHandle dictionary =
      QPDFObjectHandle::parse(source, "cross-reference section", tokenizer, empty, nullptr, &reading.context);
  after = static_cast<std::uint64_t>(source->tell());
  return dictionary.isDictionary() ? dictionary : QPDFObjectHandle::newNull();
}

// A direct integer entry within [low, high].
std::optional<std::int64_t> IntegerIn(QPDFObjectHandle dictionary, const char* key, std::int64_t low,
                                      std::int64_t high) {
  QPDFObjectHandle value = dictionary.getKey(key);
  if (value.isIndirect() || !value.isInteger()) return std::nullopt;
  const long long v = value.getIntValue();
  if (v < low || v > high) return std::nullopt;
  return v;
}

// A /Prev or /XRefStm: a place in the file, from the header.
std::optional<std::uint64_t> PlaceIn(QPDFObjectHandle dictionary, const char* key, const Reading& reading) {
  const auto v = IntegerIn(dictionary, key, 0, static_cast<std::int64_t>(reading.size - reading.headerAt) - 1);
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The section's /Prev; one that names no place in the file leaves the section unread, since
// the chain it names cannot be followed.
void TakePrev(QPDFObjectHandle dictionary, const Reading& reading, Section& section) {
  section.prev = PlaceIn(dictionary, "/Prev", reading);
  if (!section.prev && dictionary.hasKey("/Prev")) section.parsed = false;
}

// ---- cross-reference streams (§7.5.8) ----

// How the stream's data is laid out: its rows' fields, which objects they give places, and
// the filter and predictor in front of them.
struct StreamLayout {
  std::array<int, 3> widths{};
  std::vector<std::pair<std::int64_t, std::int64_t>> index;  // first object, count
  bool flate = false;
  bool png = false;    // PNG predictors (§7.4.4.4): a filter byte before each row
  size_t columns = 1;  // bytes in a predicted row
  std::uint64_t dataAt = 0, length = 0;
};

// A name or a one-item array of it: the filter and parameter forms a cross-reference stream uses.
QPDFObjectHandle Single(QPDFObjectHandle value) {
  if (value.isArray()) return value.getArrayNItems() == 1 ? value.getArrayItem(0) : QPDFObjectHandle::newNull();
  return value;
}

std::optional<StreamLayout> LayoutOf(QPDFObjectHandle dictionary, const Reading& reading) {
  if (!dictionary.getKey("/Type").isNameAndEquals("/XRef")) return std::nullopt;
  StreamLayout layout;
  QPDFObjectHandle w = dictionary.getKey("/W");
  if (!w.isArray() || w.getArrayNItems() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    QPDFObjectHandle item = w.getArrayItem(i);
    if (!item.isInteger() || item.getIntValue() < 0 || item.getIntValue() > 8) return std::nullopt;
    layout.widths[static_cast<size_t>(i)] = static_cast<int>(item.getIntValue());
  }
  if (layout.widths[1] == 0) return std::nullopt;
  const auto size = IntegerIn(dictionary, "/Size", 0, kLastObjectNumber);
  if (!size) return std::nullopt;
  QPDFObjectHandle index = dictionary.getKey("/Index");
  if (index.isNull()) {
    layout.index.emplace_back(0, *size);
  } else {
    if (!index.isArray() || index.getArrayNItems() % 2 != 0) return std::nullopt;
    for (int i = 0; i + 1 < index.getArrayNItems(); i += 2) {
      QPDFObjectHandle first = index.getArrayItem(i), count = index.getArrayItem(i + 1);
      if (!first.isInteger() || !count.isInteger()) return std::nullopt;
      const long long f = first.getIntValue(), c = count.getIntValue();
      if (f < 0 || c < 0 || f > kLastObjectNumber || c > kLastObjectNumber - f) return std::nullopt;
      layout.index.emplace_back(f, c);
    }
  }
  QPDFObjectHandle filter = Single(dictionary.getKey("/Filter"));
  if (filter.isName() && filter.getName() == "/FlateDecode") {
    layout.flate = true;
  } else if (!filter.isNull()) {
    return std::nullopt;
  }
  // What cross-reference streams use: no predictor, or the PNG ones over a byte a sample.
  QPDFObjectHandle parameters = Single(dictionary.getKey("/DecodeParms"));
  if (!parameters.isNull()) {
    if (!parameters.isDictionary()) return std::nullopt;
    const auto parameter = [&](const char* key, std::int64_t absent) {
      return parameters.hasKey(key) ? IntegerIn(parameters, key, 0, 1 << 16).value_or(-1) : absent;
    };
    const std::int64_t predictor = parameter("/Predictor", 1), columns = parameter("/Columns", 1);
    if (predictor >= 10 && predictor <= 15 && parameter("/Colors", 1) == 1 && parameter("/BitsPerComponent", 8) == 8 &&
        columns >= 1) {
      layout.png = true;
      layout.columns = static_cast<size_t>(columns);
    } else if (predictor != 1) {
      return std::nullopt;
    }
  }
  const auto length = IntegerIn(dictionary, "/Length", 0, static_cast<std::int64_t>(reading.size));
  if (!length) return std::nullopt;
  layout.length = static_cast<std::uint64_t>(*length);
  return layout;
}

// The rows of the stream's data, predictor undone, cut into entries as they arrive.
class EntryRows {
 public:
  EntryRows(const StreamLayout& layout, Section& section, const Reading& reading)
      : layout_(layout),
        section_(section),
        reading_(reading),
        entryWidth_(static_cast<size_t>(layout.widths[0] + layout.widths[1] + layout.widths[2])),
        previous_(layout.columns, 0) {
    Advance();
  }

  bool done() const { return range_ >= layout_.index.size(); }

  // Takes decoded bytes; stops taking once every entry is read.
  void Take(const std::uint8_t* data, size_t n) {
    for (size_t i = 0; i < n && !done(); ++i) {
      if (!layout_.png) {
        TakeEntryByte(data[i]);
        continue;
      }
      if (!filterRead_) {
        filter_ = data[i];
        filterRead_ = true;
        continue;
      }
      const std::uint8_t up = previous_[column_];
      const std::uint8_t left = column_ > 0 ? row_[column_ - 1] : 0;
      const std::uint8_t corner = column_ > 0 ? previous_[column_ - 1] : 0;
      row_.push_back(static_cast<std::uint8_t>(data[i] + Predicted(left, up, corner)));
      TakeEntryByte(row_.back());
      if (++column_ == layout_.columns) {
        previous_.swap(row_);
        row_.clear();
        column_ = 0;
        filterRead_ = false;
      }
    }
  }

 private:
  std::uint8_t Predicted(std::uint8_t left, std::uint8_t up, std::uint8_t corner) const {
    switch (filter_) {
      case 1: return left;
      case 2: return up;
      case 3: return static_cast<std::uint8_t>((left + up) / 2);
      case 4: {
        const int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
        return pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      default: return 0;
    }
  }

  void TakeEntryByte(std::uint8_t byte) {
    entry_.push_back(byte);
    if (entry_.size() < entryWidth_) return;
    std::uint64_t fields[3] = {1, 0, 0};  // a type of width 0 is 1 (§7.5.8.2)
    size_t at = 0;
    for (size_t f = 0; f < 3; ++f) {
      if (layout_.widths[f] == 0) continue;
      fields[f] = 0;
      for (int b = 0; b < layout_.widths[f]; ++b) fields[f] = (fields[f] << 8) | entry_[at++];
    }
    entry_.clear();
    const std::int64_t number = layout_.index[range_].first + inRange_;
    if (fields[0] <= 2) {
      const EntryType type = fields[0] == 0   ? EntryType::Free
                             : fields[0] == 1 ? EntryType::InUse
                                              : EntryType::Compressed;
      Record(section_, reading_, type, number, fields[1], fields[2]);
    }
    ++inRange_;
    Advance();
  }

  // On to the next range when this one is read.
  void Advance() {
    while (range_ < layout_.index.size() && inRange_ >= layout_.index[range_].second) {
      ++range_;
      inRange_ = 0;
    }
  }

  const StreamLayout& layout_;
  Section& section_;
  const Reading& reading_;
  size_t entryWidth_;
  std::vector<std::uint8_t> entry_;
  size_t range_ = 0;
  std::int64_t inRange_ = 0;
  std::vector<std::uint8_t> previous_, row_;
  size_t column_ = 0;
  bool filterRead_ = false;
  std::uint8_t filter_ = 0;
};

struct Inflater {
  z_stream z{};
  bool ok = inflateInit(&z) == Z_OK;
  ~Inflater() {
    if (ok) inflateEnd(&z);
  }
};

// Reads the stream's data through its filter into `rows`; true when every entry was read.
bool ReadStreamData(const StreamLayout& layout, EntryRows& rows, const Reading& reading) {
  if (layout.dataAt > reading.size || layout.length > reading.size - layout.dataAt) return false;
  std::vector<std::uint8_t> in(kChunk), out(kChunk);
  Inflater inflater;
  if (layout.flate && !inflater.ok) return false;
  std::uint64_t at = layout.dataAt;
  const std::uint64_t end = layout.dataAt + layout.length;
  // Until every entry is read: the rest of the data, compressed or not, is never decoded.
  while (!rows.done()) {
    const bool refill = !layout.flate || inflater.z.avail_in == 0;
    if (refill && at < end) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kChunk, end - at));
      if (!ReadAt(reading.fd, at, in.data(), n)) return false;
      at += n;
      if (!layout.flate) {
        rows.Take(in.data(), n);
        continue;
      }
      inflater.z.next_in = in.data();
      inflater.z.avail_in = static_cast<uInt>(n);
    } else if (!layout.flate) {
      break;
    }
    const uInt given = inflater.z.avail_in;
    inflater.z.next_out = out.data();
    inflater.z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&inflater.z, Z_NO_FLUSH);
    const size_t produced = out.size() - inflater.z.avail_out;
    rows.Take(out.data(), produced);
    if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
    if (produced == 0 && inflater.z.avail_in == given && (given > 0 || at == end)) break;  // no way on
  }
  return rows.done();
}

// The object "N G obj" at `at` with a cross-reference stream's dictionary; its entries go
// into `section`. Gives the dictionary, or a null object when it is not such a stream.
QPDFObjectHandle ReadXrefStream(Reading& reading, std::uint64_t at, Section& section) {
  Forward head(reading.fd, at, reading.size);
  head.SkipSpace();
  if (!head.Number(10)) return QPDFObjectHandle::newNull();
  head.SkipSpace();
  if (!head.Number(5)) return QPDFObjectHandle::newNull();
  head.SkipSpace();
  if (!head.Consume("obj")) return QPDFObjectHandle::newNull();
  std::uint64_t after = 0;
  QPDFObjectHandle dictionary = DictionaryAt(reading, head.at(), after);
  const auto layout = LayoutOf(dictionary, reading);
  if (!layout) return QPDFObjectHandle::newNull();

  Forward tail(reading.fd, after, reading.size);
  tail.SkipSpace();
  if (!tail.Consume("stream")) return QPDFObjectHandle::newNull();
  // The data starts after the line end that follows the keyword (§7.3.8.1).
  if (tail.Peek() == '\r') tail.Next();
  if (tail.Peek() == '\n') tail.Next();
  StreamLayout placed = *layout;
  placed.dataAt = tail.at();

  std::int64_t entries = 0;
  for (const auto& [first, count] : placed.index) entries += count;
  if (!Spend(reading, entries)) return QPDFObjectHandle::newNull();
  EntryRows rows(placed, section, reading);
  section.parsed = ReadStreamData(placed, rows, reading);
  return dictionary;
}

// ---- cross-reference tables (§7.5.4) ----

// The rows after "xref" at `in`, up to the trailer's dictionary, which it gives.
QPDFObjectHandle ReadXrefTable(Reading& reading, Forward& in, Section& section) {
  for (;;) {
    in.SkipSpace();
    if (in.Consume("trailer")) break;
    const auto first = in.Number(10);
    in.SkipSpace();
    const auto count = in.Number(10);
    if (!first || !count || *first > static_cast<std::uint64_t>(kLastObjectNumber) ||
        *count > static_cast<std::uint64_t>(kLastObjectNumber) - *first ||
        !Spend(reading, static_cast<std::int64_t>(*count))) {
      return QPDFObjectHandle::newNull();
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
      in.SkipSpace();
      const auto offset = in.Number(10);
      in.SkipSpace();
      const auto generation = in.Number(5);
      in.SkipSpace();
      const int kind = in.Next();
      if (!offset || !generation || (kind != 'n' && kind != 'f')) return QPDFObjectHandle::newNull();
      Record(section, reading, kind == 'n' ? EntryType::InUse : EntryType::Free, static_cast<std::int64_t>(*first + i),
             *offset, *generation);
    }
  }
  std::uint64_t after = 0;
  return DictionaryAt(reading, in.at(), after);
}

// The section that "startxref" or /Prev names at `relative`, from the header.
Section ReadSection(Reading& reading, std::uint64_t relative) {
  Section section;
  section.relative = relative;
  section.at = reading.headerAt + relative;
  try {
    Forward in(reading.fd, section.at, reading.size);
    in.SkipSpace();
    if (!in.Consume("xref")) {
      QPDFObjectHandle dictionary = ReadXrefStream(reading, section.at, section);
      if (dictionary.isDictionary()) TakePrev(dictionary, reading, section);
      return section;
    }
    QPDFObjectHandle trailer = ReadXrefTable(reading, in, section);
    if (!trailer.isDictionary()) return section;
    section.parsed = true;
    TakePrev(trailer, reading, section);
    // A table that names a cross-reference stream for the objects it leaves out (§7.5.8.4):
    // the stream's rows belong to this revision. The stream's own /Prev is not followed.
    if (trailer.hasKey("/XRefStm")) {
      const auto stream = PlaceIn(trailer, "/XRefStm", reading);
      Section hidden;
      if (stream) ReadXrefStream(reading, reading.headerAt + *stream, hidden);
      section.parsed = section.parsed && hidden.parsed;
      section.objects.insert(section.objects.end(), hidden.objects.begin(), hidden.objects.end());
      section.freed.insert(section.freed.end(), hidden.freed.begin(), hidden.freed.end());
    }
  } catch (const std::exception&) {
    section.parsed = false;
  }
  return section;
}

// ---- the ends of the revisions ----

// For each section start in `wanted` (from the header), the end of the last "startxref N
// %%EOF" that names it, line end included. The whole file is read once, a chunk at a time.
Result<std::map<std::uint64_t, std::uint64_t>> FindMarkers(const Reading& reading,
                                                           const std::set<std::uint64_t>& wanted) {
  std::map<std::uint64_t, std::uint64_t> ends;
  std::string window;
  std::uint64_t windowAt = 0;  // the file offset of window[0]
  std::uint64_t next = 0;      // the next byte to read
  std::uint64_t searched = 0;  // matches before this were taken
  constexpr std::string_view kEof = "%%EOF";
  while (next < reading.size || !window.empty()) {
    const bool last = next == reading.size;
    if (!last) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kChunk * 16, reading.size - next));
      const size_t had = window.size();
      window.resize(had + n);
      if (auto r = ReadAt(reading.fd, next, reinterpret_cast<std::uint8_t*>(window.data() + had), n); !r) {
        return Fail(r.error());
      }
      next += n;
    }
    for (size_t p = window.find(kEof, searched - windowAt); p != std::string::npos; p = window.find(kEof, p + 1)) {
      // The line end after it must be in the window, unless the file ends.
      if (p + kEof.size() + 2 > window.size() && next < reading.size) break;
      searched = windowAt + p + 1;
      size_t i = p;
      while (i > 0 && IsSpace(window[i - 1])) --i;
      const size_t digitsEnd = i;
      while (i > 0 && IsDigit(window[i - 1]) && digitsEnd - i < 20) --i;
      if (i == digitsEnd || digitsEnd - i > 19) continue;
      const size_t digitsStart = i;
      while (i > 0 && IsSpace(window[i - 1])) --i;
      if (i == digitsStart || i < 9 || window.compare(i - 9, 9, "startxref") != 0) continue;
      const std::uint64_t named = std::stoull(window.substr(digitsStart, digitsEnd - digitsStart));
      if (!wanted.contains(named)) continue;
      size_t end = p + kEof.size();
      if (end < window.size() && window[end] == '\r') ++end;
      if (end < window.size() && window[end] == '\n') ++end;
      ends[named] = windowAt + end;
    }
    if (last) break;
    // Keep the tail: a marker may straddle the chunks.
    const size_t keep = std::min(window.size(), kMarkerReach);
    window.erase(0, window.size() - keep);
    windowAt = next - keep;
    searched = std::max(searched, windowAt);
  }
  return ends;
}

void Append(Revision& revision, Section& section) {
  revision.sections.push_back(section.at);
  revision.parsed = (revision.sections.size() == 1 || revision.parsed) && section.parsed;
  revision.objects.insert(revision.objects.end(), section.objects.begin(), section.objects.end());
  revision.freed.insert(revision.freed.end(), section.freed.begin(), section.freed.end());
}

Result<RevisionList> Walk(int fd, std::uint64_t size) {
  auto base = ReadXrefBase(fd, size);
  if (!base) return Fail(base.error());
  if (!base->prev) return Fail("pdf: the file names no cross-reference section");
  Reading reading{fd, size, base->headerAt};
  reading.context.setSuppressWarnings(true);
  reading.context.emptyPDF();

  // The chain, newest first.
  std::vector<Section> chain;
  std::set<std::uint64_t> seen;
  RevisionList list;
  list.headerAt = base->headerAt;
  for (std::optional<std::uint64_t> at = base->prev; at;) {
    if (!seen.insert(*at).second || chain.size() == static_cast<size_t>(kMaxXrefSections)) break;
    chain.push_back(ReadSection(reading, *at));
    at = chain.back().prev;
    list.complete = !at && chain.back().parsed;
  }

  auto ends = FindMarkers(reading, seen);
  if (!ends) return Fail(ends.error());
  Revision pending;
  for (auto section = chain.rbegin(); section != chain.rend(); ++section) {
    Append(pending, *section);
    const auto marker = ends->find(section->relative);
    const std::uint64_t before = list.revisions.empty() ? 0 : list.revisions.back().end;
    if (marker == ends->end() || marker->second <= before) continue;
    pending.end = marker->second;
    pending.terminated = true;
    list.revisions.push_back(std::move(pending));
    pending = {};
  }
  if (!pending.sections.empty()) {
    pending.end = size;
    list.revisions.push_back(std::move(pending));
  }
  return list;
}

}  // namespace

Result<RevisionList> ReadRevisions(int fd, std::uint64_t size) {
  try {
    return Walk(fd, size);
  } catch (const std::exception& e) {
    return Fail(std::string("pdf: the cross-reference sections cannot be read: ") + e.what());
  }
}

}  // namespace orvel::pdf
