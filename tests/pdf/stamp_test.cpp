// The stamp, checked on its pixels: every PNG it makes is decoded here with libpng's simplified
// reader (not the decoder under test), and the pictures it is given are made here with libpng
// and libjpeg.
#include "pdf/stamp/drawing.h"

#include <gtest/gtest.h>
#include <png.h>
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE declared before it
#include <jpeglib.h>
// clang-format on

#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <set>

namespace orvel::pdf {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kFrame{0, 70, 150, 255};
constexpr Rgba kOrganisation{0, 100, 180, 255};
constexpr Rgba kSigner{0, 50, 120, 255};
constexpr Rgba kDate{80, 80, 80, 255};

constexpr std::string_view kDejaVu[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
constexpr std::span<const std::string_view> kNoFonts;

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_min = minute;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}
const auto kWhen = LocalTime(2025, 3, 7, 9, 5);

// ---- Pictures made and read with libpng's and libjpeg's own interfaces ----

Image ReadPng(const Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return {};
  }
  image.format = PNG_FORMAT_RGBA;
  Image out(static_cast<int>(image.width), static_cast<int>(image.height));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.Row(0), 0, nullptr)) << image.message;
  return out;
}

// A width × height picture, `left` in its left half and `right` in its right half.
using Halves = std::function<Bytes(int width, int height, Rgba left, Rgba right)>;

Bytes WriteSimplePng(png_image& image, const void* pixels, const void* colourMap = nullptr) {
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colourMap)) << image.message;
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colourMap)) << image.message;
  out.resize(size);
  return out;
}

// Each half in its colour, as RGBA or as grey and alpha (each half's grey taken from its
// colour's red).
Bytes PngHalves(int width, int height, Rgba left, Rgba right, png_uint_32 format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width, image.height = height, image.format = format;
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgba c = x < width / 2 ? left : right;
      if (format == PNG_FORMAT_GA) {
        pixels.insert(pixels.end(), {c.r, c.a});
      } else {
        pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
      }
    }
  }
  return WriteSimplePng(image, pixels.data());
}

Bytes PngRgba(int width, int height, Rgba left, Rgba right) {
  return PngHalves(width, height, left, right, PNG_FORMAT_RGBA);
}

Bytes PngGreyAlpha(int width, int height, Rgba left, Rgba right) {
  return PngHalves(width, height, left, right, PNG_FORMAT_GA);
}

// A two-entry palette with a tRNS chunk.
Bytes PngPalette(int width, int height, Rgba left, Rgba right) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width, image.height = height, image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = 2;
  const std::uint8_t map[] = {left.r, left.g, left.b, left.a, right.r, right.g, right.b, right.a};
  std::vector<std::uint8_t> indices;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) indices.push_back(x < width / 2 ? 0 : 1);
  }
  return WriteSimplePng(image, indices.data(), map);
}

Bytes Jpeg(int width, int height, J_COLOR_SPACE space, int components,
           const std::function<std::array<std::uint8_t, 4>(int x)>& sample) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &memory, &size);
  c.image_width = width, c.image_height = height, c.input_components = components, c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row;
  for (int x = 0; x < width; ++x) {
    const auto s = sample(x);
    row.insert(row.end(), s.begin(), s.begin() + components);
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(memory, memory + size);
  std::free(memory);
  return out;
}

Bytes JpegRgb(int width, int height, Rgba left, Rgba right) {
  return Jpeg(width, height, JCS_RGB, 3, [&](int x) {
    const Rgba c = x < width / 2 ? left : right;
    return std::array<std::uint8_t, 4>{c.r, c.g, c.b, 0};
  });
}

Bytes JpegGrey(int width, int height, Rgba left, Rgba right) {
  return Jpeg(width, height, JCS_GRAYSCALE, 1, [&](int x) {
    return std::array<std::uint8_t, 4>{x < width / 2 ? left.r : right.r, 0, 0, 0};
  });
}

