// Positioned signing on SoftHSM with both stamp engines: the stamp shown by the signature's own
// field in its update, or put into the page by the stamp script (Debian's python3 with
// PyMuPDF) and the stamped copy signed. PyMuPDF reads back where the stamp landed and what it
// shows; after an earlier signature, the revision walker reads what the update changed.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include "pdf/pdf_fixture.h"
#include "pdf/stamp/picture.h"
#include "pdf/sign_position.h"
#include "pdf/stamp/drawing.h"
#include "pdf/stamp/page.h"
#include "pdf/verify/revisions.h"
#include "pdf/writer/writer.h"
#include "support/openssl_helpers.h"
#include "support/software_signing.h"
#include "utils/fd.h"
#include "utils/pki.h"

namespace orvel::pdf {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

constexpr StampEngine kEngines[] = {StampEngine::Native, StampEngine::Python};

const char* EngineName(StampEngine engine) {
  return engine == StampEngine::Native ? "native" : "python";
}

// An image PyMuPDF finds on a page as it shows it, its page content and its annotations'
// appearances alike, in its units on the page as shown: turned by /Rotate, from the top-left
// corner of the visible area, y growing downwards.
struct PlacedImage {
  int page = -1;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width = 0, height = 0;  // in pixels
  double pageHeight = 0;
  bool upright = false;  // its top is up as the page is shown
  fs::path pixels;       // the image as PyMuPDF decodes it, saved as PNG
};

// The content of a sketched page: its text lies inside every visible area the tests give.
constexpr char kContent[] = "BT /F1 12 Tf 120 300 Td (ORVEL test document) Tj ET";
constexpr char kFont[] = "/Resources << /Font << /F1 5 0 R >> >>";

class PositionedSigning : public test::PdfSigning {
 protected:
  std::vector<PlacedImage> ImagesIn(const fs::path& pdf) {
    // PyMuPDF finds the image objects of a page's own resources only; one drawn by an
    // annotation's appearance is found by its digest among all of the document's images.
    const char* script =
        "import sys, fitz\n"
        "doc = fitz.open(sys.argv[1])\n"
        "xrefs = {}\n"
        "for x in range(1, doc.xref_length()):\n"
        "  if doc.xref_get_key(x, 'Subtype') == ('name', '/Image'):\n"
        "    xrefs[fitz.Pixmap(doc, x).digest] = x\n"
        "for i, page in enumerate(doc):\n"
        "  for n, info in enumerate(page.get_image_info(hashes=True)):\n"
        "    info['xref'] = xrefs[info['digest']]\n"
        "    r = fitz.Rect(info['bbox']) * page.rotation_matrix\n"
        "    m = fitz.Matrix(info['transform']) * page.rotation_matrix\n"
        "    upright = int(abs(m.b) < 1e-6 and abs(m.c) < 1e-6 and m.a > 0 and m.d > 0)\n"
        "    name = '%s.%d.%d.png' % (sys.argv[1], i, n)\n"
        "    fitz.Pixmap(doc, info['xref']).save(name)\n"
        "    print(i, r.x0, r.y0, r.x1, r.y1, info['width'], info['height'], page.rect.height, upright, name)\n";
    const auto out = test::RunCommand("/usr/bin/python3 -c \"" + std::string(script) + "\" " + pdf.string());
    std::vector<PlacedImage> images;
    std::istringstream lines(out.text);
    for (PlacedImage i; lines >> i.page >> i.x0 >> i.y0 >> i.x1 >> i.y1 >> i.width >> i.height >> i.pageHeight >>
                        i.upright >> i.pixels;) {
      images.push_back(i);
    }
    EXPECT_EQ(out.status, 0) << out.text;
    return images;
  }

