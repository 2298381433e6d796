// The revision walker on files made here: written section by section by the test, made by qpdf
// (tables, cross-reference streams with predictors, linearized files) and updated by the test,
// and damaged on purpose. qpdf's own reading (--show-xref) is the oracle for what the merged
// table holds.
#include "pdf/verify/revisions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "support/files.h"
#include "support/temp_home.h"
#include "utils/fd.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/one-page-no-xref.pdf";

using test::TempDir;

Result<RevisionList> Revisions(const fs::path& file) {
  auto fd = OpenRegularFile(file.string());
  if (!fd) return Fail(fd.error());
  return ReadRevisions(fd->get(), fs::file_size(file));
}

Result<RevisionList> Revisions(const TempDir& dir, const std::string& bytes) {
  test::WriteFile(dir / "file.pdf", bytes);
  return Revisions(dir / "file.pdf");
}

// A file written revision by revision: each object's place is where the test put it, and each
// section lists the objects written since the one before.
class Sections {
 public:
  // A new file after `junk`, or an update of `base` (whose last section and catalog the test
  // reads from it).
  static Sections New(const std::string& junk = "") {
    return Sections(junk + "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", junk.size());
  }
  static Sections Update(std::string base) {
    std::smatch m;
    const std::string tail = base.substr(base.size() - std::min<size_t>(base.size(), 1024));
    std::regex_search(tail, m, std::regex(R"(startxref\s+(\d+)\s+%%EOF\s*$)"));
    const std::uint64_t last = std::stoull(m[1]);
    std::string root;
    const std::regex rootRe(R"(/Root (\d+ \d+ R))");
    for (auto it = std::sregex_iterator(base.begin(), base.end(), rootRe); it != std::sregex_iterator(); ++it) {
      root = (*it)[1];
    }
    Sections s(std::move(base), 0);
    s.prev_ = last;
    s.root_ = root;
    return s;
  }

  // Object `number`, generation 0.
  Sections& Object(int number, const std::string& body) {
    rows_.push_back({number, text_.size() - header_, 0, 'n'});
    text_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    return *this;
  }
  Sections& Free(int number, int generation) {
    rows_.push_back({number, 0, generation, 'f'});
    return *this;
  }
  Sections& Raw(const std::string& bytes) {
    text_ += bytes;
    return *this;
  }
  // Ends the revision with a table, its trailer holding `entries` too.
  Sections& Table(const std::string& entries = "") {
    const std::uint64_t at = text_.size() - header_;
    text_ += "xref\n";
    for (const Row& r : rows_) {
      char line[64];
      std::snprintf(line, sizeof line, "%d 1\n%010llu %05d %c\r\n", r.number, static_cast<unsigned long long>(r.offset),
                    r.generation, r.kind);
      text_ += line;
    }
    text_ += "trailer\n<< /Size 100 /Root " + root_ + " " + PrevEntry() + entries + " >>\n";
    return End(at);
  }
  // Ends the revision with a cross-reference stream, object `number`: /W [1 4 2], its rows
  // deflated and PNG-predicted (Up) when `compress` is set.
  Sections& Stream(int number, bool compress, const std::string& entries = "") {
    const std::uint64_t at = text_.size() - header_;
    rows_.push_back({number, at, 0, 'n'});
    std::string index, data;
    std::string previous(7, '\0');
    for (const Row& r : rows_) {
      index += std::to_string(r.number) + " 1 ";
      const std::uint64_t field2 = r.kind == 'c' ? r.stream : r.offset;
      std::string row = {static_cast<char>(r.kind == 'f' ? 0 : r.kind == 'n' ? 1 : 2)};
      for (int b = 3; b >= 0; --b) row += static_cast<char>((field2 >> (8 * b)) & 0xFF);
      row += static_cast<char>((r.generation >> 8) & 0xFF);
      row += static_cast<char>(r.generation & 0xFF);
      if (compress) {
        data += '\2';
        for (size_t i = 0; i < row.size(); ++i) data += static_cast<char>(row[i] - previous[i]);
        previous = row;
      } else {
        data += row;
      }
    }
    std::string filter;
    if (compress) {
      data = Deflate(data);
      filter = "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >> ";
    }
    text_ += std::to_string(number) + " 0 obj\n<< /Type /XRef /W [1 4 2] /Index [" + index + "] /Size 100 /Root " +
             root_ + " " + PrevEntry() + filter + entries + " /Length " + std::to_string(data.size()) +
             " >>\nstream\n" + data + "\nendstream\nendobj\n";
    return End(at);
  }
  // Object `number` lies in object stream `stream` (for Stream rows).
  Sections& Compressed(int number, int stream) {
    rows_.push_back({number, 0, 0, 'c', stream});
    return *this;
  }

