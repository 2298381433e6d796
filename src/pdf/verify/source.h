#pragma once
// The document being checked, read where it lies: the PDF reader opens any prefix of it (a
// signed revision is the file up to the end of its update) through an input source that reads
// the file in place, and the signed byte ranges are hashed as they stream by. The file is never
// held in memory whatever its size.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "utils/fd.h"
#include "utils/result.h"

namespace orvel::pdf::verify {

class PdfFile {
 public:
  // Fails with "open PATH: REASON" for what is not a regular file that can be read.
  static Result<PdfFile> Open(const std::string& path);

  std::uint64_t size() const { return size_; }
  int descriptor() const { return fd_->get(); }
  // Where "%PDF-" starts. Readers accept up to 1 KB before it and count the offsets of the
  // cross-reference from there; byte ranges count from the file's first byte.
  std::uint64_t headerAt() const { return headerAt_; }

  // The file's first `length` bytes as the reader's input, for its tokenizer.
  std::shared_ptr<InputSource> Prefix(std::uint64_t length) const;

  // The document as the file's first `length` bytes make it. With `repair`, qpdf rebuilds a
  // cross-reference it cannot follow by scanning the objects; without, such a prefix fails.
  // Documents that open only with a password fail too. Fails with the reader's message.
  Result<std::unique_ptr<QPDF>> Read(std::uint64_t length, bool repair) const;

  // Bytes [offset, offset + length) of the file.
  Status ReadInto(std::uint64_t offset, std::uint8_t* into, std::size_t length) const;

  // The digest with `md` of the concatenated ranges {offset, length}, read in chunks.
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  Result<Bytes> Digest(const EVP_MD* md, const std::vector<Range>& ranges) const;

 private:
  PdfFile(std::shared_ptr<UniqueFd> fd, std::uint64_t size, std::uint64_t headerAt)
      : fd_(std::move(fd)), size_(size), headerAt_(headerAt) {}

  std::shared_ptr<UniqueFd> fd_;  // shared with the readers' input sources, which may outlive this
  std::uint64_t size_ = 0;
  std::uint64_t headerAt_ = 0;
};

// A running digest, freed when it goes.
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace orvel::pdf::verify