  // Each page's text as PyMuPDF extracts it: the page's own content still finds its fonts.
  std::string TextOf(const fs::path& pdf, int page) {
    return test::RunCommand("/usr/bin/python3 -c \"import sys, fitz; doc = fitz.open(sys.argv[1]); "
                            "print(doc[int(sys.argv[2])].get_text().strip())\" " +
                            pdf.string() + " " + std::to_string(page))
        .text;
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

  // A document of one page whose page tree node and page hold the given entries, written by
  // qpdf from a sketch without a cross-reference table. Empty content: a page without /Contents.
  fs::path Sketched(const std::string& name, const std::string& pagesEntries, const std::string& pageEntries,
                    const std::string& content = kContent) {
    const fs::path sketch = dir_ / ("sketch-" + name);
    std::ofstream(sketch, std::ios::binary)
        << "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        << "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 " << pagesEntries << " >>\nendobj\n"
        << "3 0 obj\n<< /Type /Page /Parent 2 0 R " << (content.empty() ? "" : "/Contents 4 0 R ") << pageEntries
        << " >>\nendobj\n"
        << "4 0 obj\n<< /Length " << content.size() << " >>\nstream\n"
        << content << "\nendstream\nendobj\n"
        << "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
        << "trailer\n<< /Size 6 /Root 1 0 R >>\n%%EOF\n";
    const fs::path out = dir_ / name;
    const auto r = test::RunCommand("qpdf " + sketch.string() + " --object-streams=disable " + out.string());
    EXPECT_TRUE(r.status == 0 || r.status == 3) << r.text;
    fs::remove(sketch);
    return out;
  }

  static Bytes Picture() {
    auto png = EncodePng(Image(40, 20, Rgba{200, 30, 30, 255}));
    return png ? *png : Bytes{};
  }

  test::DebianPythonFirst python_;
};

// The stamp's colours as drawn for `certificate` at one of the moments, by rows.
bool ShowsTheStamp(const fs::path& pixels, ::X509* certificate, ByteView picture, std::time_t from, std::time_t to) {
  const Result<Image> seen = DecodePicture(ToBytes(ReadFile(pixels)));
  if (!seen) return false;
  const SignerInfo info = ExtractSignerInfo(certificate);
  for (const std::time_t moment : {from, to}) {
    const auto drawn = DrawStamp(picture, seen->width(), seen->height(), info.SN, info.G, info.O, info.OU, info.T,
                                 std::chrono::system_clock::from_time_t(moment));
    if (!drawn || drawn->width() != seen->width() || drawn->height() != seen->height()) continue;
    bool same = true;
    for (int y = 0; y < seen->height() && same; ++y) {
      for (int x = 0; x < seen->width() && same; ++x) {
        const Rgba a = seen->At(x, y), b = drawn->At(x, y);
        same = a.r == b.r && a.g == b.g && a.b == b.b;
      }
    }
    if (same) return true;
  }
  return false;
}

TEST_F(PositionedSigning, BothEnginesPutTheStampWhereThePageShowsTheRectangle) {
  const std::string fixture = (test::kFixtures / "one-page-no-xref.pdf").string();
  const std::string a4 = "/MediaBox [0 0 595 842] ";
  const struct {
    const char* what;
    fs::path document;
    std::uint32_t page;
    double top, bottom;  // of the stamp, on the page as shown, from its top; x runs from 100 to 200
    double pageHeight;   // as shown
  } cases[] = {
      // 842 units high: y = 100 and a height of 50 put the stamp's top at 842 − 100 − 50.
      {"page 2 of two", Document("two-pages.pdf", "--pages " + fixture + " " + fixture + " --"), 2, 692, 742, 842},
      {"a page turned a quarter", Sketched("quarter.pdf", "", a4 + kFont + " /Rotate 90"), 1, 445, 495, 595},
      {"a page upside down", Sketched("half.pdf", "", a4 + kFont + " /Rotate 180"), 1, 692, 742, 842},
      {"a page turned back a quarter", Sketched("back.pdf", "", a4 + kFont + " /Rotate -90"), 1, 445, 495, 595},
      {"a cropped page", Sketched("cropped.pdf", "", a4 + kFont + " /CropBox [50 100 400 700]"), 1, 450, 500, 600},
      {"a crop box beyond the media box",
       Sketched("overhang.pdf", "", a4 + kFont + " /CropBox [-50 -50 300 400]"), 1, 250, 300, 400},
      {"a media box away from the origin",
       Sketched("moved.pdf", "", std::string(kFont) + " /MediaBox [-100 -200 495 642]"), 1, 692, 742, 842},
      {"everything inherited, turned and cropped",
       Sketched("inherited.pdf", std::string("/MediaBox [0 0 842 595] /Rotate 90 ") + kFont,
                "/CropBox [100 50 700 550]"),
       1, 450, 500, 600},
      {"content that leaves its matrix scaled",
       Sketched("scaled.pdf", "", a4 + kFont, std::string("2 0 0 2 0 0 cm ") + kContent), 1, 692, 742, 842},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = ReadFile(c.document);
    std::vector<PlacedImage> placed;
    for (const StampEngine engine : kEngines) {
      SCOPED_TRACE(EngineName(engine));
      const fs::path source = dir_ / (std::string(EngineName(engine)) + "-" + c.document.filename().string());
      fs::copy_file(c.document, source, fs::copy_options::overwrite_existing);
      const StampPosition position{.Page = c.page, .X = 100, .Y = 100, .Width = 100, .Height = 50};
      const std::time_t from = std::time(nullptr);
      auto r = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText, position, true,
                                  Picture(), {}, engine);
      const std::time_t to = std::time(nullptr);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(fs::path(r->path), *SignedCopyPath(source.string()));
      EXPECT_EQ(ReadFile(source), before);
      EXPECT_EQ(ReadFile(r->path).substr(0, before.size()), before);
      ExpectValid(Verify(r->path));
      const auto images = ImagesIn(r->path);
      ASSERT_EQ(images.size(), 1u);
      const PlacedImage& image = images[0];
      EXPECT_EQ(image.page, static_cast<int>(c.page) - 1);
      EXPECT_NEAR(image.pageHeight, c.pageHeight, 0.01);
      EXPECT_NEAR(image.x0, 100, 0.01);
      EXPECT_NEAR(image.y0, c.top, 0.01);
      EXPECT_NEAR(image.x1, 200, 0.01);
      EXPECT_NEAR(image.y1, c.bottom, 0.01);
      EXPECT_TRUE(image.upright);
      // Two pixels per unit, stretched over the rectangle; the stamp as drawn at signing time.
      EXPECT_EQ(image.width, 200);
      EXPECT_EQ(image.height, 100);
      EXPECT_TRUE(ShowsTheStamp(image.pixels, r->certificate.get(), Picture(), from, to));
      EXPECT_EQ(TextOf(r->path, image.page), "ORVEL test document\n");
      EXPECT_TRUE(Leftovers().empty());
      placed.push_back(image);
    }
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_NEAR(placed[0].x0, placed[1].x0, 0.01);
    EXPECT_NEAR(placed[0].y0, placed[1].y0, 0.01);
    EXPECT_NEAR(placed[0].x1, placed[1].x1, 0.01);
    EXPECT_NEAR(placed[0].y1, placed[1].y1, 0.01);
  }
}

// What the service checks before its prompt: the rectangle on the page as a person sees it,
// turned by /Rotate and cut to the visible area, at least a point a side.
TEST_F(PositionedSigning, AStampMustLieOnThePageAsShown) {
  const std::string a4 = "/MediaBox [0 0 595 842] ";
  const fs::path upright = Sketched("upright.pdf", "", a4 + kFont);
  const fs::path quarter = Sketched("quarter.pdf", "", a4 + kFont + " /Rotate 90");
  const fs::path cropped = Sketched("cropped.pdf", "", a4 + kFont + " /CropBox [50 100 400 700]");
  const fs::path overhang = Sketched("overhang.pdf", "", a4 + kFont + " /CropBox [-50 -50 300 400]");
  const fs::path inherited = Sketched("inherited.pdf", std::string("/MediaBox [0 0 842 595] /Rotate 90 ") + kFont,
                                      "/CropBox [100 50 700 550]");
  const std::string off = "stamp off the page: page 1 is shown ";
  const std::string small = "stamp size out of range: width and height must be at least 1 point";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    fs::path document;
    StampPosition position;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the whole page", upright, {.Page = 1, .X = 0, .Y = 0, .Width = 595, .Height = 842}, ""},
      {"a hundredth of a point past the edge, as rounding leaves it", upright,
       {.Page = 1, .X = 445.005, .Y = -0.005, .Width = 150, .Height = 60}, ""},
      {"past the right edge", upright, {.Page = 1, .X = 446, .Y = 0, .Width = 150, .Height = 60},
       off + "595 × 842 points, and the stamp must lie within it (x and y from 0, x + width up to 595, y + height "
             "up to 842)"},
      {"past the top", upright, {.Page = 1, .X = 0, .Y = 800, .Width = 150, .Height = 60}, off + "595 × 842 points"},
      {"beyond the page", upright, {.Page = 1, .X = 5000, .Y = 5000, .Width = 150, .Height = 60},
       off + "595 × 842 points"},
      {"below and left of the page", upright, {.Page = 1, .X = -200, .Y = -100, .Width = 150, .Height = 60},
       off + "595 × 842 points"},
      {"x = 1e300", upright, {.Page = 1, .X = 1e300, .Y = 0, .Width = 150, .Height = 60}, off + "595 × 842 points"},
      {"x = -1e300", upright, {.Page = 1, .X = -1e300, .Y = 0, .Width = 150, .Height = 60}, off + "595 × 842 points"},
      {"x that is not a number", upright, {.Page = 1, .X = nan, .Y = 0, .Width = 150, .Height = 60},
       off + "595 × 842 points"},
      {"width = 1e-300", upright, {.Page = 1, .X = 0, .Y = 0, .Width = 1e-300, .Height = 60}, small},
      {"a height just under a point", upright, {.Page = 1, .X = 0, .Y = 0, .Width = 10, .Height = 0.99}, small},
      {"a height that is not a number", upright, {.Page = 1, .X = 0, .Y = 0, .Width = 10, .Height = nan}, small},
      {"a point square", upright, {.Page = 1, .X = 0, .Y = 0, .Width = 1, .Height = 1}, ""},
      {"page 2 of 1", upright, {.Page = 2, .X = 0, .Y = 0, .Width = 10, .Height = 10},
       "page out of range: 2 (the document has 1 pages)"},
      // Turned a quarter, the page shows 842 wide and 595 high.
      {"wide on a turned page", quarter, {.Page = 1, .X = 700, .Y = 100, .Width = 100, .Height = 50}, ""},
      {"high on a turned page", quarter, {.Page = 1, .X = 100, .Y = 560, .Width = 100, .Height = 50},
       off + "842 × 595 points"},
      {"within the crop box", cropped, {.Page = 1, .X = 250, .Y = 550, .Width = 100, .Height = 50}, ""},
      {"inside the media box, outside the crop box", cropped,
       {.Page = 1, .X = 300, .Y = 100, .Width = 100, .Height = 50}, off + "350 × 600 points"},
      {"a crop box beyond the media box shows only their overlap", overhang,
       {.Page = 1, .X = 0, .Y = 360, .Width = 100, .Height = 50}, off + "300 × 400 points"},
      {"an inherited turn over a crop box", inherited, {.Page = 1, .X = 400, .Y = 500, .Width = 100, .Height = 100},
       ""},
      {"past an inherited turn over a crop box", inherited,
       {.Page = 1, .X = 450, .Y = 100, .Width = 100, .Height = 50}, off + "500 × 600 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto document = DocumentToSign::Open(c.document.string(), "document");
    ASSERT_TRUE(document) << document.error().message;
    const Status checked = CheckStampRequest(c.position, *document, false, {});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().message.starts_with(c.error)) << checked.error().message;
    }
  }
}

