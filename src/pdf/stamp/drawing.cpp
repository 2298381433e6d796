#include "pdf/stamp/drawing.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/fd.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace orvel::pdf {
namespace {

constexpr Rgba kBackground{255, 255, 255, 255};
constexpr Rgba kFrame{0, 70, 150, 255};  // also the separator line
constexpr Rgba kOrganisation{0, 100, 180, 255};
constexpr Rgba kSigner{0, 50, 120, 255};  // name, title and unit; the organisation in pixel letters
constexpr Rgba kDate{80, 80, 80, 255};

constexpr int kDefaultWidth = 600;
constexpr int kDefaultHeight = 100;
constexpr char kUnnamedSigner[] = "Тоон гарын үсэг";

// ---- The pixel font ----

// Seven rows of five cells, top row first; in each row the highest of the five bits is the
// leftmost cell.
struct PixelGlyph {
  char32_t character;
  std::array<std::uint8_t, 7> rows;
};

// Digits and the signs of the date line, and a few Latin capitals; lower-case and Cyrillic
// letters have no glyph and stay blank.
constexpr PixelGlyph kPixelFont[] = {
    {U'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {U'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {U'C', {0b01110, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b01110}},
    {U'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {U'E', {0b11111, 0b10000, 0b10000, 0b11100, 0b10000, 0b10000, 0b11111}},
    {U'N', {0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001, 0b10001}},
    {U'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {U'S', {0b01110, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {U'0', {0b01110, 0b10011, 0b10101, 0b11001, 0b10001, 0b10001, 0b01110}},
    {U'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {U'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {U'3', {0b11110, 0b00001, 0b00001, 0b01110, 0b00001, 0b00001, 0b11110}},
    {U'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {U'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b00001, 0b11110}},
    {U'6', {0b01110, 0b10000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {U'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b00100, 0b00100, 0b00100}},
    {U'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {U'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00001, 0b01110}},
    {U'-', {0b00000, 0b00000, 0b00000, 0b01110, 0b00000, 0b00000, 0b00000}},
    {U':', {0b00100, 0b00100, 0b00000, 0b00000, 0b00100, 0b00100, 0b00000}},
    {U' ', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000}},
    {U'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00100, 0b00100}},
};

const PixelGlyph* FindPixelGlyph(char32_t c) {
  const auto found = std::find_if(std::begin(kPixelFont), std::end(kPixelFont),
                                  [c](const PixelGlyph& glyph) { return glyph.character == c; });
  return found == std::end(kPixelFont) ? nullptr : &*found;
}

// ---- Helpers ----

// A double cut towards zero into the int range (the picture's scale may be far off for odd
// maximum sizes).
std::int64_t TruncateToInt(double v) {
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<std::int64_t>(std::clamp(std::trunc(v), lo, hi));
}

int ClampToInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// In one read: a font is read for every stamp, and character by character its 750 KB took a
// millisecond, more than drawing the whole stamp.
std::optional<Bytes> ReadWholeFile(std::string_view path) {
  auto fd = OpenRegularFile(std::string(path));
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  Bytes bytes(static_cast<size_t>(st.st_size));
  if (!ReadAt(fd->get(), 0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// "2025-03-07 09:05" in the local time zone.
std::string DateText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

void DrawFrame(Image& canvas) {
  const int w = canvas.width(), h = canvas.height();
  canvas.Fill(0, 0, w, 2, kFrame);
  canvas.Fill(0, h - 2, w, h, kFrame);
  canvas.Fill(0, 0, 2, h, kFrame);
  canvas.Fill(w - 2, 0, w, h, kFrame);
}

void DrawPixelText(Image& canvas, int x, int top, std::string_view text, Rgba colour, int scale) {
  drawPixelText(canvas, x, top, text, colour.r, colour.g, colour.b, colour.a, scale);
}

struct SignerLines {
  std::string_view name, O, OU, T;
  std::string date;
};

// The organisation above the name, in its own lighter blue; baselines step down from there.
void DrawTrueTypeLayout(Image& canvas, TrueTypeFont& font, int x, const SignerLines& lines) {
  int nameTop = 6;
  if (!lines.O.empty()) {
    font.Draw(canvas, x, 18, lines.O, 11, kOrganisation);
    nameTop = 22;
  }
  font.Draw(canvas, x, nameTop + 16, lines.name, 14, kSigner);
  int line = nameTop + 22;
  for (const std::string_view detail : {lines.T, lines.OU}) {
    if (detail.empty()) continue;
    font.Draw(canvas, x, line + 12, detail, 11, kSigner);
    line += 16;
  }
  font.Draw(canvas, x, line + 12, "Огноо: " + lines.date, 10, kDate);
}

// The name in double-size pixel letters first, the other lines below it.
void DrawPixelLayout(Image& canvas, int x, const SignerLines& lines) {
  DrawPixelText(canvas, x, 8, lines.name, kSigner, 2);
  int top = 28;
  for (const std::string_view detail : {lines.O, lines.T, lines.OU}) {
    if (detail.empty()) continue;
    DrawPixelText(canvas, x, top, detail, kSigner, 1);
    top += 16;
  }
  DrawPixelText(canvas, x, top, "Date: " + lines.date, kDate, 1);
}

}  // namespace

// ---- TrueType ----

struct TrueTypeFont::Face {
  struct LibraryDone {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
  };
  struct FaceDone {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
  };
  // In this order, so that the face goes before the bytes it reads and the library it uses.
  std::unique_ptr<FT_LibraryRec_, LibraryDone> library;
  Bytes file;
  std::unique_ptr<FT_FaceRec_, FaceDone> face;
};

TrueTypeFont::TrueTypeFont(std::unique_ptr<Face> face) : face_(std::move(face)) {}
TrueTypeFont::TrueTypeFont(TrueTypeFont&&) noexcept = default;
TrueTypeFont& TrueTypeFont::operator=(TrueTypeFont&&) noexcept = default;
TrueTypeFont::~TrueTypeFont() = default;

Result<TrueTypeFont> loadTTF(std::span<const std::string_view> fonts) {
  for (const std::string_view path : fonts) {
    auto loaded = std::make_unique<TrueTypeFont::Face>();
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) continue;
    loaded->library.reset(library);
    std::optional<Bytes> file = ReadWholeFile(path);
    if (!file) continue;
    loaded->file = std::move(*file);
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, loaded->file.data(), static_cast<FT_Long>(loaded->file.size()), 0, &face) != 0) {
      continue;
    }
    loaded->face.reset(face);
    // Only outline fonts: the stamp's sizes are not bitmap strikes.
    if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face) || face->units_per_EM == 0) continue;
    return TrueTypeFont(std::move(loaded));
  }
  return Fail("системийн фонт олдсонгүй");
}

namespace {

// A loaded font that stamps drawn on several threads share: a FreeType face serves one thread
// at a time.
struct SharedFont {
  explicit SharedFont(TrueTypeFont loaded) : font(std::move(loaded)) {}
  std::mutex lock;
  TrueTypeFont font;
};

// The font of `fonts`, loaded once per program: reading and opening the 750 KB font took most
// of the time a stamp takes. A list whose fonts do not load is tried again the next time.
Result<std::shared_ptr<SharedFont>> SharedFontOf(std::span<const std::string_view> fonts) {
  // Never destroyed: a service thread may still be drawing while the program ends.
  static auto* lock = new std::mutex();
  static auto* loaded = new std::map<std::vector<std::string>, std::shared_ptr<SharedFont>>();
  std::vector<std::string> key(fonts.begin(), fonts.end());
  std::lock_guard hold(*lock);
  if (const auto found = loaded->find(key); found != loaded->end()) return found->second;
  auto font = loadTTF(fonts);
  if (!font) return Fail(font.error());
  auto shared = std::make_shared<SharedFont>(std::move(*font));
  loaded->emplace(std::move(key), shared);
  return shared;
}

}  // namespace

void TrueTypeFont::Draw(Image& canvas, int x, int baseline, std::string_view text, double points, Rgba colour) {
  FT_Face face = face_->face.get();
  // Glyphs are loaded in font units and scaled here rather than through FT_Set_Char_Size,
  // which rounds the size to whole pixels for fonts that ask for it: the sizes are exact
  // points at 96 dots per inch (4/3 pixel a point), and unhinted.
  const double pixelsPerEm = points * 96.0 / 72.0;
  const double pixelsPerUnit = pixelsPerEm / face->units_per_EM;
  const auto toFixed = [](double v) { return static_cast<FT_Fixed>(std::lround(v * 65536.0)); };
  const FT_Matrix toPixels26_6{toFixed(pixelsPerUnit * 64), 0, 0, toFixed(pixelsPerUnit * 64)};

  double pen = x;
  std::optional<FT_UInt> previous;
  for (size_t i = 0; i < text.size();) {
    const auto [character, length] = DecodeUtf8(text, i);
    i += length;
    const FT_UInt glyph = FT_Get_Char_Index(face, character);
    FT_Vector kerning{};
    if (previous && FT_HAS_KERNING(face) &&
        FT_Get_Kerning(face, *previous, glyph, FT_KERNING_UNSCALED, &kerning) == 0) {
      pen += static_cast<double>(kerning.x) * pixelsPerUnit;
    }
    previous = glyph;
    // Nothing drawn further right can reach back into the canvas.
    if (pen > canvas.width() + 4 * pixelsPerEm) break;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    const double advance = static_cast<double>(slot->metrics.horiAdvance) * pixelsPerUnit;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
      // The pen's fraction of a pixel moves the outline, so letters keep their exact spacing.
      const double origin = std::floor(pen);
      FT_Outline_Transform(&slot->outline, &toPixels26_6);
      FT_Outline_Translate(&slot->outline, std::lround((pen - origin) * 64), 0);
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bitmap = slot->bitmap;
        const std::int64_t left = static_cast<std::int64_t>(origin) + slot->bitmap_left;
        const std::int64_t top = std::int64_t{baseline} - slot->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const unsigned char* coverage = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
          for (unsigned column = 0; column < bitmap.width; ++column) {
            if (coverage[column] != 0) canvas.Blend(left + column, top + row, colour, coverage[column]);
          }
        }
      }
    }
    pen += advance;
  }
}

