// The stamp script with the real interpreter and PyMuPDF (Debian's /usr/bin/python3), on PDFs
// made by qpdf, read back with PyMuPDF; and stand-in interpreters for the ways it can fail.
#include "pdf/stamp/script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "pdf/stamp/drawing.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "utils/fd.h"
#include "utils/process.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

const fs::path kFixture = fs::path(ORVEL_SOURCE_DIR) / "tests/fixtures/one-page-no-xref.pdf";

using test::TempDir;

// PATH for the length of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::string old_;
};

// The python3 on PATH may be one without PyMuPDF; Debian's has it.
std::string DebianPythonFirst() {
  const char* path = std::getenv("PATH");
  return std::string("/usr/bin:") + (path != nullptr ? path : "/bin");
}

// The one-page test document, or two copies of its page, as qpdf writes them.
void MakeDocument(const fs::path& out, int pages) {
  std::vector<std::string> argv = {"qpdf", "--empty", "--pages"};
  for (int i = 0; i < pages; ++i) argv.push_back(kFixture.string());
  argv.insert(argv.end(), {"--", out.string()});
  const auto made = RunProgram(argv, {.mergeStderr = true});
  // qpdf exits 3 after repairing the fixture's missing cross-reference table.
  ASSERT_TRUE(made.status || made.status.error().message == "exit status 3") << made.output;
}

void MakeStampFile(const fs::path& out) {
  testing::internal::CaptureStdout();
  const auto png = generateStamp({}, 0, 0, "E", "", "", "", "", std::chrono::system_clock::now(), {});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(png);
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
}

using Box = std::array<double, 4>;

// The bounding box of each image on each page, in PyMuPDF's top-down coordinates.
std::vector<std::vector<Box>> ImageBoxes(const fs::path& pdf) {
  const auto read = RunProgram({"/usr/bin/python3", "-c",
                                "import fitz, json, sys\n"
                                "doc = fitz.open(sys.argv[1])\n"
                                "print(json.dumps([[list(i['bbox']) for i in p.get_image_info()] for p in doc]))\n",
                                pdf.string()},
                               {.mergeStderr = true});
  EXPECT_TRUE(read.status) << read.output;
  if (!read.status) return {};
  return nlohmann::json::parse(read.output).get<std::vector<std::vector<Box>>>();
}

void ExpectBox(const Box& seen, const Box& expected) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(seen[i], expected[i], 0.01) << "coordinate " << i;
}

// Stamping a page: everything lives in one folder whose name is the case's.
struct Stamping {
  fs::path source, stamped, stampFile;
  Status result;
  std::string printed;  // standard output
};

Stamping Stamp(const fs::path& folder, int pages, std::uint32_t page,
               std::chrono::milliseconds limit = kStampScriptTimeLimit) {
  fs::create_directories(folder);
  Stamping s{folder / "doc.pdf", folder / "doc.pdf.stamped.pdf", folder / "doc.pdf.stamp.png", {}, {}};
  MakeDocument(s.source, pages);
  MakeStampFile(s.stampFile);
  testing::internal::CaptureStdout();
  // A 600 × 100 stamp into a 100 × 50 rectangle: stretched, not fitted.
  s.result = addStampWithPython(s.source, s.stamped, s.stampFile, page, 50, 100, 100, 50, limit);
  s.printed = testing::internal::GetCapturedStdout();
  if (s.result) {
    // An incremental update: the source's bytes come first, unchanged.
    const std::string before = test::ReadFile(s.source), after = test::ReadFile(s.stamped);
    EXPECT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
  }
  return s;
}

// On a page 842 units high, a stamp at y = 100 with height 50 has its top at 842 - 100 - 50.
constexpr Box kExpectedBox = {50, 692, 150, 742};

TEST(StampScript, PathsReachTheScriptUnchanged) {
  TempDir dir;
  ScopedPath path(DebianPythonFirst());
  for (const std::string name : {"plain", "quote\"d", "back\\slash", "line\nbreak", "тамга", "all\" \\\n\tтамга"}) {
    SCOPED_TRACE(name);
    const Stamping s = Stamp(dir.path() / name, 1, 1);
    ASSERT_TRUE(s.result) << s.result.error().message;
    EXPECT_EQ(s.printed, "Stamp: OK\n");
    const auto boxes = ImageBoxes(s.stamped);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(boxes[0].size(), 1u);
    ExpectBox(boxes[0][0], kExpectedBox);
  }
}