TEST_F(PositionedSigning, StampingKeepsEarlierSignaturesAndTheEncryption) {
  const std::string alice = test::User("alice").serialText;
  enum Earlier { Unsigned, Approved, Certified };
  const struct {
    const char* what;
    const char* options;  // for qpdf
    Earlier signedBefore;
  } cases[] = {
      {"an approval signature", "--object-streams=disable", Approved},
      {"a certification signature", "--object-streams=generate", Certified},
      {"encryption that forbids printing, changes and copying",
       "--encrypt '' owner 256 --print=none --modify=none --extract=n --", Unsigned},
      {"RC4 encryption", "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --modify=none --", Unsigned},
      {"AES-128 encryption", "--encrypt '' owner 128 --use-aes=y --print=low --", Unsigned},
  };
  for (const auto& c : cases) {
    for (const StampEngine engine : kEngines) {
      SCOPED_TRACE(std::string(c.what) + ", " + EngineName(engine));
      fs::path source = Document("source.pdf", c.options);
      if (c.signedBefore != Unsigned) {
        ASSERT_TRUE(c.signedBefore == Approved ? SignApiPDF(source, crypto::Pin(test::kUserPin), alice, {}).has_value()
                                               : SignPDF(source, crypto::Pin(test::kUserPin), alice, {}).has_value());
        fs::rename(dir_ / "source.signed.pdf", dir_ / "earlier.pdf");
        source = dir_ / "earlier.pdf";
      }
      const std::string before = ReadFile(source);
      const std::time_t from = std::time(nullptr);
      auto r = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("bob").serialText,
                                  {.Page = 1, .X = 100, .Y = 100, .Width = 100, .Height = 50}, false, {}, {}, engine);
      const std::time_t to = std::time(nullptr);
      ASSERT_TRUE(r) << r.error().message;
      const std::string after = ReadFile(r->path);
      EXPECT_EQ(after.substr(0, before.size()), before);
      const test::Verdict v = Verify(r->path);
      ExpectValid(v, c.signedBefore == Unsigned ? 1 : 2);
      // The stamp's image and content stream read back through the document's encryption.
      const auto images = ImagesIn(r->path);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_NEAR(images[0].y0, 692, 0.01);
      EXPECT_TRUE(ShowsTheStamp(images[0].pixels, r->certificate.get(), {}, from, to));
      EXPECT_EQ(TextOf(r->path, 0), "ORVEL test document\n");
      // The same encryption, permissions included.
      EXPECT_EQ(test::RunCommand("qpdf --show-encryption " + r->path).text,
                test::RunCommand("qpdf --show-encryption " + source.string()).text);
      fs::remove(source);
      fs::remove(r->path);
    }
  }
}