// ---- The stamp ----

void drawPixelText(Image& canvas, int left, int top, std::string_view text, std::uint8_t red, std::uint8_t green,
                   std::uint8_t blue, std::uint8_t alpha, int scale) {
  if (scale <= 0) return;  // cells of no size: nothing shows
  const Rgba colour{red, green, blue, alpha};
  const std::int64_t cell = scale;
  std::int64_t pen = left;
  for (size_t i = 0; i < text.size() && pen < canvas.width();) {
    const auto [character, length] = DecodeUtf8(text, i);
    i += length;
    if (const PixelGlyph* glyph = FindPixelGlyph(character)) {
      for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 5; ++column) {
          if (((glyph->rows[row] >> (4 - column)) & 1) == 0) continue;
          const std::int64_t cellLeft = pen + cell * column, cellTop = top + cell * row;
          canvas.Fill(cellLeft, cellTop, cellLeft + cell, cellTop + cell, colour);
        }
      }
    }
    pen += 6 * cell;
  }
}

int placeImageInStamp(Image& canvas, ByteView picture, int left, int top, int maxWidth, int maxHeight) {
  const Result<Image> decoded = DecodePicture(picture);
  if (!decoded || decoded->width() == 0 || decoded->height() == 0) return 0;
  const int w = decoded->width(), h = decoded->height();
  const double scale = std::min(static_cast<double>(maxWidth) / w, static_cast<double>(maxHeight) / h);
  const std::int64_t scaledWidth = TruncateToInt(w * scale), scaledHeight = TruncateToInt(h * scale);

  // Nearest neighbour, straight onto the visible part of the canvas: the scaled picture is
  // never held whole, so odd maximum sizes cost no memory.
  const std::int64_t firstRow = std::max<std::int64_t>(0, -std::int64_t{top});
  const std::int64_t endRow = std::min<std::int64_t>(scaledHeight, std::int64_t{canvas.height()} - top);
  const std::int64_t firstColumn = std::max<std::int64_t>(0, -std::int64_t{left});
  const std::int64_t endColumn = std::min<std::int64_t>(scaledWidth, std::int64_t{canvas.width()} - left);
  for (std::int64_t y = firstRow; y < endRow; ++y) {
    const int sourceY = std::min(static_cast<int>(static_cast<double>(y) / scale), h - 1);
    for (std::int64_t x = firstColumn; x < endColumn; ++x) {
      const int sourceX = std::min(static_cast<int>(static_cast<double>(x) / scale), w - 1);
      canvas.Blend(left + x, top + y, decoded->At(sourceX, sourceY));
    }
  }
  return ClampToInt(std::int64_t{left} + scaledWidth);
}