  std::string text() const { return text_; }
  std::uint64_t size() const { return text_.size(); }
  std::uint64_t last() const { return *prev_; }  // where the last section starts, from the header

  static std::string Deflate(const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              9);
    out.resize(length);
    return out;
  }

 private:
  struct Row {
    int number;
    std::uint64_t offset;
    int generation;
    char kind;  // n, f, or c: in an object stream
    int stream = 0;
  };
  Sections(std::string text, std::uint64_t header) : text_(std::move(text)), header_(header) {}

  std::string PrevEntry() const { return prev_ ? "/Prev " + std::to_string(*prev_) + " " : ""; }
  Sections& End(std::uint64_t at) {
    text_ += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
    prev_ = at;
    rows_.clear();
    return *this;
  }

  std::string text_;
  std::uint64_t header_;
  std::string root_ = "1 0 R";
  std::optional<std::uint64_t> prev_;
  std::vector<Row> rows_;
};

// The objects of a revision as "number/generation@offset" or "number/generation in stream".
std::vector<std::string> Listed(const Revision& revision, std::uint64_t headerAt = 0) {
  std::vector<std::string> out;
  for (const DefinedObject& o : revision.objects) {
    const std::string id = std::to_string(o.id.number) + "/" + std::to_string(o.id.generation);
    out.push_back(o.objectStream != 0 ? id + " in " + std::to_string(o.objectStream)
                                      : id + "@" + std::to_string(o.offset - headerAt));
  }
  return out;
}

// The table that the revisions add up to, newest definition first, in qpdf's words.
std::map<int, std::string> Merged(const RevisionList& list) {
  std::map<int, std::string> table;
  for (const Revision& revision : list.revisions) {
    for (const ObjectId& id : revision.freed) table.erase(id.number);
    for (const DefinedObject& o : revision.objects) {
      table[o.id.number] = o.objectStream != 0 ? "compressed; stream = " + std::to_string(o.objectStream)
                                               : "uncompressed; offset = " + std::to_string(o.offset - list.headerAt);
    }
  }
  return table;
}

// qpdf's merged table, the index within an object stream left out.
std::map<int, std::string> QpdfTable(const fs::path& file) {
  const auto shown = test::RunCommand("qpdf --show-xref " + file.string());
  std::map<int, std::string> table;
  std::istringstream lines(shown.text);
  const std::regex row(R"((\d+)/\d+: (uncompressed; offset = \d+|compressed; stream = \d+).*)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, m, row)) table[std::stoi(m[1])] = m[2];
  }
  return table;
}

// Every object that the revisions place in the file itself starts there with "N G obj".
void ExpectObjectsWhereListed(const RevisionList& list, const std::string& file) {
  for (const Revision& revision : list.revisions) {
    for (const DefinedObject& o : revision.objects) {
      if (o.objectStream != 0) continue;
      const std::string head = std::to_string(o.id.number) + " " + std::to_string(o.id.generation) + " obj";
      EXPECT_EQ(file.substr(o.offset, head.size()), head) << "object " << o.id.number;
    }
  }
}