// What the stamp's update may define after a signature, read from the files before and after:
// the new signature's value, its field and widget on the page, the widget's appearance and its
// image (with its soft mask), the page rewritten only to list the widget, the form's field
// list, and a cross-reference stream's own object. No page's content changes.
void ExpectOnlyANewFieldAfter(const fs::path& before, const fs::path& after, const Revision& update,
                              std::uint32_t pageNumber) {
  QPDF old, now;
  old.processFile(before.c_str());
  now.processFile(after.c_str());
  QPDFObjectHandle page = FindPage(now, pageNumber);
  QPDFObjectHandle oldPage = old.getObjectByObjGen(page.getObjGen());
  QPDFObjectHandle annots = page.getKey("/Annots");
  ASSERT_TRUE(annots.isArray());
  QPDFObjectHandle widget = annots.getArrayItem(annots.getArrayNItems() - 1);

  // The widget: a signature field on the page, printed, drawn by an appearance whose box is its
  // rectangle.
  EXPECT_TRUE(widget.getKey("/FT").isNameAndEquals("/Sig"));
  EXPECT_TRUE(widget.getKey("/Subtype").isNameAndEquals("/Widget"));
  EXPECT_EQ(widget.getKey("/P").getObjGen(), page.getObjGen());
  const long long flags = widget.getKey("/F").getIntValue();
  EXPECT_EQ(flags & 4, 4);              // Print
  EXPECT_EQ(flags & (1 | 2 | 32), 0);  // neither Invisible, Hidden nor NoView
  QPDFObjectHandle form = widget.getKey("/AP").getKey("/N");
  ASSERT_TRUE(form.isStream());
  EXPECT_TRUE(form.getDict().getKey("/Subtype").isNameAndEquals("/Form"));
  EXPECT_EQ(form.getDict().getKey("/BBox").unparse(), widget.getKey("/Rect").unparse());
  QPDFObjectHandle image = form.getDict().getKey("/Resources").getKey("/XObject").getKey("/Stamp");
  ASSERT_TRUE(image.isStream());

  std::set<int> added = {widget.getKey("/V").getObjectID(), widget.getObjectID(), form.getObjectID(),
                         image.getObjectID()};
  if (QPDFObjectHandle mask = image.getDict().getKey("/SMask"); mask.isStream()) added.insert(mask.getObjectID());
  for (const int id : added) EXPECT_TRUE(old.getObjectByID(id, 0).isNull()) << "object " << id << " is not new";
  std::set<int> rewritten = {page.getObjectID()};
  QPDFObjectHandle acroForm = now.getRoot().getKey("/AcroForm");
  rewritten.insert(acroForm.isIndirect() ? acroForm.getObjectID() : now.getRoot().getObjectID());
  std::set<int> defined;
  for (const DefinedObject& o : update.objects) {
    defined.insert(o.id.number);
    QPDFObjectHandle object = now.getObjectByID(o.id.number, o.id.generation);
    const bool ownSection = object.isStream() && object.getDict().getKey("/Type").isNameAndEquals("/XRef");
    EXPECT_TRUE(added.contains(o.id.number) || rewritten.contains(o.id.number) || ownSection)
        << "the update defines object " << o.id.number << ": " << object.unparseResolved().substr(0, 200);
  }
  for (const int id : added) EXPECT_TRUE(defined.contains(id)) << "object " << id << " is not in the update";

  // No page's content stream is in the update, and no page's /Contents changed.
  for (QPDFObjectHandle p : now.getAllPages()) {
    QPDFObjectHandle contents = p.getKey("/Contents");
    std::vector<QPDFObjectHandle> streams = contents.isArray() ? contents.getArrayAsVector()
                                                               : std::vector<QPDFObjectHandle>{contents};
    for (QPDFObjectHandle stream : streams) {
      EXPECT_FALSE(stream.isIndirect() && defined.contains(stream.getObjectID())) << "content " << stream.unparse();
    }
    EXPECT_EQ(contents.unparse(), old.getObjectByObjGen(p.getObjGen()).getKey("/Contents").unparse());
  }
  // The page: every entry as it was, but /Annots, which gained the widget at its end.
  std::set<std::string> keys = page.getKeys();
  for (const std::string& key : oldPage.getKeys()) keys.insert(key);
  keys.erase("/Annots");
  for (const std::string& key : keys) EXPECT_EQ(page.getKey(key).unparse(), oldPage.getKey(key).unparse()) << key;
  std::vector<std::string> expected, seen;
  QPDFObjectHandle oldAnnots = oldPage.getKey("/Annots");
  for (int i = 0; oldAnnots.isArray() && i < oldAnnots.getArrayNItems(); ++i) {
    expected.push_back(oldAnnots.getArrayItem(i).unparse());
  }
  expected.push_back(widget.unparse());
  for (int i = 0; i < annots.getArrayNItems(); ++i) seen.push_back(annots.getArrayItem(i).unparse());
  EXPECT_EQ(seen, expected);
}

