#include "pdf/verify/source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvel::pdf::verify {
namespace {

constexpr std::size_t kChunk = 1 << 20;

// The first `limit` bytes of the file as qpdf reads input: a position, reads from it, seeks.
// Reads go through a buffer of its own, since the tokenizer asks for a few bytes at a time.
// Faults are exceptions, as qpdf expects of its sources; the reader's callers catch them.
class PrefixSource : public InputSource {
 public:
  PrefixSource(std::shared_ptr<UniqueFd> fd, std::uint64_t limit)
      : fd_(std::move(fd)), limit_(static_cast<qpdf_offset_t>(limit)), buffer_(kBufferSize) {}

  qpdf_offset_t findAndSkipNextEOL() override {
    for (;;) {
      char ch = 0;
      if (read(&ch, 1) == 0) return position_;
      if (ch != '\r' && ch != '\n') continue;
      const qpdf_offset_t at = position_ - 1;
      while (read(&ch, 1) == 1) {
        if (ch != '\r' && ch != '\n') {
          unreadCh(ch);
          break;
        }
      }
      return at;
    }
  }

  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }

  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = 0;
    if (whence == SEEK_CUR) base = position_;
    if (whence == SEEK_END) base = limit_;
    if ((offset > 0 && base > std::numeric_limits<qpdf_offset_t>::max() - offset) || base + offset < 0) {
      throw std::range_error("seek outside the document");
    }
    position_ = base + offset;
  }

  void rewind() override { position_ = 0; }

  size_t read(char* into, size_t length) override {
    last_offset = position_;
    size_t done = 0;
    while (done < length && position_ < limit_) {
      if (position_ < bufferAt_ || position_ >= bufferAt_ + bufferLength_) Fill();
      const qpdf_offset_t within = position_ - bufferAt_;
      const size_t n = std::min(length - done, static_cast<size_t>(bufferLength_ - within));
      std::memcpy(into + done, buffer_.data() + within, n);
      done += n;
      position_ += static_cast<qpdf_offset_t>(n);
    }
    return done;
  }

  void unreadCh(char) override {
    if (position_ > 0) --position_;
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  void Fill() {
    const size_t n = static_cast<size_t>(std::min<qpdf_offset_t>(kBufferSize, limit_ - position_));
    if (auto r = ReadAt(fd_->get(), static_cast<std::uint64_t>(position_), buffer_.data(), n); !r) {
      bufferLength_ = 0;
      throw std::runtime_error(r.error().message);
    }
    bufferAt_ = position_;
    bufferLength_ = static_cast<qpdf_offset_t>(n);
  }

  const std::shared_ptr<UniqueFd> fd_;
  const qpdf_offset_t limit_;
  const std::string name_ = "document";
  qpdf_offset_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
  qpdf_offset_t bufferAt_ = 0;
  qpdf_offset_t bufferLength_ = 0;
};

}  // namespace

Result<PdfFile> PdfFile::Open(const std::string& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail("open " + path + ": " + std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string head(static_cast<size_t>(std::min<std::uint64_t>(size, 1024 + 5)), '\0');
  if (auto r = ReadAt(fd->get(), 0, reinterpret_cast<std::uint8_t*>(head.data()), head.size()); !r) {
    return Fail("read " + path + ": " + r.error().message);
  }
  const auto header = head.find("%PDF-");
  return PdfFile(std::make_shared<UniqueFd>(std::move(*fd)), size, header == std::string::npos ? 0 : header);
}

std::shared_ptr<InputSource> PdfFile::Prefix(std::uint64_t length) const {
  return std::make_shared<PrefixSource>(fd_, std::min(length, size_));
}

Result<std::unique_ptr<QPDF>> PdfFile::Read(std::uint64_t length, bool repair) const {
  auto reader = std::make_unique<QPDF>();
  reader->setSuppressWarnings(true);
  reader->setAttemptRecovery(repair);
  try {
    // Only documents that the empty user password opens.
    reader->processInputSource(Prefix(length), "");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return reader;
}

Status PdfFile::ReadInto(std::uint64_t offset, std::uint8_t* into, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return Fail("read: outside the file");
  return ReadAt(fd_->get(), offset, into, length);
}

Result<Bytes> PdfFile::Digest(const EVP_MD* md, const std::vector<Range>& ranges) const {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("digest: cannot start");
  std::vector<std::uint8_t> chunk(kChunk);
  for (const Range& range : ranges) {
    for (std::uint64_t done = 0; done < range.length;) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(kChunk, range.length - done));
      if (auto r = ReadInto(range.offset + done, chunk.data(), n); !r) return Fail(r.error());
      EVP_DigestUpdate(ctx.get(), chunk.data(), n);
      done += n;
    }
  }
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return Fail("digest: cannot finish");
  digest.resize(length);
  return digest;
}

}  // namespace orvel::pdf::verify