TEST(Revisions, TablesRevisionByRevision) {
  TempDir dir;
  Sections file = Sections::New();
  file.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R >>")
      .Free(0, 65535)
      .Table();
  const std::uint64_t first = file.size();
  file.Object(3, "<< /Type /Page /Parent 2 0 R /Rotate 90 >>").Object(4, "(added)").Table();
  const std::uint64_t second = file.size();
  file.Free(4, 1).Object(1, "<< /Type /Catalog /Pages 2 0 R /Lang (mn) >>").Table();
  const std::string text = file.text();

  auto list = Revisions(dir, text);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->complete);
  EXPECT_EQ(list->headerAt, 0u);
  ASSERT_EQ(list->revisions.size(), 3u);
  const std::uint64_t ends[] = {first, second, text.size()};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->revisions[i].end, ends[i]);
    EXPECT_TRUE(list->revisions[i].terminated);
    EXPECT_TRUE(list->revisions[i].parsed);
    ASSERT_EQ(list->revisions[i].sections.size(), 1u);
    EXPECT_EQ(text.substr(list->revisions[i].sections[0], 4), "xref");
  }
  const auto at = [&](const std::string& head, size_t from = 0) { return std::to_string(text.find(head, from)); };
  EXPECT_EQ(Listed(list->revisions[0]),
            (std::vector<std::string>{"1/0@" + at("1 0 obj"), "2/0@" + at("2 0 obj"), "3/0@" + at("3 0 obj")}));
  EXPECT_TRUE(list->revisions[0].freed.empty());  // object 0 heads the free list and is nobody's
  EXPECT_EQ(Listed(list->revisions[1]),
            (std::vector<std::string>{"3/0@" + at("3 0 obj", first), "4/0@" + at("4 0 obj")}));
  EXPECT_TRUE(list->revisions[1].freed.empty());
  EXPECT_EQ(Listed(list->revisions[2]), (std::vector<std::string>{"1/0@" + at("1 0 obj", second)}));
  EXPECT_EQ(list->revisions[2].freed, (std::vector<ObjectId>{{4, 1}}));
  ExpectObjectsWhereListed(*list, text);
}

// Files as qpdf writes them, each with two updates after it (a table, a cross-reference
// stream): the revisions add up to qpdf's own reading of the table, every section of the
// original (two for a linearized file) counts as its first revision, and each update ends where
// it was appended.
TEST(Revisions, QpdfFilesAndTheirUpdatesAddUpToQpdfsTable) {
  TempDir dir;
  const struct {
    const char* what;
    const char* options;
    size_t originalSections;
    bool streams;  // its sections are cross-reference streams, so its updates are too
  } cases[] = {
      {"a table", "--object-streams=disable", 1, false},
      {"object streams and a compressed cross-reference stream", "--object-streams=generate", 1, true},
      {"a linearized file", "--linearize --object-streams=disable", 2, false},
      {"a linearized file with object streams", "--linearize --object-streams=generate", 2, true},
      {"an uncompressed cross-reference stream", "--object-streams=generate --compress-streams=n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path original = dir / "original.pdf";
    const auto made = test::RunCommand("qpdf " + kFixture.string() + " " + c.options + " " + original.string());
    ASSERT_TRUE(made.status == 0 || made.status == 3) << made.text;
    const std::string base = test::ReadFile(original);

    auto alone = Revisions(original);
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_TRUE(alone->complete);
    ASSERT_EQ(alone->revisions.size(), 1u);
    EXPECT_EQ(alone->revisions[0].sections.size(), c.originalSections);
    EXPECT_EQ(alone->revisions[0].end, base.size());
    EXPECT_TRUE(alone->revisions[0].parsed);
    EXPECT_EQ(Merged(*alone), QpdfTable(original));

    Sections update = Sections::Update(base);
    if (c.streams) {
      update.Object(20, "(first update)").Compressed(21, 20).Stream(22, true);
    } else {
      update.Object(20, "(first update)").Table();
    }
    const std::uint64_t firstUpdate = update.size();
    // An object of the original other than its catalog, and the first update's string, freed.
    update.Object(base.find("/Root 4 0 R") == std::string::npos ? 4 : 5, "(replaced)").Free(20, 1);
    if (c.streams) {
      update.Stream(23, false);
    } else {
      update.Table();
    }
    const fs::path updated = dir / "updated.pdf";
    test::WriteFile(updated, update.text());
    auto list = Revisions(updated);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_TRUE(list->complete);
    ASSERT_EQ(list->revisions.size(), 3u);
    EXPECT_EQ(list->revisions[0].end, base.size());
    EXPECT_EQ(list->revisions[1].end, firstUpdate);
    EXPECT_EQ(list->revisions[2].end, update.size());
    for (const Revision& r : list->revisions) EXPECT_TRUE(r.parsed);
    EXPECT_EQ(list->revisions[2].freed, (std::vector<ObjectId>{{20, 1}}));
    EXPECT_EQ(Merged(*list), QpdfTable(updated));
    ExpectObjectsWhereListed(*list, update.text());
  }
}

TEST(Revisions, ATableThatNamesACrossReferenceStreamCountsItsRows) {
  TempDir dir;
  // The stream is written first, as an object of the revision that its table's trailer names.
  Sections file = Sections::New();
  file.Object(1, "<< /Type /Catalog /Pages 2 0 R >>").Object(2, "<< /Type /Pages /Kids [] /Count 0 >>").Table();
  const std::string base = file.text();
  Sections stream = Sections::Update(base);
  stream.Object(5, "<< /Type /ObjStm /N 1 /First 4 /Length 9 >>\nstream\n6 0 (six)\nendstream").Compressed(6, 5);
  stream.Stream(7, false);
  // Only the stream's section, cut off before its "startxref", stays; a table names it.
  const std::string withStream = stream.text();
  const std::string streamPart = withStream.substr(0, withStream.rfind("startxref"));
  const std::uint64_t streamAt = stream.last();
  Sections table = Sections::Update(base);
  table.Raw(streamPart.substr(base.size())).Object(8, "(eight)").Table("/XRefStm " + std::to_string(streamAt));
  const std::string text = table.text();

  auto list = Revisions(dir, text);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->complete);
  ASSERT_EQ(list->revisions.size(), 2u);
  const Revision& update = list->revisions[1];
  EXPECT_TRUE(update.parsed);
  ASSERT_EQ(update.sections.size(), 1u);
  EXPECT_EQ(text.substr(update.sections[0], 4), "xref");
  EXPECT_EQ(Listed(update), (std::vector<std::string>{"8/0@" + std::to_string(text.find("8 0 obj")),
                                                      "5/0@" + std::to_string(text.find("5 0 obj")), "6/0 in 5",
                                                      "7/0@" + std::to_string(streamAt)}));
}