// A stamp on a document signed before: validators that look at what each update changed keep
// the earlier signature valid only when the update adds a signature field with its widget and
// appearance, and no page content. The script's engine hands such a document to the writer, so
// it runs no interpreter (none is on PATH).
TEST_F(PositionedSigning, AStampAfterASignatureAddsOnlyAFieldWithItsWidgetAndAppearance) {
  const std::string alice = test::User("alice").serialText;
  using Signing = std::function<bool(const fs::path& source, const fs::path& copy)>;
  const Signing approved = [&](const fs::path& source, const fs::path& copy) {
    auto r = SignApiPDF(source, crypto::Pin(test::kUserPin), alice, {});
    if (!r) return false;
    fs::rename(r->path, copy);
    return true;
  };
  const auto certified = [](int permission) -> Signing {
    return [permission](const fs::path& source, const fs::path& copy) {
      SignatureSettings settings;
      settings.kind = SignatureKind::Certification;
      settings.permission = permission;
      return test::SignInSoftware(source, copy, settings).has_value();
    };
  };
  const struct {
    const char* what;
    const char* options;  // for qpdf
    Signing sign;
  } cases[] = {
      {"approval-signed", "--object-streams=disable", approved},
      {"certified, form filling and signing allowed (P=2)", "--object-streams=generate", certified(2)},
      {"certified, annotations allowed too (P=3)", "--object-streams=disable", certified(3)},
      {"encrypted and approval-signed", "--encrypt '' owner 256 --", approved},
  };
  const fs::path noPython = home_.path() / "no-python";
  fs::create_directories(noPython);
  for (const auto& c : cases) {
    for (const StampEngine engine : kEngines) {
      SCOPED_TRACE(std::string(c.what) + ", " + EngineName(engine));
      const fs::path source = Document("source.pdf", c.options), earlier = dir_ / "earlier.pdf";
      ASSERT_TRUE(c.sign(source, earlier));
      const std::string before = ReadFile(earlier);
      ::setenv("PATH", noPython.c_str(), 1);
      auto r = SignApiPositionPDF(earlier, crypto::Pin(test::kUserPin), test::User("bob").serialText,
                                  {.Page = 1, .X = 100, .Y = 100, .Width = 100, .Height = 50}, true, Picture(), {},
                                  engine);
      ::setenv("PATH", ("/usr/bin:" + python_.original()).c_str(), 1);
      ASSERT_TRUE(r) << r.error().message;
      ExpectValid(Verify(r->path), 2);
      EXPECT_TRUE(Verify(r->path, 0).cmsVerifies);  // the earlier signature, over its own range

      // The earlier signature covers the file as it was, which is the last revision but one.
      auto signedCopy = OpenRegularFile(r->path);
      ASSERT_TRUE(signedCopy);
      auto list = ReadRevisions(signedCopy->get(), fs::file_size(r->path));
      ASSERT_TRUE(list) << list.error().message;
      EXPECT_TRUE(list->complete);
      ASSERT_GE(list->revisions.size(), 2u);
      EXPECT_EQ(list->revisions[list->revisions.size() - 2].end, before.size());
      const Revision& update = list->revisions.back();
      EXPECT_TRUE(update.parsed);
      EXPECT_TRUE(update.freed.empty());
      ExpectOnlyANewFieldAfter(earlier, r->path, update, 1);

      const auto images = ImagesIn(r->path);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_NEAR(images[0].x0, 100, 0.01);
      EXPECT_NEAR(images[0].y0, 692, 0.01);
      EXPECT_NEAR(images[0].x1, 200, 0.01);
      EXPECT_NEAR(images[0].y1, 742, 0.01);
      // Printed too: poppler's print path draws only the annotations marked for printing.
      const fs::path printed = dir_ / "printed.pdf";
      ASSERT_EQ(test::RunCommand("pdftocairo -pdf " + r->path + " " + printed.string()).status, 0);
      const std::string printedImages = test::RunCommand("pdfimages -list " + printed.string()).text;
      EXPECT_TRUE(std::regex_search(printedImages, std::regex(R"(\n\s*1\s+\d+\s+image\s+200\s+100\s)"))) << printedImages;
      fs::remove(earlier);
      fs::remove(r->path);
    }
  }
}

