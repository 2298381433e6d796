#include "pdf/stamp/page.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "utils/text.h"

namespace orvel::pdf {
namespace {

// A page without a usable MediaBox is US Letter, as readers show it.
constexpr Box kLetter = {0, 0, 612, 792};

// How far a stamp may reach past the page's edge: a web page computes its rectangle from the
// page as it drew it, in floating point, and rounds.
constexpr double kEdgeAllowance = 0.01;

// A finite page size for a message: at most three decimals, none when whole ("595.276", "842").
std::string PointsText(double value) {
  std::string text = FixedDecimal(std::abs(value) < 1e15 ? std::round(value * 1000) / 1000 : value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// An inheritable page attribute (§7.7.3.4): the page's own, or the nearest ancestor's.
QPDFObjectHandle Inherited(QPDFObjectHandle page, const char* key) {
  std::set<QPDFObjGen> seen;
  for (QPDFObjectHandle node = page; node.isDictionary(); node = node.getKey("/Parent")) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle value = node.getKey(key);
    if (!value.isNull()) return value;
  }
  return QPDFObjectHandle::newNull();
}

std::optional<Box> ReadBox(QPDFObjectHandle array) {
  if (!array.isArray() || array.getArrayNItems() < 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = array.getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return Box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

std::string MatrixText(const Matrix& m) {
  std::string out;
  for (const double v : m) out += FixedDecimal(v) + " ";
  return out + "cm";
}

// The rectangle that the matrix maps the unit square onto, as "[x0 y0 x1 y1]": the image's
// place in user space, which the page's turn keeps a rectangle.
std::string RectText(const Matrix& m) {
  const auto [a, b, c, d, e, f] = m;
  const double xs[] = {e, e + a, e + c, e + a + c}, ys[] = {f, f + b, f + d, f + b + d};
  const auto [x0, x1] = std::minmax_element(std::begin(xs), std::end(xs));
  const auto [y0, y1] = std::minmax_element(std::begin(ys), std::end(ys));
  std::string rect = "[";
  rect += FixedDecimal(*x0) + " " + FixedDecimal(*y0) + " " + FixedDecimal(*x1) + " " + FixedDecimal(*y1);
  return rect + "]";
}

Result<std::string> Deflate(const std::string& data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return Fail("pdf: the stamp's image cannot be compressed");
  }
  out.resize(length);
  return out;
}

// A stream object's body: its dictionary entries, /Length, and the data, encrypted for `id`.
std::string StreamBody(QPDFObjGen id, const std::string& entries, std::string data, const StringCrypt& crypt) {
  data = crypt.ApplyToStream(id, std::move(data));
  return "<<" + entries + "/Length " + std::to_string(data.size()) + "\n>>\nstream\n" + data + "\nendstream";
}

// One channel group of the image, top row first as PDF images are: the colour or the alpha.
std::string Samples(const Image& image, bool alpha) {
  std::string out;
  out.reserve(static_cast<size_t>(image.width()) * static_cast<size_t>(image.height()) * (alpha ? 1 : 3));
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* row = image.Row(y);
    for (int x = 0; x < image.width(); ++x) {
      const std::uint8_t* p = row + static_cast<size_t>(x) * 4;
      if (alpha) {
        out += static_cast<char>(p[3]);
      } else {
        out.append(reinterpret_cast<const char*>(p), 3);
      }
    }
  }
  return out;
}

Result<std::string> ImageBody(QPDFObjGen id, const Image& image, bool alpha, QPDFObjGen mask,
                              const StringCrypt& crypt) {
  auto data = Deflate(Samples(image, alpha));
  if (!data) return Fail(data.error());
  std::string entries = "/Type /XObject\n/Subtype /Image\n/Width " + std::to_string(image.width()) + "\n/Height " +
                        std::to_string(image.height()) + "\n/ColorSpace " + (alpha ? "/DeviceGray" : "/DeviceRGB") +
                        "\n/BitsPerComponent 8\n/Filter /FlateDecode\n";
  if (mask.getObj() != 0) entries += "/SMask " + Ref(mask) + "\n";
  return StreamBody(id, entries, std::move(*data), crypt);
}

// Calls `page` with each page of the page tree in order until it answers true, and gives that
// page (a null object when none did). Depth first without recursion, which a document would
// control. Nodes are entered once, so a tree that loops ends; a page listed twice counts twice,
// as readers show it.
QPDFObjectHandle WalkPages(QPDF& reader, const std::function<bool(QPDFObjectHandle)>& page) {
  QPDFObjectHandle root = reader.getRoot().getKey("/Pages");
  struct Level {
    QPDFObjectHandle kids;
    int next = 0;
  };
  std::vector<Level> stack;
  std::set<QPDFObjGen> entered;
  const auto visit = [&](QPDFObjectHandle node) -> bool {
    if (!node.isDictionary()) return false;
    if (QPDFObjectHandle kids = node.getKey("/Kids"); kids.isArray()) {
      if (!node.isIndirect() || entered.insert(node.getObjGen()).second) stack.push_back({kids});
      return false;
    }
    return page(node);
  };
  if (visit(root)) return root;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.kids.getArrayNItems()) {
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
    if (visit(kid)) return kid;
  }
  return QPDFObjectHandle::newNull();
}

}  // namespace

QPDFObjectHandle FindPage(QPDF& reader, std::uint32_t number) {
  std::uint32_t count = 0;
  return number == 0 ? QPDFObjectHandle::newNull()
                     : WalkPages(reader, [&](QPDFObjectHandle) { return ++count == number; });
}

std::uint32_t PageCount(QPDF& reader) {
  std::uint32_t count = 0;
  WalkPages(reader, [&](QPDFObjectHandle) {
    ++count;
    return false;
  });
  return count;
}

Matrix StampMatrix(const Box& box, int rotate, double x, double y, double width, double height) {
  const auto [x0, y0, x1, y1] = box;
  // A point (u, v) of the page as shown lies at these user space coordinates; the image's unit
  // square runs from (x, y) over (x + width, y + height) there.
  switch (rotate) {
    case 90: return {0, width, -height, 0, x1 - y, y0 + x};  // shown = (py − y0, x1 − px)
    case 180: return {-width, 0, 0, -height, x1 - x, y1 - y};
    case 270: return {0, -width, height, 0, x0 + y, y1 - x};  // shown = (y1 − py, px − x0)
    default: return {width, 0, 0, height, x0 + x, y0 + y};
  }
}

Box VisibleBox(QPDFObjectHandle page) {
  const Box media = ReadBox(Inherited(page, "/MediaBox")).value_or(kLetter);
  const std::optional<Box> crop = ReadBox(Inherited(page, "/CropBox"));
  if (!crop) return media;
  const Box both = {std::max(media[0], (*crop)[0]), std::max(media[1], (*crop)[1]), std::min(media[2], (*crop)[2]),
                    std::min(media[3], (*crop)[3])};
  return both[0] < both[2] && both[1] < both[3] ? both : media;
}

int PageRotation(QPDFObjectHandle page) {
  QPDFObjectHandle rotate = Inherited(page, "/Rotate");
  if (!rotate.isInteger()) return 0;
  const long long degrees = ((rotate.getIntValue() % 360) + 360) % 360;
  return degrees % 90 == 0 ? static_cast<int>(degrees) : 0;
}

Status CheckPlacement(QPDF& reader, const PageStamp& stamp) {
  QPDFObjectHandle page = FindPage(reader, stamp.page);
  if (!page.isDictionary()) {
    return Fail("page out of range: " + std::to_string(stamp.page) + " (the document has " +
                std::to_string(PageCount(reader)) + " pages)");
  }
  // Written so that NaN fails every test.
  if (!(stamp.width >= 1 && stamp.height >= 1)) {
    return Fail("stamp size out of range: width and height must be at least 1 point");
  }
  const Box box = VisibleBox(page);
  const bool turned = PageRotation(page) % 180 != 0;
  const double width = turned ? box[3] - box[1] : box[2] - box[0];
  const double height = turned ? box[2] - box[0] : box[3] - box[1];
  if (!std::isfinite(width) || !std::isfinite(height)) {
    return Fail("pdf: page " + std::to_string(stamp.page) + " has no usable size");
  }
  if (!(stamp.x >= -kEdgeAllowance && stamp.y >= -kEdgeAllowance && stamp.x + stamp.width <= width + kEdgeAllowance &&
        stamp.y + stamp.height <= height + kEdgeAllowance)) {
    const std::string w = PointsText(width), h = PointsText(height);
    return Fail("stamp off the page: page " + std::to_string(stamp.page) + " is shown " + w + " × " + h +
                " points, and the stamp must lie within it (x and y from 0, x + width up to " + w +
                ", y + height up to " + h + ")");
  }
  return {};
}

Result<StampAppearance> PlanStamp(QPDF& reader, const PageStamp& stamp, const StringCrypt& crypt, int& next) {
  if (auto placed = CheckPlacement(reader, stamp); !placed) return Fail(placed.error());
  if (stamp.image == nullptr || stamp.image->width() == 0 || stamp.image->height() == 0) {
    return Fail("pdf: the stamp has no image");
  }
  QPDFObjectHandle page = FindPage(reader, stamp.page);
  if (!page.isIndirect()) return Fail("pdf: page " + std::to_string(stamp.page) + " is not an indirect object");

  StampAppearance out;
  out.page = page;
  const Image& image = *stamp.image;
  const QPDFObjGen imageId(next++, 0);
  const QPDFObjGen maskId = image.Opaque() ? QPDFObjGen() : QPDFObjGen(next++, 0);
  const QPDFObjGen formId(next++, 0);

  auto colour = ImageBody(imageId, image, false, maskId, crypt);
  if (!colour) return Fail(colour.error());
  out.objects.push_back({imageId, std::move(*colour)});
  if (maskId.getObj() != 0) {
    auto alpha = ImageBody(maskId, image, true, QPDFObjGen(), crypt);
    if (!alpha) return Fail(alpha.error());
    out.objects.push_back({maskId, std::move(*alpha)});
  }
  const Matrix m = StampMatrix(VisibleBox(page), PageRotation(page), stamp.x, stamp.y, stamp.width, stamp.height);
  const std::string rect = RectText(m);
  out.objects.push_back({formId, StreamBody(formId,
                                            "/Type /XObject\n/Subtype /Form\n/BBox " + rect +
                                                "\n/Resources <</XObject <</Stamp " + Ref(imageId) + ">>>>\n",
                                            MatrixText(m) + "\n/Stamp Do\n", crypt)});
  out.widgetEntries = {{"/Rect", rect}, {"/AP", "<</N " + Ref(formId) + ">>"}};
  return out;
}

}  // namespace orvel::pdf
