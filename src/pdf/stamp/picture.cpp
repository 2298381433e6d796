#include "pdf/stamp/picture.h"

// clang-format off
#include <cstddef>  // jpeglib.h needs size_t and FILE declared before it
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

// libpng and libjpeg report errors by long jumps. Each decoder is split in two: an outer
// function that owns every resource and holds the setjmp, and a reader that it calls, which
// keeps nothing with a destructor on its own stack, so a jump out of it skips no clean-up.
// The image the reader fills lives on the heap behind a pointer that the outer function sets
// before its setjmp and never changes: a local object changed between setjmp and the jump has
// an indeterminate value after it (clang's optimiser let the pixels of a picture damaged after
// its header leak).

namespace orvel::pdf {
namespace {

// Progressive JPEGs may carry any number of scans, each one a pass over the whole image; real
// ones have a dozen at most.
constexpr int kMaxJpegScans = 100;
// Enough for the coefficients of a progressive JPEG at the size limit.
constexpr long kMaxJpegMemory = 512L << 20;
// Ancillary chunks (ICC profiles, compressed text) are never needed here.
constexpr png_alloc_size_t kMaxPngChunk = 8 << 20;
constexpr png_uint_32 kMaxPngCachedChunks = 128;

bool PlausibleSize(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= static_cast<std::uint64_t>(kMaxImagePixels);
}

// A decoder's work: the image, and the size the picture's header gave, kept for the message
// that refuses it.
struct Decoding {
  Image image;
  std::uint64_t width = 0, height = 0;
};

// How a reader ended, when it ended without a long jump.
enum class Read { Done, TooLarge, Damaged };

Result<Image> Outcome(Read read, Decoding& decoding, const char* format) {
  switch (read) {
    case Read::Done: return std::move(decoding.image);
    case Read::TooLarge:
      return Fail("the picture is " + std::to_string(decoding.width) + "×" + std::to_string(decoding.height) +
                  " pixels, over the limit of " + std::to_string(kMaxImageSide) + " pixels a side and " +
                  std::to_string(kMaxImagePixels / 1'000'000) + " megapixels in all");
    case Read::Damaged: break;
  }
  return Fail(std::string("the ") + format + " picture is damaged or truncated");
}

std::uint8_t Scale255(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((a * b + 127) / 255);
}

// ---- PNG ----

[[noreturn]] void PngFailed(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void PngWarningIgnored(png_structp, png_const_charp) {}

struct PngSource {
  ByteView data;
  size_t offset = 0;
};

void ReadPngBytes(png_structp png, png_bytep out, size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->data.size() - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data.data() + source->offset, length);
  source->offset += length;
}

// libpng's structures for reading or writing one picture, destroyed however the work ends.
template <bool Write>
class PngStructs {
 public:
  PngStructs() : png_(Create(PNG_LIBPNG_VER_STRING, nullptr, PngFailed, PngWarningIgnored)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngStructs() {
    png_infopp info = info_ != nullptr ? &info_ : nullptr;
    if constexpr (Write) {
      png_destroy_write_struct(&png_, info);
    } else {
      png_destroy_read_struct(&png_, info, nullptr);
    }
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;

  bool ok() const { return info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  static constexpr auto Create = Write ? png_create_write_struct : png_create_read_struct;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};
using PngReading = PngStructs<false>;
using PngWriting = PngStructs<true>;

// Reads the whole PNG into `out` as 8-bit RGBA.
Read ReadPng(png_structp png, png_infop info, PngSource* source, Decoding* out) {
  png_set_read_fn(png, source, ReadPngBytes);
  // libpng's own limit would refuse a large picture as a read error; the size is checked here,
  // from the header, so that the refusal can say what is wrong.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png, kMaxPngCachedChunks);
  png_set_chunk_malloc_max(png, kMaxPngChunk);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colourType, nullptr, nullptr, nullptr);
  out->width = width, out->height = height;
  if (!PlausibleSize(width, height)) return Read::TooLarge;

  png_set_expand(png);  // palettes, grey under 8 bits and tRNS transparency
  png_set_strip_16(png);
  if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) return Read::Damaged;

  Image& image = out->image;
  image = Image(static_cast<int>(width), static_cast<int>(height));
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < image.height(); ++y) png_read_row(png, image.Row(y), nullptr);
  }
  // Up to IEND, so that damage after the pixels refuses the picture too.
  png_read_end(png, nullptr);
  return Read::Done;
}

Result<Image> DecodePng(ByteView data) {
  PngReading reading;
  if (!reading.ok()) return Fail("the PNG decoder is out of memory");
  PngSource source{data};
  const auto decoding = std::make_unique<Decoding>();
  if (setjmp(png_jmpbuf(reading.png()))) return Outcome(Read::Damaged, *decoding, "PNG");
  return Outcome(ReadPng(reading.png(), reading.info(), &source, decoding.get()), *decoding, "PNG");
}

// ---- JPEG ----

struct JpegErrors {
  jpeg_error_mgr manager;  // first: the library's pointer to it is a pointer to this
  std::jmp_buf jump;
};

[[noreturn]] void JpegFailed(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Warnings are what libjpeg says of damaged data it papers over (a truncated file gets a grey
// bottom): such a picture is refused like any other damaged one.
void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFailed(cinfo);
}
void JpegOutputIgnored(j_common_ptr) {}

void JpegLimitScans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) JpegFailed(cinfo);
}