// A certification that allows no changes (DocMDP permission 1) takes no further signature:
// refused before the token is taken, so a PIN that is wrong is never tried.
TEST_F(PositionedSigning, ADocumentCertifiedForNoChangesIsRefusedBeforeTheToken) {
  const fs::path locked = dir_ / "locked.pdf";
  SignatureSettings settings;
  settings.kind = SignatureKind::Certification;
  settings.permission = 1;
  ASSERT_TRUE(test::SignInSoftware(Document("source.pdf", "--object-streams=disable"), locked, settings));
  const std::string refusal =
      "pdf: the document is certified with no changes allowed (DocMDP permission 1): it cannot be signed";
  const StampPosition position{.Page = 1, .X = 100, .Y = 100, .Width = 100, .Height = 50};
  auto document = DocumentToSign::Open(locked.string(), "document");
  ASSERT_TRUE(document) << document.error().message;
  const Status checked = CheckStampRequest(position, *document, false, {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, refusal);
  for (const StampEngine engine : kEngines) {
    SCOPED_TRACE(EngineName(engine));
    auto r = SignApiPositionPDF(locked, crypto::Pin("000000"), test::User("alice").serialText, position, false, {},
                                {}, engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, refusal);
  }
  auto plain = SignApiPDF(locked, crypto::Pin("000000"), test::User("alice").serialText, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, refusal);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(fs::exists(dir_ / "locked.signed.pdf"));
}

TEST_F(PositionedSigning, OddSourcesAreStampedAndSignedByBothEngines) {
  const std::string classic = ReadFile(Document("classic.pdf", "--object-streams=disable"));
  const struct {
    const char* what;
    std::function<fs::path()> make;
    bool keepsItsBytes;  // false: PyMuPDF repairs the document and writes it anew
  } cases[] = {
      {"a cross-reference stream and object streams",
       [&] { return Document("xref-stream.pdf", "--object-streams=generate"); }, true},
      {"a linearized document", [&] { return Document("linearized.pdf", "--linearize"); }, true},
      {"bytes before the header",
       [&] {
         std::ofstream(dir_ / "junk.pdf", std::ios::binary) << std::string(300, '#') << "\n" << classic;
         return dir_ / "junk.pdf";
       },
       false},
      {"no cross-reference section at all",
       [&] {
         fs::copy_file(test::kFixtures / "one-page-no-xref.pdf", dir_ / "damaged.pdf");
         return dir_ / "damaged.pdf";
       },
       false},
      {"a page without content", [&] { return Sketched("blank.pdf", "", "/MediaBox [0 0 595 842]", ""); }, true},
  };
  for (const auto& c : cases) {
    for (const StampEngine engine : kEngines) {
      SCOPED_TRACE(std::string(c.what) + ", " + EngineName(engine));
      const fs::path source = c.make();
      const std::string before = ReadFile(source);
      auto r = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                                  {.Page = 1, .X = 10, .Y = 20, .Width = 60, .Height = 30}, false, {}, {}, engine);
      ASSERT_TRUE(r) << r.error().message;
      if (c.keepsItsBytes || engine == StampEngine::Native) {
        EXPECT_EQ(ReadFile(r->path).substr(0, before.size()), before);
      }
      ExpectValid(Verify(r->path));
      const auto images = ImagesIn(r->path);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_NEAR(images[0].x0, 10, 0.01);
      EXPECT_NEAR(images[0].y1, images[0].pageHeight - 20, 0.01);
      fs::remove(source);
      fs::remove(r->path);
    }
  }
}