TEST(StampScript, PageNumbersCountFromOne) {
  TempDir dir;
  ScopedPath path(DebianPythonFirst());
  struct Case {
    std::uint32_t page;
    int stampedIndex;  // the page index that carries the stamp
  };
  // Page 0 gives the index -1, which PyMuPDF takes as the last page.
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{0, 1}}) {
    SCOPED_TRACE(c.page);
    const Stamping s = Stamp(dir.path() / std::to_string(c.page), 2, c.page);
    ASSERT_TRUE(s.result) << s.result.error().message;
    const auto boxes = ImageBoxes(s.stamped);
    ASSERT_EQ(boxes.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(boxes[i].size(), i == c.stampedIndex ? 1u : 0u) << "page index " << i;
      if (i == c.stampedIndex) ExpectBox(boxes[i][0], kExpectedBox);
    }
  }
}

TEST(StampScript, AFailureInsideTheScriptReportsItsOutput) {
  TempDir dir;
  ScopedPath path(DebianPythonFirst());
  const Stamping s = Stamp(dir.path(), 2, 3);  // no third page
  ASSERT_FALSE(s.result);
  const std::string& message = s.result.error().message;
  EXPECT_EQ(message.rfind("python stamp алдаа: Traceback", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(": exit status 1")) << message;
  EXPECT_EQ(s.printed, "");
  EXPECT_FALSE(fs::exists(s.stamped));  // the copy it began from is gone as well
}

TEST(StampScript, ADamagedDocumentIsWrittenAnewUnlessItIsSigned) {
  // Without a cross-reference section PyMuPDF must repair the document, and a repaired one
  // takes no incremental update.
  TempDir dir;
  ScopedPath path(DebianPythonFirst());
  const std::string damaged = test::ReadFile(kFixture);
  std::string signedDamaged = damaged;
  const std::string catalog = "/Type /Catalog";
  signedDamaged.replace(signedDamaged.find(catalog), catalog.size(),
                        catalog + " /AcroForm << /Fields [] /SigFlags 3 >>");
  MakeStampFile(dir.path() / "stamp.png");
  for (const auto& [name, bytes, stamps] : {std::tuple{"damaged.pdf", damaged, true},
                                            std::tuple{"damaged-signed.pdf", signedDamaged, false}}) {
    SCOPED_TRACE(name);
    const fs::path source = dir.path() / name, stamped = dir.path() / (std::string(name) + ".stamped.pdf");
    std::ofstream(source, std::ios::binary) << bytes;
    testing::internal::CaptureStdout();
    const Status result = addStampWithPython(source, stamped, dir.path() / "stamp.png", 1, 50, 100, 100, 50);
    testing::internal::GetCapturedStdout();
    if (stamps) {
      ASSERT_TRUE(result) << result.error().message;
      const auto boxes = ImageBoxes(stamped);
      ASSERT_EQ(boxes.size(), 1u);
      ASSERT_EQ(boxes[0].size(), 1u);
      ExpectBox(boxes[0][0], kExpectedBox);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find("the document is damaged and signed"), std::string::npos)
          << result.error().message;
      EXPECT_FALSE(fs::exists(stamped));
    }
  }
}