TEST(Revisions, BytesBeforeTheHeaderShiftEveryOffset) {
  TempDir dir;
  const std::string junk(300, '#');
  Sections file = Sections::New(junk + "\n");
  file.Object(1, "<< /Type /Catalog >>").Table();
  const std::uint64_t first = file.size();
  file.Object(2, "(two)").Stream(3, true);
  auto list = Revisions(dir, file.text());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->headerAt, junk.size() + 1);
  ASSERT_EQ(list->revisions.size(), 2u);
  EXPECT_EQ(list->revisions[0].end, first);
  EXPECT_EQ(list->revisions[1].sections[0], file.text().find("3 0 obj"));
  ExpectObjectsWhereListed(*list, file.text());
}

// A revision boundary that straddles the chunks the file is searched in.
TEST(Revisions, AnEndAcrossTheSearchChunksIsFound) {
  TempDir dir;
  const auto firstRevision = [](size_t pad) {
    Sections file = Sections::New();
    file.Object(1, "<< /Type /Catalog >>")
        .Object(2, "<< /Length " + std::to_string(pad) + " >>\nstream\n" + std::string(pad, 'x') + "\nendstream")
        .Table();
    return file;
  };
  for (const size_t before : {0, 1, 3, 6, 9, 20, 30}) {
    SCOPED_TRACE(before);
    // Its "%%EOF" starts `before` bytes before the first MiB ends.
    const size_t target = (1 << 20) - before + 6;
    Sections padded = firstRevision(target - firstRevision(1'000'000).size() + 1'000'000);
    ASSERT_EQ(padded.size(), target);
    const std::uint64_t first = padded.size();
    padded.Object(3, "(three)").Table();
    auto list = Revisions(dir, padded.text());
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->revisions.size(), 2u);
    EXPECT_EQ(list->revisions[0].end, first);
    EXPECT_TRUE(list->revisions[0].terminated);
  }
}