TEST_F(PositionedSigning, ASecondStampOnTheSamePageKeepsTheFirst) {
  for (const StampEngine engine : kEngines) {
    SCOPED_TRACE(EngineName(engine));
    const fs::path source = Document("twice.pdf", "--object-streams=disable");
    auto first = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                                    {.Page = 1, .X = 50, .Y = 50, .Width = 100, .Height = 50}, false, {}, {}, engine);
    ASSERT_TRUE(first) << first.error().message;
    const fs::path again = dir_ / "again.pdf";
    fs::rename(first->path, again);
    auto second = SignApiPositionPDF(again, crypto::Pin(test::kUserPin), test::User("bob").serialText,
                                     {.Page = 1, .X = 300, .Y = 50, .Width = 100, .Height = 50}, false, {}, {}, engine);
    ASSERT_TRUE(second) << second.error().message;
    ExpectValid(Verify(second->path), 2);
    const auto images = ImagesIn(second->path);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_NEAR(std::min(images[0].x0, images[1].x0), 50, 0.01);
    EXPECT_NEAR(std::max(images[0].x0, images[1].x0), 300, 0.01);
    fs::remove(again);
    fs::remove(second->path);
  }
}

TEST_F(PositionedSigning, AStampWithAlphaKeepsItAsASoftMaskThroughTheEncryption) {
  // Stamps are drawn opaque on white; a picture with alpha is what the soft mask is for.
  Image image(3, 2, Rgba{10, 20, 30, 255});
  image.Set(1, 0, Rgba{40, 50, 60, 0});
  image.Set(2, 1, Rgba{200, 100, 50, 128});
  const PageStamp stamp{.page = 1, .x = 100, .y = 100, .width = 30, .height = 20, .image = &image};

  for (const char* options : {"--object-streams=disable", "--encrypt '' owner 256 --",
                              "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --"}) {
    SCOPED_TRACE(options);
    const fs::path source = Document("translucent.pdf", options);
    const fs::path copy = dir_ / "translucent.signed.pdf";
    ASSERT_TRUE(test::SignInSoftware(source, copy, {}, &stamp));
    ExpectValid(Verify(copy));
    // The one image the page shows: its colours and its alpha, row by row, as PyMuPDF decodes
    // the image and its mask.
    const auto read = test::RunCommand(
        "/usr/bin/python3 -c \"import sys, fitz; doc = fitz.open(sys.argv[1]); (info,) = doc[0].get_image_info(); "
        "(x,) = [x for x in range(1, doc.xref_length()) if doc.xref_get_key(x, 'SMask')[0] == 'xref']; "
        "mask = doc.extract_image(x)['smask']; "
        "print(fitz.Pixmap(doc, x).samples.hex(), fitz.Pixmap(doc, mask).samples.hex())\" " +
        copy.string());
    EXPECT_EQ(read.text, "0a141e28323c0a141e0a141e0a141ec86432 ff00ffffff80\n");
  }
}

