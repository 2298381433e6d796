#pragma once
// Pictures for the stamp: RGBA images, the hardened PNG and JPEG decoders for pictures that web
// pages send, and the PNG encoder.
#include <cstdint>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel::pdf {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// An RGBA image, 8 bits a channel, not premultiplied; origin at the top left, y grows
// downwards. Drawing outside it has no effect.
class Image {
 public:
  Image() = default;
  Image(int width, int height, Rgba fill = {});

  int width() const { return width_; }
  int height() const { return height_; }
  bool Contains(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  bool Opaque() const;          // every pixel's alpha is 255
  Rgba At(int x, int y) const;  // a pixel inside the image
  void Set(std::int64_t x, std::int64_t y, Rgba colour);
  // Fills the rectangle [left, right) × [top, bottom), clipped to the image.
  void Fill(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, Rgba colour);
  // Source over destination: `colour`'s alpha, times `coverage` / 255, decides how much of it shows.
  void Blend(std::int64_t x, std::int64_t y, Rgba colour, std::uint8_t coverage = 255);

  std::uint8_t* Row(int y) { return rgba_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_) * 4; }
  const std::uint8_t* Row(int y) const {
    return rgba_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_) * 4;
  }

 private:
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgba_;
};

// Neither a stamp nor a picture may be larger: a side over kMaxImageSide pixels or more than
// kMaxImagePixels in all.
inline constexpr int kMaxImageSide = 8192;
inline constexpr std::int64_t kMaxImagePixels = 16'000'000;  // 16 megapixels

// A PNG or JPEG picture (told apart by its first bytes) as RGBA. Fails, with a reason a web
// page can act on, for data in another format, a picture damaged or truncated in any way, or
// one over the limits above (refused from its header, before its pixels are allocated):
// pictures come from web pages, and a bad one must cost no more than refusing it.
Result<Image> DecodePicture(ByteView data);

// The image as PNG: RGB when every pixel is opaque, RGBA otherwise.
Result<Bytes> EncodePng(const Image& image);

}  // namespace orvel::pdf