// CMYK as Adobe's programs store it (255 is no ink), from RGB colours whose channels are 0 or 255.
Bytes JpegAdobeCmyk(int width, int height, Rgba left, Rgba right) {
  return Jpeg(width, height, JCS_CMYK, 4, [&](int x) {
    const Rgba c = x < width / 2 ? left : right;
    return std::array<std::uint8_t, 4>{c.r, c.g, c.b, 255};
  });
}

Bytes Prefix(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// A 1-bit grey PNG of any size, all black: tiny however large it claims to be.
Bytes BlankPng(png_uint_32 width, png_uint_32 height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // libpng's own stop at a million
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t length) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::vector<std::uint8_t> row((width + 7) / 8);
  for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- The stamp ----

struct StampRequest {
  Bytes picture;
  int width = 600, height = 100;
  std::string SN, G, O, OU, T;
  std::span<const std::string_view> fonts = kNoFonts;
};

Bytes StampPng(const StampRequest& r) {
  testing::internal::CaptureStdout();  // the warning of the pixel layout
  auto png = generateStamp(r.picture, r.width, r.height, r.SN, r.G, r.O, r.OU, r.T, kWhen, r.fonts);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(png) << png.error().message;
  return png ? *png : Bytes();
}

Image Stamp(const StampRequest& r) {
  return ReadPng(StampPng(r));
}

bool SameColour(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         a.a == b.a;
}

std::string Text(Rgba c) {
  std::string text = "(";
  for (const int part : {c.r, c.g, c.b}) text += std::to_string(part) + ",";
  return text + std::to_string(c.a) + ")";
}

// `colour` drawn with alpha a over white.
Rgba OverWhite(Rgba colour) {
  const auto mix = [&](int c) {
    return static_cast<std::uint8_t>(std::lround((c * colour.a + 255 * (255 - colour.a)) / 255.0));
  };
  return {mix(colour.r), mix(colour.g), mix(colour.b), 255};
}

// The pixel-font cells of the test's own copy of the glyphs.
using Glyph = std::array<const char*, 7>;
const std::map<char32_t, Glyph> kGlyphs = {
    {U'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
    {U'C', {"01110", "10000", "10000", "10000", "10000", "10000", "01110"}},
    {U'D', {"11110", "10001", "10001", "10001", "10001", "10001", "11110"}},
    {U'E', {"11111", "10000", "10000", "11100", "10000", "10000", "11111"}},
    {U'0', {"01110", "10011", "10101", "11001", "10001", "10001", "01110"}},
    {U'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
    {U'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
    {U'3', {"11110", "00001", "00001", "01110", "00001", "00001", "11110"}},
    {U'5', {"11111", "10000", "11110", "00001", "00001", "00001", "11110"}},
    {U'7', {"11111", "00001", "00010", "00100", "00100", "00100", "00100"}},
    {U'8', {"01110", "10001", "10001", "01110", "10001", "10001", "01110"}},
    {U'9', {"01110", "10001", "10001", "01111", "00001", "00001", "01110"}},
    {U'-', {"00000", "00000", "00000", "01110", "00000", "00000", "00000"}},
    {U':', {"00100", "00100", "00000", "00000", "00100", "00100", "00000"}},
};
const Glyph kBlank = {"00000", "00000", "00000", "00000", "00000", "00000", "00000"};

// The character cell (6 × 7 cells of `scale` pixels, the sixth column the gap) at (x, top):
// ink where the glyph has it, white everywhere else.
void ExpectCell(const Image& image, int x, int top, int scale, const Glyph& glyph, Rgba ink, const std::string& what) {
  int wrong = 0;
  std::string first;
  for (int row = 0; row < 7 * scale; ++row) {
    for (int column = 0; column < 6 * scale; ++column) {
      const bool inked = column < 5 * scale && glyph[row / scale][column / scale] == '1';
      const Rgba seen = image.At(x + column, top + row);
      if (seen != (inked ? ink : kWhite) && wrong++ == 0) {
        first = std::to_string(x + column) + "," + std::to_string(top + row);
        first = "(" + first + ") is " + Text(seen);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << what << ": " << wrong << " pixels wrong, first " << first;
}

void ExpectLine(const Image& image, int x, int top, int scale, std::u32string_view text, Rgba ink) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto glyph = kGlyphs.find(text[i]);
    ExpectCell(image, x + static_cast<int>(i) * 6 * scale, top, scale, glyph == kGlyphs.end() ? kBlank : glyph->second,
               ink, "character " + std::to_string(i) + " at top " + std::to_string(top));
  }
}

// ---- Size, frame and picture ----

TEST(Stamp, SizeDefaultsAndFrame) {
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  };
  for (const Case c : {Case{0, -5, 600, 100}, Case{-1, 0, 600, 100}, Case{300, 60, 300, 60}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Image image = Stamp({.width = c.width, .height = c.height});
    ASSERT_EQ(image.width(), c.expectedWidth);
    ASSERT_EQ(image.height(), c.expectedHeight);
    const int w = image.width(), h = image.height();
    for (int x : {0, 1, w / 2, w - 2, w - 1}) {
      for (int y : {0, 1, h - 2, h - 1}) EXPECT_EQ(image.At(x, y), kFrame) << x << "," << y;
    }
    for (int y : {0, h / 2, h - 1}) {
      for (int x : {0, 1, w - 2, w - 1}) EXPECT_EQ(image.At(x, y), kFrame) << x << "," << y;
    }
    EXPECT_EQ(image.At(2, 2), kWhite);
    EXPECT_EQ(image.At(w - 3, h - 3), kWhite);
  }
}

TEST(Stamp, TooLargeIsRefusedBeforeDrawing) {
  struct Case {
    int width, height;
    const char* error;  // nullptr: drawn
  };
  for (const Case c :
       {Case{8193, 100, "stamp too large: 8193×100 pixels"}, Case{100, 8193, "stamp too large: 100×8193 pixels"},
        Case{4001, 4000, "stamp too large: 4001×4000 pixels"}, Case{8192, 100, nullptr}}) {
    const auto png = generateStamp({}, c.width, c.height, "", "", "", "", "", kWhen, kNoFonts);
    if (c.error != nullptr) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error().message, c.error);
    } else {
      ASSERT_TRUE(png) << png.error().message;
      EXPECT_EQ(ReadPng(*png).width(), c.width);
    }
  }
}

// Where the picture went and where the text starts.
struct Layout {
  int left, top, right, bottom;  // the picture's box, right and bottom exclusive
  int separator;                 // its column, or -1
  int textX;
};

Layout LayoutOf(const Image& image) {
  Layout l{image.width(), image.height(), 0, 0, -1, -1};
  // The picture is whatever is neither white nor frame left of the first column that holds the
  // separator line.
  for (int x = 2; x < image.width() - 2 && l.separator < 0; ++x) {
    bool line = true;
    for (int y = 3; y <= image.height() - 4; ++y) line = line && image.At(x, y) == kFrame;
    if (line && image.At(x, 2) == kWhite && image.At(x, image.height() - 3) == kWhite) l.separator = x;
  }
  const int pictureEnd = l.separator < 0 ? 0 : l.separator;
  for (int y = 2; y < image.height() - 2; ++y) {
    for (int x = 2; x < image.width() - 2; ++x) {
      const Rgba c = image.At(x, y);
      if (c == kWhite || x == l.separator) continue;
      if (x < pictureEnd) {
        l.left = std::min(l.left, x), l.top = std::min(l.top, y);
        l.right = std::max(l.right, x + 1), l.bottom = std::max(l.bottom, y + 1);
      } else if (l.textX < 0 || x < l.textX) {
        l.textX = x;
      }
    }
  }
  return l;
}

TEST(Stamp, PictureIsScaledBesideASeparatorAndTextFollows) {
  const Rgba red{255, 0, 0, 255};
  struct Case {
    const char* what;
    Bytes picture;
    int height;
    Layout expected;
  };
  const Case cases[] = {
      // s = min(80/200, 86/100) = 0.4
      {"200x100 reduced", PngRgba(200, 100, red, red), 100, {6, 7, 86, 47, 90, 96}},
      // s = min(80/40, 86/40) = 2
      {"40x40 enlarged", PngRgba(40, 40, red, red), 100, {6, 7, 86, 87, 90, 96}},
      // s = min(80/10, 26/40) = 0.65: a narrow picture on a low stamp
      {"10x40 on a 40-high stamp", PngRgba(10, 40, red, red), 40, {6, 7, 12, 33, 16, 22}},
      {"GIF left out", ToBytes("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), 100, {600, 100, 0, 0, -1, 10}},
      {"damaged PNG left out", Prefix(PngRgba(20, 20, red, red), 40), 100, {600, 100, 0, 0, -1, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "E" has ink in its first column, so the text's first ink column is where the text starts.
    const Image image = Stamp({.picture = c.picture, .height = c.height, .SN = "E"});
    const Layout l = LayoutOf(image);
    EXPECT_EQ(l.left, c.expected.left);
    EXPECT_EQ(l.top, c.expected.top);
    EXPECT_EQ(l.right, c.expected.right);
    EXPECT_EQ(l.bottom, c.expected.bottom);
    EXPECT_EQ(l.separator, c.expected.separator);
    EXPECT_EQ(l.textX, c.expected.textX);
    if (c.expected.separator >= 0) {
      EXPECT_EQ(image.At(c.expected.left, c.expected.top), red);
    }
  }
}

TEST(Stamp, PicturesOfEveryKindAreCompositedOverWhite) {
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 255, 0}, halfGreen{0, 128, 0, 128};
  struct Case {
    const char* what;
    Halves make;
    Rgba left, right;
    int tolerance;  // JPEG is lossy
  };
  const Case cases[] = {
      {"PNG RGBA, transparent right", PngRgba, red, clear, 0},
      {"PNG RGBA, half-transparent left", PngRgba, halfGreen, blue, 1},
      {"PNG grey and alpha", PngGreyAlpha, {50, 50, 50, 255}, {200, 200, 200, 0}, 0},
      {"PNG palette with tRNS", PngPalette, {10, 20, 30, 255}, {200, 100, 0, 0}, 0},
      {"JPEG RGB", JpegRgb, {200, 30, 30, 255}, {30, 30, 200, 255}, 6},
      {"JPEG grey", JpegGrey, {40, 40, 40, 255}, {220, 220, 220, 255}, 6},
      {"JPEG Adobe CMYK", JpegAdobeCmyk, red, blue, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 64 × 32, s = min(80/64, 86/32) = 1.25: drawn 80 × 40 at (6, 7).
    const Image image = Stamp({.picture = c.make(64, 32, c.left, c.right)});
    EXPECT_EQ(LayoutOf(image).separator, 90);
    const Rgba seenLeft = image.At(6 + 20, 7 + 20), seenRight = image.At(6 + 60, 7 + 20);
    EXPECT_TRUE(SameColour(seenLeft, OverWhite(c.left), c.tolerance)) << Text(seenLeft);
    EXPECT_TRUE(SameColour(seenRight, OverWhite(c.right), c.tolerance)) << Text(seenRight);
  }
}

TEST(Picture, DamagedOrOversizedPicturesCannotBeUsedAndSayWhy) {
  const Rgba grey{128, 128, 128, 255};
  const Bytes png = PngRgba(16, 16, grey, grey), jpeg = JpegRgb(16, 16, grey, grey);
  const Bytes bigJpeg = JpegRgb(64, 64, grey, {200, 30, 30, 255});
  Bytes badCrc = png;
  badCrc[png.size() - 20] ^= 0x55;  // inside the image data
  const std::string neither = "only PNG and JPEG pictures are read, and this one is neither";
  const std::string damagedPng = "the PNG picture is damaged or truncated";
  const std::string damagedJpeg = "the JPEG picture is damaged or truncated";
  const auto tooLarge = [](const char* size) {
    return "the picture is " + std::string(size) +
           " pixels, over the limit of 8192 pixels a side and 16 megapixels in all";
  };
  struct Case {
    const char* what;
    Bytes data;
    std::string error;  // empty: usable
  };
  const Case cases[] = {
      {"PNG", png, ""},
      {"JPEG", jpeg, ""},
      {"empty", {}, neither},
      {"GIF", ToBytes("GIF89a\x01\x00\x01\x00"), neither},
      {"PNG signature only", Prefix(png, 8), damagedPng},
      {"PNG cut in half", Prefix(png, png.size() / 2), damagedPng},
      {"PNG with a bad checksum", badCrc, damagedPng},
      {"PNG without its end chunk", Prefix(png, png.size() - 12), damagedPng},
      {"JPEG start marker only", {0xFF, 0xD8}, damagedJpeg},
      {"JPEG cut in half", Prefix(jpeg, jpeg.size() / 2), damagedJpeg},
      // libjpeg only warns of this, and would make up the missing rows.
      {"JPEG cut inside its image data", Prefix(bigJpeg, bigJpeg.size() - 8), damagedJpeg},
      {"PNG 8192 wide", BlankPng(8192, 1), ""},
      {"PNG 8193 wide", BlankPng(8193, 1), tooLarge("8193×1")},
      {"PNG 8193 high", BlankPng(1, 8193), tooLarge("1×8193")},
      {"PNG 8193 × 10", BlankPng(8193, 10), tooLarge("8193×10")},
      {"PNG of 10000 × 10000", BlankPng(10000, 10000), tooLarge("10000×10000")},
      {"PNG of 20 megapixels", BlankPng(5000, 4000), tooLarge("5000×4000")},
      {"PNG wider than libpng's own default limit", BlankPng(2'000'000, 1), tooLarge("2000000×1")},
      {"JPEG 8193 wide", JpegGrey(8193, 8, grey, grey), tooLarge("8193×8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Image> decoded = DecodePicture(c.data);
    EXPECT_EQ(decoded.has_value(), c.error.empty());
    if (!decoded) {
      EXPECT_EQ(decoded.error().message, c.error);
    }
    // And the stamp goes on without it.
    Image canvas(200, 100, kWhite);
    EXPECT_EQ(placeImageInStamp(canvas, c.data, 6, 7, 80, 86) > 0, c.error.empty());
  }
}

// ---- The pixel layout ----

TEST(PixelLayout, LinesStepDownFromTheName) {
  struct Case {
    std::string O, T, OU;
    int oTop, tTop, ouTop, dateTop;  // -1: no such line
  };
  const Case cases[] = {
      {"", "", "", -1, -1, -1, 28},
      {"B", "C", "D", 28, 44, 60, 76},
      {"", "", "D", -1, -1, 28, 44},
      {"B", "", "D", 28, -1, 44, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("O=" + c.O + " T=" + c.T + " OU=" + c.OU);
    const Image image = Stamp({.SN = "E", .O = c.O, .OU = c.OU, .T = c.T});
    ExpectLine(image, 10, 8, 2, U"E", kSigner);
    if (c.oTop >= 0) ExpectLine(image, 10, c.oTop, 1, U"B", kSigner);
    if (c.tTop >= 0) ExpectLine(image, 10, c.tTop, 1, U"C", kSigner);
    if (c.ouTop >= 0) ExpectLine(image, 10, c.ouTop, 1, U"D", kSigner);
    ExpectLine(image, 10, c.dateTop, 1, U"Date: 2025-03-07 09:05", kDate);
  }
}

TEST(PixelLayout, LettersWithoutGlyphsStillAdvance) {
  // Four Cyrillic letters and a space, 12 pixels each at scale 2, before the "1".
  const Image image = Stamp({.SN = "Тоон", .G = "1"});
  for (int y = 8; y < 22; ++y) {
    for (int x = 10; x < 70; ++x) ASSERT_EQ(image.At(x, y), kWhite) << x << "," << y;
  }
  ExpectLine(image, 70, 8, 2, U"1", kSigner);
}

TEST(PixelLayout, TextIsCutAtTheCanvasEdge) {
  // At scale 2 the fourth "8" starts at x = 46: its second cell column covers x = 48 and 49,
  // the frame's outer column, which the text overwrites; the rest is dropped.
  const Image image = Stamp({.width = 50, .SN = "88888888"});
  EXPECT_EQ(image.At(49, 8), kSigner);
  EXPECT_EQ(image.At(49, 9), kSigner);
  EXPECT_EQ(image.At(49, 7), kFrame);
}

TEST(PixelLayout, IsDrawnWhenNoFontLoadsAndSaysSo) {
  testing::internal::CaptureStdout();
  const std::string_view unusable[] = {"/nonexistent/font.ttf", "/etc/passwd"};
  const auto png = generateStamp({}, 0, 0, "E", "", "", "", "", kWhen, unusable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "⚠️  Фонт олдсонгүй: системийн фонт олдсонгүй\n");
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, StampPng({.SN = "E"}));
}

// ---- The TrueType layout ----

// How much of `colour`, drawn over white, the pixel shows; nothing when it is no such blend.
std::optional<double> CoverageOf(Rgba seen, Rgba colour) {
  const int s[3] = {seen.r, seen.g, seen.b}, c[3] = {colour.r, colour.g, colour.b};
  const int strongest = static_cast<int>(std::max_element(c, c + 3, [](int a, int b) { return a > b; }) - c);
  const double a = (255.0 - s[strongest]) / (255.0 - c[strongest]);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(s[i] - (255.0 - (255.0 - c[i]) * a)) > 3) return std::nullopt;
  }
  return a;
}

struct TextLine {
  Rgba colour;
  int baseline;
  double points;
};

// The rows, between x0 and the frame, where at least half of `colour` shows.
std::set<int> InkRows(const Image& image, Rgba colour, int x0) {
  std::set<int> rows;
  for (int y = 2; y < image.height() - 2; ++y) {
    for (int x = x0; x < image.width() - 2; ++x) {
      const auto a = CoverageOf(image.At(x, y), colour);
      if (a && *a >= 0.5) rows.insert(y);
    }
  }
  return rows;
}

// Capital letters and digits stand on the baseline and reach up to 0.73 em in DejaVu Sans, with
// no descenders in the texts used here.
void ExpectLines(const Image& image, int textX, const std::vector<TextLine>& lines) {
  for (const Rgba colour : {kOrganisation, kSigner, kDate}) {
    const std::set<int> rows = InkRows(image, colour, textX);
    std::set<int> covered;
    for (const TextLine& line : lines) {
      if (line.colour != colour) continue;
      const int capHeight = static_cast<int>(std::ceil(0.76 * line.points * 4 / 3));
      const auto lowest = rows.upper_bound(line.baseline - 1);
      ASSERT_NE(lowest, rows.begin()) << "no ink above baseline " << line.baseline;
      EXPECT_EQ(*std::prev(lowest), line.baseline - 1) << "the lowest ink row of baseline " << line.baseline;
      for (int y = line.baseline - capHeight - 1; y < line.baseline; ++y) covered.insert(y);
    }
    for (const int y : rows) EXPECT_TRUE(covered.count(y)) << "ink of " << Text(colour) << " in row " << y;
  }
}

int LeftmostInk(const Image& image, int from) {
  for (int x = from; x < image.width() - 2; ++x) {
    for (int y = 2; y < image.height() - 2; ++y) {
      const Rgba c = image.At(x, y);
      for (const Rgba colour : {kOrganisation, kSigner, kDate}) {
        const auto a = CoverageOf(c, colour);
        if (c != kWhite && a && *a >= 0.5) return x;
      }
    }
  }
  return -1;
}

TEST(TrueTypeLayout, BaselinesColoursAndStart) {
  const Rgba red{255, 0, 0, 255};
  struct Case {
    const char* what;
    std::string O, T, OU;
    Bytes picture;
    int textX;
    std::vector<TextLine> lines;
  };
  const Case cases[] = {
      {"every line",
       "ORVEL ХХК",
       "ЗАХИРАЛ",
       "САНХҮҮ",
       {},
       10,
       {{kOrganisation, 18, 11}, {kSigner, 38, 14}, {kSigner, 56, 11}, {kSigner, 72, 11}, {kDate, 88, 10}}},
      {"name and date", "", "", "", {}, 10, {{kSigner, 22, 14}, {kDate, 40, 10}}},
      {"organisation", "ORVEL ХХК", "", "", {}, 10, {{kOrganisation, 18, 11}, {kSigner, 38, 14}, {kDate, 56, 10}}},
      {"title and unit",
       "",
       "ЗАХИРАЛ",
       "САНХҮҮ",
       {},
       10,
       {{kSigner, 22, 14}, {kSigner, 40, 11}, {kSigner, 56, 11}, {kDate, 72, 10}}},
      {"beside a picture", "", "", "", PngRgba(200, 100, red, red), 96, {{kSigner, 22, 14}, {kDate, 40, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image image =
        Stamp({.picture = c.picture, .SN = "БАТ", .G = "ЭРХЭМ", .O = c.O, .OU = c.OU, .T = c.T, .fonts = kDejaVu});
    ExpectLines(image, c.textX, c.lines);
    const int leftmost = LeftmostInk(image, c.textX - 4);
    EXPECT_GE(leftmost, c.textX);
    EXPECT_LE(leftmost, c.textX + 3);
  }
}

TEST(TrueTypeLayout, BlankNameIsTheDigitalSignature) {
  const Bytes named = StampPng({.SN = "Тоон", .G = "гарын үсэг", .fonts = kDejaVu});
  for (const auto& [sn, g] : {std::pair{"", ""}, std::pair{"  ", "\t"}, std::pair{"\u00a0", "\u3000"}}) {
    SCOPED_TRACE(std::string(sn) + "|" + g);
    EXPECT_EQ(StampPng({.SN = sn, .G = g, .fonts = kDejaVu}), named);
  }
}

int RightmostInk(const Image& image, Rgba colour) {
  for (int x = image.width() - 3; x >= 2; --x) {
    for (int y = 2; y < image.height() - 2; ++y) {
      const auto a = CoverageOf(image.At(x, y), colour);
      if (image.At(x, y) != kWhite && a && *a >= 0.5) return x;
    }
  }
  return -1;
}

TEST(TrueTypeLayout, KernedPairsAreDrawnCloser) {
  // The same twenty letters: nineteen pairs that DejaVu Sans kerns, against one.
  const int alternating = RightmostInk(Stamp({.SN = "AVAVAVAVAVAVAVAVAVAV", .fonts = kDejaVu}), kSigner);
  const int grouped = RightmostInk(Stamp({.SN = "AAAAAAAAAAVVVVVVVVVV", .fonts = kDejaVu}), kSigner);
  EXPECT_LT(alternating, grouped - 10);
}

TEST(TrueTypeLayout, TextIsCutAtTheCanvasEdge) {
  // The name runs into the frame's two columns on the right, and is dropped past them.
  const Image image = Stamp({.width = 60, .SN = "БАТБАТБАТБАТ", .fonts = kDejaVu});
  int overwritten = 0;
  for (int y = 22 - 14; y < 22; ++y) overwritten += (image.At(58, y) != kFrame) + (image.At(59, y) != kFrame);
  EXPECT_GT(overwritten, 0);
}

TEST(TrueTypeLayout, TheFirstFontThatLoadsIsUsed) {
  const std::string_view later[] = {"/nonexistent/font.ttf", "/etc/passwd", "/tmp", kDejaVu[0]};
  EXPECT_EQ(StampPng({.SN = "БАТ", .fonts = later}), StampPng({.SN = "БАТ", .fonts = kDejaVu}));
  // Here the system list falls through to DejaVu Sans.
  EXPECT_EQ(StampPng({.SN = "БАТ", .fonts = kSystemFonts}), StampPng({.SN = "БАТ", .fonts = kDejaVu}));

  const auto none = loadTTF(kNoFonts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "системийн фонт олдсонгүй");
}

}  // namespace
}  // namespace orvel::pdf