TEST_F(PositionedSigning, TheNativeEngineRunsNothingAndWritesOnlyTheSignedCopy) {
  // A python3 that leaves a mark when it runs, alone on PATH.
  const fs::path bin = home_.path() / "bin", mark = home_.path() / "python-ran";
  fs::create_directories(bin);
  std::ofstream(bin / "python3") << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
  fs::permissions(bin / "python3", fs::perms::owner_all);
  const fs::path source = Document("quiet.pdf", "--object-streams=disable");
  ::setenv("PATH", bin.c_str(), 1);

  // Every name made in the documents folder while it signs.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto r = SignApiPositionPDF(source, crypto::Pin(test::kUserPin), test::User("alice").serialText,
                              {.Page = 1, .X = 100, .Y = 100, .Width = 100, .Height = 50}, false, {}, {},
                              StampEngine::Native);
  std::vector<std::string> made;
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      made.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  ::setenv("PATH", ("/usr/bin:" + python_.original()).c_str(), 1);

  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(mark));
  // The signed copy, put in place from a file without a name or from a hidden temporary one;
  // nothing else.
  ASSERT_FALSE(made.empty());
  for (const std::string& name : made) {
    EXPECT_TRUE(name == "quiet.signed.pdf" || (name.starts_with(".quiet.signed.pdf.") && name.ends_with(".tmp")))
        << name;
  }
  EXPECT_EQ(made.back(), "quiet.signed.pdf");
  ExpectValid(Verify(r->path));
  EXPECT_EQ(ImagesIn(r->path).size(), 1u);
}

TEST_F(PositionedSigning, FailuresLeaveNoStampFilesAndNoSignedCopy) {
  const fs::path noPython = home_.path() / "no-python";
  fs::create_directories(noPython);
  const std::string alice = test::User("alice").serialText;
  struct Case {
    const char* what;
    StampEngine engine;
    const char* pin;
    std::string serial;
    StampPosition position;
    const char* path;  // PATH for the run; null: the fixture's
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong PIN", StampEngine::Python, "000000", alice, {.Page = 1, .Width = 50, .Height = 20}, nullptr,
       "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна."},
      {"wrong PIN", StampEngine::Native, "000000", alice, {.Page = 1, .Width = 50, .Height = 20}, nullptr,
       "failed to replace signature: failed to create signature: add signer chain: Пин код буруу байна."},
      {"no such certificate", StampEngine::Python, test::kUserPin, "AAAA", {.Page = 1, .Width = 50, .Height = 20},
       nullptr, "тоон гэрчилгээ олдсонгүй"},
      {"no such certificate", StampEngine::Native, test::kUserPin, "AAAA", {.Page = 1, .Width = 50, .Height = 20},
       nullptr, "тоон гэрчилгээ олдсонгүй"},
      {"no python3", StampEngine::Python, test::kUserPin, alice, {.Page = 1, .Width = 50, .Height = 20}, "",
       "python stamp алдаа: : exec: \"python3\": executable file not found in $PATH"},
  };
  // Refused before the token is taken, by both engines: a PIN that is wrong is never tried.
  const struct {
    const char* what;
    StampPosition position;
    std::string error;
  } misplaced[] = {
      {"a page the document lacks", {.Page = 3, .Width = 5, .Height = 5},
       "page out of range: 3 (the document has 1 pages)"},
      {"page 0", {.Page = 0, .Width = 5, .Height = 5}, "page out of range: 0 (the document has 1 pages)"},
      {"a rectangle without area", {.Page = 1, .Width = 5, .Height = 0},
       "stamp size out of range: width and height must be at least 1 point"},
      {"a rectangle that is not finite", {.Page = 1, .X = std::numeric_limits<double>::infinity(), .Width = 5, .Height = 5},
       "stamp off the page: page 1 is shown 595 × 842 points"},
      {"a stamp wider than the page", {.Page = 1, .Width = 1e9, .Height = 50},
       "stamp off the page: page 1 is shown 595 × 842 points"},
      {"a stamp beyond the page", {.Page = 1, .X = 5000, .Y = 5000, .Width = 50, .Height = 20},
       "stamp off the page: page 1 is shown 595 × 842 points"},
  };
  for (const auto& m : misplaced) {
    for (const StampEngine engine : kEngines) {
      cases.push_back({m.what, engine, "000000", alice, m.position, nullptr, m.error});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + EngineName(c.engine));
    const fs::path source = Document("contract.pdf", "--object-streams=disable");
    const std::string before = ReadFile(source);
    if (c.path) ::setenv("PATH", (noPython.string() + c.path).c_str(), 1);
    auto r = SignApiPositionPDF(source, crypto::Pin(c.pin), c.serial, c.position, false, {}, {}, c.engine);
    ::setenv("PATH", ("/usr/bin:" + python_.original()).c_str(), 1);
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
