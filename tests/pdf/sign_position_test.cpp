// Positioned signing on SoftHSM: the stamp drawn, put on the chosen page by the stamp script
// (Debian's python3 with PyMuPDF), and the stamped copy signed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pdf/pdf_fixture.h"
#include "pdf/picture.h"
#include "pdf/sign_position.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// An image PyMuPDF finds on a page, in its top-left based units.
struct PlacedImage {
  int page = -1;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width = 0, height = 0;  // in pixels
  double pageHeight = 0;
};

class PositionedSigning : public test::PdfSigning {
 protected:
  void SetUp() override {
    PdfSigning::SetUp();
    // Debian's python3 has PyMuPDF; one found earlier on PATH may not.
    path_ = std::getenv("PATH");
    ::setenv("PATH", ("/usr/bin:" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    PdfSigning::TearDown();
  }

  std::vector<PlacedImage> ImagesIn(const fs::path& pdf) {
    const char* script =
        "import sys, fitz\n"
        "for i, page in enumerate(fitz.open(sys.argv[1])):\n"
        "  for info in page.get_image_info():\n"
        "    print(i, *info['bbox'], info['width'], info['height'], page.rect.height)\n";
    const auto out = test::RunCommand("/usr/bin/python3 -c \"" + std::string(script) + "\" " + pdf.string());
    std::vector<PlacedImage> images;
    std::istringstream lines(out.text);
    for (PlacedImage i; lines >> i.page >> i.x0 >> i.y0 >> i.x1 >> i.y1 >> i.width >> i.height >> i.pageHeight;) {
      images.push_back(i);
    }
    return images;
  }

  // Stamp files and stamped copies anywhere in the documents folder.
  std::vector<fs::path> Leftovers() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".stamp.png") || name.ends_with(".stamped.pdf") || name.ends_with(".tmp")) {
        found.push_back(e.path());
      }
    }
    return found;
  }

  static Bytes Picture() {
    auto png = EncodePng(Image(40, 20, Rgba{200, 30, 30, 255}));
    return png ? *png : Bytes{};
  }

  std::string path_;
};

TEST_F(PositionedSigning, StampLiesInTheChosenRectangleAndTheSignatureCoversIt) {
  const fs::path source = Document("two-pages.pdf", "--pages " + (test::kFixtures / "one-page-no-xref.pdf").string() +
                                                        " " + (test::kFixtures / "one-page-no-xref.pdf").string() + " --");
  const std::string before = ReadFile(source);
  const StampPosition position{.Page = 2, .X = 100, .Y = 100, .Width = 100, .Height = 50};
  auto r = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, position, true,
                              Picture(), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, dir_ / "two-pages.signed.pdf");
  EXPECT_EQ(ReadFile(source), before);
  const test::Verdict v = Verify(r->path);
  ExpectValid(v);
  // Page 2, 842 units high: the rectangle's top lies at 842 − 100 − 50 in PyMuPDF's units; the
  // stamp has two pixels per unit and is stretched over the rectangle.
  const auto images = ImagesIn(r->path);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].page, 1);
  EXPECT_DOUBLE_EQ(images[0].pageHeight, 842);
  EXPECT_NEAR(images[0].x0, 100, 0.01);
  EXPECT_NEAR(images[0].y0, 692, 0.01);
  EXPECT_NEAR(images[0].x1, 200, 0.01);
  EXPECT_NEAR(images[0].y1, 742, 0.01);
  EXPECT_EQ(images[0].width, 200);
  EXPECT_EQ(images[0].height, 100);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PositionedSigning, FailuresLeaveNoStampFilesAndNoSignedCopy) {
  const fs::path noPython = home_.path() / "no-python";
  fs::create_directories(noPython);
  const struct {
    const char* what;
    const char* pin;
    std::string serial;
    StampPosition position;
    const char* path;  // PATH for the run; null: the fixture's
    std::string error;
  } cases[] = {
      {"wrong PIN", "000000", test::User("alice").serialText, {.Page = 1, .Width = 50, .Height = 20}, nullptr,
       "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна."},
      {"no such certificate", test::kUserPin, "AAAA", {.Page = 1}, nullptr, "тоон гэрчилгээ олдсонгүй"},
      {"no python3", test::kUserPin, test::User("alice").serialText, {.Page = 1}, "",
       "python stamp алдаа: : exec: \"python3\": executable file not found in $PATH"},
      {"a page the document lacks", test::kUserPin, test::User("alice").serialText, {.Page = 3}, nullptr,
       "python stamp алдаа: "},
      {"a stamp too large", test::kUserPin, test::User("alice").serialText, {.Page = 1, .Width = 1e9, .Height = 50},
       nullptr, "stamp too large: 2000000000×100 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = Document("contract.pdf", "--object-streams=disable");
    const std::string before = ReadFile(source);
    if (c.path) ::setenv("PATH", (noPython.string() + c.path).c_str(), 1);
    auto r = SignApiPositionPDF(source, crypto::Pin(c.pin), c.serial, c.position, false, {}, {});
    ::setenv("PATH", ("/usr/bin:" + path_).c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_FALSE(fs::exists(dir_ / "contract.signed.pdf"));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(ReadFile(source), before);
    fs::remove(source);
  }
}

}  // namespace
}  // namespace orvel::pdf
