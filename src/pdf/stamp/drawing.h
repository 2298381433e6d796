#pragma once
// The visible signature stamp: a PNG drawn here from the signer's details and, when the web page
// sent one, the person's own picture (a seal or a hand-written signature), which the positioned
// signing puts on a page before it signs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pdf/stamp/picture.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::pdf {

// A parsed TrueType font, with the file's bytes it reads from.
class TrueTypeFont {
 public:
  TrueTypeFont(TrueTypeFont&&) noexcept;
  TrueTypeFont& operator=(TrueTypeFont&&) noexcept;
  ~TrueTypeFont();

  // Draws `text` (UTF-8) with the pen starting at x on the baseline y, at `points` points at
  // 96 dots per inch, unhinted and anti-aliased, clipped to the canvas. Characters the font
  // lacks draw its missing-glyph shape.
  void Draw(Image& canvas, int x, int baseline, std::string_view text, double points, Rgba colour);

 private:
  friend Result<TrueTypeFont> loadTTF(std::span<const std::string_view> fonts);
  struct Face;
  explicit TrueTypeFont(std::unique_ptr<Face> face);
  std::unique_ptr<Face> face_;
};

// The fonts a stamp is drawn with, the first that loads: the macOS system fonts, and on other
// systems DejaVu Sans after them, which also has the Cyrillic letters of Mongolian names.
inline constexpr std::string_view kSystemFonts[] = {
    "/Library/Fonts/Arial Unicode.ttf",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/Library/Fonts/Arial.ttf",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/System/Library/Fonts/Geneva.ttf",
#if !defined(__APPLE__)
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
#endif
};

// The first font of `fonts` that reads and parses as a scalable TrueType or OpenType font, or
// "системийн фонт олдсонгүй".
Result<TrueTypeFont> loadTTF(std::span<const std::string_view> fonts = kSystemFonts);

// Draws `picture`, scaled by nearest neighbour to fit maxWidth × maxHeight with its proportions
// kept (enlarged as well as reduced), with its top-left corner at (left, top), over the canvas.
// Returns the x just right of it, or 0 when the picture cannot be used.
int placeImageInStamp(Image& canvas, ByteView picture, int left, int top, int maxWidth, int maxHeight);

// Draws `text` with the built-in 5×7 pixel font, each cell `scale` pixels square, glyph tops at
// `top`. Every character moves the pen 6·scale to the right, whether the font has it or not.
void drawPixelText(Image& canvas, int left, int top, std::string_view text, std::uint8_t red, std::uint8_t green,
                   std::uint8_t blue, std::uint8_t alpha, int scale);

// The size a stamp of `width` × `height` pixels gets (600 and 100 for a value of 0 or less),
// refused with "stamp too large: W×H pixels" when it is over the image limits.
Status CheckStampSize(int width, int height);

// The stamp: `width` × `height` pixels (600 and 100 for a value of 0 or less), the picture when
// there is a usable one, the signer's name, organisation, title and unit, and `when` in local
// time. Fails only for a stamp over the image limits ("stamp too large: W×H pixels"), before
// anything is allocated.
Result<Image> DrawStamp(ByteView picture, int width, int height, std::string_view SN, std::string_view G,
                        std::string_view O, std::string_view OU, std::string_view T,
                        std::chrono::system_clock::time_point when = std::chrono::system_clock::now(),
                        std::span<const std::string_view> fonts = kSystemFonts);

// The same stamp as PNG bytes; fails as well when PNG encoding fails.
Result<Bytes> generateStamp(ByteView picture, int width, int height, std::string_view SN, std::string_view G,
                            std::string_view O, std::string_view OU, std::string_view T,
                            std::chrono::system_clock::time_point when = std::chrono::system_clock::now(),
                            std::span<const std::string_view> fonts = kSystemFonts);

}  // namespace orvel::pdf