// Damaged and hostile files: each is read up to the fault, bounded, and says what it lacks.
TEST(Revisions, DamagedAndHostileFilesAreReadUpToTheFault) {
  TempDir dir;
  Sections good = Sections::New();
  good.Object(1, "<< /Type /Catalog >>").Table();
  const std::string base = good.text();
  const auto withTail = [&](const std::string& update, std::uint64_t at) {
    return base + update + "startxref\n" + std::to_string(at) + "\n%%EOF\n";
  };
  const std::uint64_t next = base.size();
  const std::string bomb = Sections::Deflate(std::string(64 << 20, '\0'));
  const struct {
    const char* what;
    std::string file;
    bool complete;
    std::vector<bool> parsed;  // per revision, oldest first
  } cases[] = {
      {"a /Prev that names its own section",
       withTail("xref\n2 1\n0000000009 00000 n\r\ntrailer\n<< /Size 3 /Prev " + std::to_string(next) + " >>\n", next),
       false,
       {true}},
      {"a /Prev into the middle of an object",
       withTail("xref\n2 1\n0000000009 00000 n\r\ntrailer\n<< /Size 3 /Prev 20 >>\n", next),
       false,
       {false}},
      {"a /Prev past the file's end",
       withTail("xref\n2 1\n0000000009 00000 n\r\ntrailer\n<< /Size 3 /Prev 99999999 >>\n", next),
       false,
       {false}},
      {"a subsection of four billion rows",
       withTail("xref\n0 4000000000\n0000000000 65535 f\r\ntrailer\n<< >>\n", next),
       false,
       {false}},
      {"a row that is cut short", withTail("xref\n2 2\n0000000009 00000 n\r\n00000", next), false, {false}},
      {"a trailer that never closes",
       withTail("xref\n2 1\n0000000009 00000 n\r\ntrailer\n<< /Size 3 " + std::string(300 << 10, '[') + "\n", next),
       false,
       {false}},
      {"a stream with fields nine bytes wide",
       withTail("5 0 obj\n<< /Type /XRef /W [9 1 1] /Size 6 /Length 0 >>\nstream\n\nendstream\nendobj\n", next),
       false,
       {false}},
      {"a stream shorter than its rows",
       withTail("5 0 obj\n<< /Type /XRef /W [1 1 1] /Index [2 3] /Size 6 /Prev " + std::to_string(good.last()) +
                    " /Length 6 >>\nstream\n" + std::string("\x01\x09\x00\x01\x09\x00", 6) + "\nendstream\nendobj\n",
                next),
       true,
       {true, false}},
      {"a stream that inflates to 64 MiB for two rows",
       withTail("5 0 obj\n<< /Type /XRef /W [1 1 1] /Index [2 2] /Size 6 /Prev " + std::to_string(good.last()) +
                    " /Filter /FlateDecode /Length " + std::to_string(bomb.size()) + " >>\nstream\n" + bomb +
                    "\nendstream\nendobj\n",
                next),
       true,
       {true, true}},
      {"a stream filtered in a way no section is",
       withTail(
           "5 0 obj\n<< /Type /XRef /W [1 1 1] /Size 6 /Filter /LZWDecode /Length 0 >>\nstream\n\nendstream\nendobj\n",
           next),
       false,
       {false}},
      {"a last revision without %%EOF",
       base + "xref\n2 1\n0000000009 00000 n\r\ntrailer\n<< /Prev " + std::to_string(good.last()) + " >>\nstartxref\n" +
           std::to_string(next) + "\n",
       true,
       {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = Revisions(dir, c.file);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->complete, c.complete);
    ASSERT_EQ(list->revisions.size(), c.parsed.size());
    for (size_t i = 0; i < c.parsed.size(); ++i) EXPECT_EQ(list->revisions[i].parsed, c.parsed[i]) << i;
    EXPECT_EQ(list->revisions.back().end, c.file.size());
  }

  for (const std::string& unreadable :
       {std::string(), std::string("%PDF-1.7\nno sections at all\n"), base + "startxref\n99999999\n%%EOF\n"}) {
    const auto list = Revisions(dir, unreadable);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "pdf: the file names no cross-reference section");
  }
}

// A "startxref … %%EOF" that names an old section again, later in the file (as a hostile
// update can hide one in a stream): the old revision ends there, and the revision between,
// whose own end now lies before it, is counted with the newest, never with an older one.
TEST(Revisions, AnOldSectionNamedAgainLaterNeverMakesNewerObjectsOlder) {
  TempDir dir;
  Sections file = Sections::New();
  file.Object(1, "<< /Type /Catalog >>").Table();
  const std::uint64_t original = file.last();
  file.Object(2, "(second)").Table();
  file.Object(3, "<< /Length 25 >>\nstream\nstartxref\n" + std::to_string(original) + "\n%%EOF\n\nendstream").Table();
  const std::string text = file.text();
  auto list = Revisions(dir, text);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->revisions.size(), 2u);
  EXPECT_EQ(Listed(list->revisions[0]), (std::vector<std::string>{"1/0@" + std::to_string(text.find("1 0 obj"))}));
  EXPECT_EQ(list->revisions[0].end, text.find("\nendstream", text.find("3 0 obj")));
  EXPECT_EQ(list->revisions[1].sections.size(), 2u);
  EXPECT_EQ(list->revisions[1].objects.size(), 2u);  // objects 2 and 3
  EXPECT_EQ(list->revisions[1].end, text.size());
}

}  // namespace
}  // namespace orvel::pdf