class JpegReading {
 public:
  JpegReading() {
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = JpegFailed;
    errors_.manager.emit_message = JpegMessage;
    errors_.manager.output_message = JpegOutputIgnored;
    progress_.progress_monitor = JpegLimitScans;
  }
  // Safe before jpeg_create_decompress too: the zeroed structure has no memory manager.
  ~JpegReading() { jpeg_destroy_decompress(&cinfo_); }
  JpegReading(const JpegReading&) = delete;
  JpegReading& operator=(const JpegReading&) = delete;

  j_decompress_ptr cinfo() { return &cinfo_; }
  jpeg_progress_mgr* progress() { return &progress_; }
  std::jmp_buf& jump() { return errors_.jump; }

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
  jpeg_progress_mgr progress_{};
};

// CMYK samples, as Adobe's programs write them (inverted: 255 is no ink) or plain, to RGB.
void CmykToRgba(Image& image, bool inverted) {
  for (int y = 0; y < image.height(); ++y) {
    std::uint8_t* p = image.Row(y);
    for (int x = 0; x < image.width(); ++x, p += 4) {
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) p[c] = Scale255(inverted ? p[c] : 255u - p[c], k);
      p[3] = 255;
    }
  }
}

// Reads the whole JPEG into `out` as 8-bit RGBA.
Read ReadJpeg(JpegReading* reading, ByteView data, Decoding* out) {
  j_decompress_ptr cinfo = reading->cinfo();
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  cinfo->progress = reading->progress();
  jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  out->width = cinfo->image_width, out->height = cinfo->image_height;
  if (!PlausibleSize(cinfo->image_width, cinfo->image_height)) return Read::TooLarge;
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  // Both give four bytes a pixel, so the rows are read straight into the image.
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4) return Read::Damaged;

  Image& image = out->image;
  image = Image(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height));
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = image.Row(static_cast<int>(cinfo->output_scanline));
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return Read::Damaged;
  }
  jpeg_finish_decompress(cinfo);
  if (cmyk) CmykToRgba(image, cinfo->saw_Adobe_marker);
  return Read::Done;
}

Result<Image> DecodeJpeg(ByteView data) {
  JpegReading reading;
  const auto decoding = std::make_unique<Decoding>();
  if (setjmp(reading.jump())) return Outcome(Read::Damaged, *decoding, "JPEG");
  return Outcome(ReadJpeg(&reading, data, decoding.get()), *decoding, "JPEG");
}

// ---- PNG encoding ----

void WritePngBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void FlushIgnored(png_structp) {}

void WritePng(png_structp png, png_infop info, const Image* image, Bytes* out) {
  png_set_write_fn(png, out, WritePngBytes, FlushIgnored);
  const bool opaque = image->Opaque();
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width()), static_cast<png_uint_32>(image->height()), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the alpha byte of each pixel is left out
  for (int y = 0; y < image->height(); ++y) png_write_row(png, image->Row(y));
  png_write_end(png, nullptr);
}

}  // namespace

Image::Image(int width, int height, Rgba fill) : width_(width), height_(height) {
  rgba_.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < rgba_.size(); i += 4) {
    rgba_[i] = fill.r, rgba_[i + 1] = fill.g, rgba_[i + 2] = fill.b, rgba_[i + 3] = fill.a;
  }
}

bool Image::Opaque() const {
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* row = Row(y);
    for (int x = 0; x < width_; ++x) {
      if (row[x * 4 + 3] != 255) return false;
    }
  }
  return true;
}

Rgba Image::At(int x, int y) const {
  const std::uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Image::Set(std::int64_t x, std::int64_t y, Rgba colour) {
  if (!Contains(x, y)) return;
  std::uint8_t* p = Row(static_cast<int>(y)) + x * 4;
  p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
}

void Image::Fill(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, Rgba colour) {
  left = std::max<std::int64_t>(left, 0), top = std::max<std::int64_t>(top, 0);
  right = std::min<std::int64_t>(right, width_), bottom = std::min<std::int64_t>(bottom, height_);
  for (std::int64_t y = top; y < bottom; ++y) {
    for (std::int64_t x = left; x < right; ++x) Set(x, y, colour);
  }
}

void Image::Blend(std::int64_t x, std::int64_t y, Rgba colour, std::uint8_t coverage) {
  if (!Contains(x, y)) return;
  const unsigned sa = Scale255(colour.a, coverage);
  if (sa == 0) return;
  std::uint8_t* p = Row(static_cast<int>(y)) + x * 4;
  const unsigned da = p[3];
  const unsigned dw = da * (255 - sa);  // the destination's weight, times 255
  const unsigned outA = sa + (dw + 127) / 255;
  const std::uint8_t source[3] = {colour.r, colour.g, colour.b};
  for (int c = 0; c < 3; ++c) {
    p[c] = static_cast<std::uint8_t>((source[c] * sa * 255 + p[c] * dw + outA * 255 / 2) / (outA * 255));
  }
  p[3] = static_cast<std::uint8_t>(outA);
}

Result<Image> DecodePicture(ByteView data) {
  if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) return DecodePng(data);
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return DecodeJpeg(data);
  return Fail("only PNG and JPEG pictures are read, and this one is neither");
}

Result<Bytes> EncodePng(const Image& image) {
  PngWriting writing;
  if (!writing.ok()) return Fail("PNG encoder: out of memory");
  Bytes out;
  if (setjmp(png_jmpbuf(writing.png()))) return Fail("PNG encoder: cannot encode the image");
  WritePng(writing.png(), writing.info(), &image, &out);
  return out;
}

}  // namespace orvel::pdf