Status CheckStampSize(int width, int height) {
  if (width <= 0) width = kDefaultWidth;
  if (height <= 0) height = kDefaultHeight;
  if (width > kMaxImageSide || height > kMaxImageSide || std::int64_t{width} * height > kMaxImagePixels) {
    return Fail("stamp too large: " + std::to_string(width) + "×" + std::to_string(height) + " pixels");
  }
  return {};
}

Result<Image> DrawStamp(ByteView picture, int width, int height, std::string_view SN, std::string_view G,
                        std::string_view O, std::string_view OU, std::string_view T,
                        std::chrono::system_clock::time_point when, std::span<const std::string_view> fonts) {
  if (auto size = CheckStampSize(width, height); !size) return Fail(size.error());
  if (width <= 0) width = kDefaultWidth;
  if (height <= 0) height = kDefaultHeight;
  Image canvas(width, height, kBackground);
  DrawFrame(canvas);

  int textX = 10;
  if (!picture.empty()) {
    if (const int right = placeImageInStamp(canvas, picture, 6, 7, 80, height - 14); right > 0) {
      canvas.Fill(std::int64_t{right} + 4, 3, std::int64_t{right} + 5, height - 3, kFrame);
      textX = right + 10;
    }
  }

  const std::string fullName = std::string(SN) + " " + std::string(G);
  SignerLines lines{TrimSpace(fullName), O, OU, T, DateText(when)};
  if (lines.name.empty()) lines.name = kUnnamedSigner;

  if (Result<std::shared_ptr<SharedFont>> font = SharedFontOf(fonts)) {
    std::lock_guard hold((*font)->lock);
    DrawTrueTypeLayout(canvas, (*font)->font, textX, lines);
  } else {
    const std::string warning = "⚠️  Фонт олдсонгүй: " + font.error().message + "\n";
    std::fwrite(warning.data(), 1, warning.size(), stdout);
    DrawPixelLayout(canvas, textX, lines);
  }
  return canvas;
}

Result<Bytes> generateStamp(ByteView picture, int width, int height, std::string_view SN, std::string_view G,
                            std::string_view O, std::string_view OU, std::string_view T,
                            std::chrono::system_clock::time_point when, std::span<const std::string_view> fonts) {
  auto canvas = DrawStamp(picture, width, height, SN, G, O, OU, T, when, fonts);
  if (!canvas) return Fail(canvas.error());
  return EncodePng(*canvas);
}

}  // namespace orvel::pdf