TEST(StampScript, LiteralsReadBackExactlyWhatWasGiven) {
  const std::vector<std::string> texts = {
      "quote \" and backslash \\",
      "line\nbreak\rreturn\ttab",
      "nul \0 escape \x1b delete \x7f"s,
      "тамга.pdf",
      "next line \u0085, no-break space \u00a0, line separator \u2028, right-to-left override \u202e",
      "private \ue000, last code point \U0010ffff, emoji \U0001f600",
      "not UTF-8: \xff \xc3 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
  };
  std::string script = "import os\nfor s in [";
  for (const auto& t : texts) {
    const std::string literal = PythonStringLiteral(t);
    // Nothing in the literal can end it early or hide in a log.
    for (const unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << literal;
    script += literal + ",";
  }
  script += "]:\n    print(os.fsencode(s).hex())\n";
  const auto run = RunProgram({"/usr/bin/python3", "-c", script}, {.mergeStderr = true});
  ASSERT_TRUE(run.status) << run.output;
  std::string expected;
  for (const auto& t : texts) expected += ToHex(AsBytes(t)) + "\n";
  EXPECT_EQ(run.output, expected);

  EXPECT_EQ(PythonStringLiteral("тамга \u202e"), "\"тамга \\u202e\"");
}

// A python3 that is a shell script.
void StandIn(const fs::path& dir, const std::string& body) {
  const fs::path file = dir / "python3";
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(StampScript, TheInterpreterSaysWhatHappened) {
  struct Case {
    const char* what;
    std::string standIn;  // empty: no python3 at all
    std::string error;    // empty: succeeds
    std::string printed;
  };
  const Case cases[] = {
      {"no python3", "", "python stamp алдаа: : exec: \"python3\": executable file not found in $PATH", ""},
      {"no PyMuPDF", "exec /usr/bin/python3 -S \"$@\"",
       "python stamp алдаа: pymupdf суулгаагүй байна: pip3 install pymupdf\n: exit status 1", ""},
      {"exactly two arguments", "printf '%s|' \"$#\" \"$1\"", "", "Stamp: 2|-c|\n"},
      {"both outputs in the order written", "echo out1; echo err1 >&2; echo out2", "", "Stamp: out1\nerr1\nout2\n"},
      {"a failure after output", "echo out1; echo err1 >&2; exit 3", "python stamp алдаа: out1\nerr1\n: exit status 3",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeDocument(dir.path() / "in.pdf", 1);
    if (!c.standIn.empty()) StandIn(dir.path(), c.standIn);
    ScopedPath path(c.standIn.empty() ? dir.path().string() : dir.path().string() + ":/usr/bin:/bin");
    testing::internal::CaptureStdout();
    const Status result =
        addStampWithPython(dir.path() / "in.pdf", dir.path() / "out.pdf", "stamp.png", 1, 0, 0, 10, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(StampScript, AnInterpreterNamedByItsPathIsNotLookedUp) {
  // As the Debian package builds it: /usr/bin/python3 whatever PATH holds.
  TempDir dir;
  MakeDocument(dir.path() / "in.pdf", 1);
  MakeStampFile(dir.path() / "stamp.png");
  ScopedPath path(dir.path().string());  // no interpreter on PATH at all
  testing::internal::CaptureStdout();
  const Status byPath = addStampWithPython(dir.path() / "in.pdf", dir.path() / "out.pdf", dir.path() / "stamp.png", 1,
                                           50, 100, 100, 50, kStampScriptTimeLimit, "/usr/bin/python3");
  const Status byName = addStampWithPython(dir.path() / "in.pdf", dir.path() / "again.pdf", dir.path() / "stamp.png",
                                           1, 50, 100, 100, 50, kStampScriptTimeLimit, "python3");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Stamp: OK\n");
  ASSERT_TRUE(byPath) << byPath.error().message;
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().message, "python stamp алдаа: : exec: \"python3\": executable file not found in $PATH");
}

// Gone, or dead and waiting for its parent (init) to collect it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name = line.rfind(')');
  return name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'Z';
}

TEST(StampScript, AHungInterpreterIsKilledWithEverythingItStarted) {
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  // The child outlives the interpreter: only a kill of the whole group ends it in time.
  StandIn(dir.path(), "echo $$ > '" + pids.string() + "'\n/bin/sleep 600 &\necho $! >> '" + pids.string() +
                          "'\necho started\n/bin/sleep 30");
  MakeDocument(dir.path() / "in.pdf", 1);
  ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  const Status result =
      addStampWithPython(dir.path() / "in.pdf", dir.path() / "out.pdf", "stamp.png", 1, 0, 0, 10, 10, 1s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "python stamp алдаа: started\n: signal: killed (time limit of 1 s exceeded)");

  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u);  // the interpreter and its background child
  for (const pid_t pid : started) {
    // SIGKILL has been sent to both; give the kernel a moment to carry it out.
    for (int i = 0; i < 200 && !Ended(pid); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Ended(pid)) << pid;
    if (!Ended(pid)) ::kill(pid, SIGKILL);  // leave nothing behind even when failing
  }
}

TEST(ProgramRunner, ThePlainFormKeepsStandardErrorApart) {
  // The form the certificate preview uses: only standard output is collected, and a failing
  // program's output is not kept.
  const auto ok = RunProgram({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->output, "out\n");
  const auto failed = RunProgram({"sh", "-c", "exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 4");
}

TEST(ProgramRunner, TheProgramGetsOnlyTheStandardStreams) {
  // Like the service's listening socket: a descriptor without close-on-exec. A viewer that
  // inherited it would hold the port after this process ended.
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(socket);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(socket.get()) +
                            " ] && echo inherited || echo closed; [ -e /proc/self/fd/0 ] && echo stdin";
  for (const RunOptions& options : {RunOptions{}, RunOptions{.mergeStderr = true, .timeLimit = 10s}}) {
    const auto run = RunProgram({"sh", "-c", probe}, options);
    ASSERT_TRUE(run.status) << run.status.error().message;
    EXPECT_EQ(run.output, "closed\nstdin\n");
  }
}

}  // namespace
}  // namespace orvel::pdf
