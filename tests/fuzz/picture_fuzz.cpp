// The stamp's picture, which web pages send: the PNG and JPEG decoders on any bytes, then the
// stamp drawn with those bytes as its picture. A picture decodes within the size limits or not
// at all, and the stamp is made whatever the picture is.
#include <chrono>

#include "fuzz_check.h"
#include "pdf/stamp/picture.h"
#include "pdf/stamp/drawing.h"

namespace orvel::pdf {
namespace {

using fuzz::Require;

void CheckPicture(ByteView bytes) {
  const Result<Image> picture = DecodePicture(bytes);
  if (!picture) return;
  Require(picture->width() > 0 && picture->height() > 0, "a picture decodes to an empty image");
  Require(picture->width() <= kMaxImageSide && picture->height() <= kMaxImageSide &&
              std::int64_t{picture->width()} * picture->height() <= kMaxImagePixels,
          "a picture over the size limits decodes");
}

void CheckStamp(ByteView bytes) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000));
  // A small stamp in the pixel-font layout: the text is the same for every input, and the
  // default size with a TrueType font made each run nearly fifty times slower.
  constexpr int kWidth = 200, kHeight = 50;
  const Result<Bytes> stamp =
      generateStamp(bytes, kWidth, kHeight, "Батын", "Дорж", "ORVEL", "Engineering", "Engineer", when, {});
  Require(stamp.has_value(), "no stamp for a picture");
  // The stamp is a PNG of its size that the picture decoder reads.
  const Result<Image> drawn = DecodePicture(*stamp);
  Require(drawn && drawn->width() == kWidth && drawn->height() == kHeight, "the stamp does not decode as drawn");
}

}  // namespace
}  // namespace orvel::pdf

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvel::ByteView bytes(data, size);
  orvel::pdf::CheckPicture(bytes);
  orvel::pdf::CheckStamp(bytes);
  return 0;
}
