#pragma once
// Files as the system handles them: owned descriptors, whole reads and writes, sources opened
// without blocking, and outputs that replace their target only when complete.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.h"
#include "utils/result.h"

namespace orvel {

// A file descriptor, closed on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all `length` bytes, resuming after interruptions and short writes.
Status WriteAll(int fd, const std::uint8_t* data, std::size_t length);
inline Status WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Reads exactly `length` bytes at `offset`; the end of the file before that is an error.
Status ReadAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t length);

// Opens a document to read: links are followed, but only a regular file is accepted, and the
// open never blocks (a FIFO named like a document would hold the caller until someone wrote
// into it). Fails with "open PATH: REASON".
Result<UniqueFd> OpenRegularFile(const std::string& path);

// A new file that takes the place of `target` only when it is complete: it is written in the
// target's directory as a file without a name where the system has them (Linux's O_TMPFILE:
// a process killed meanwhile leaves nothing behind), else under a fresh hidden name (created
// exclusively, never through a link), and Commit() puts it in place. Until then nothing at the
// target changes; without Commit() the new file goes.
class ReplacementFile {
 public:
  // `mode` as for open(2), before the process's file-creation mask. Fails with
  // "open TARGET: REASON".
  static Result<ReplacementFile> Create(const std::string& target, mode_t mode);

  ReplacementFile(ReplacementFile&& o) noexcept
      : target_(std::move(o.target_)), path_(std::move(o.path_)), fd_(std::move(o.fd_)), committed_(o.committed_) {
    o.path_.clear();
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_.get(); }

  // Whether the file must survive a crash once committed (a person's signed document), or only
  // the running operation needs it (a copy the service reads back and removes).
  enum class Keep { Durably, ForNow };
  Status Commit(Keep keep);

 private:
  ReplacementFile(std::string target, std::string path, UniqueFd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}
  // Gives the file without a name a name at `target_`.
  Status Name();

  std::string target_;
  std::string path_;  // the fresh name; empty for a file without a name
  UniqueFd fd_;
  bool committed_ = false;
};

// Writes `bytes` as the whole of `target` through a replacement file kept for now.
Status WriteReplacement(const std::string& target, mode_t mode, ByteView bytes);
// The same with the whole of the open file `source` as the bytes.
Status WriteReplacement(const std::string& target, mode_t mode, int source);

// Removes the named files when it goes, whether they were made or not, ignoring failures: the
// files an operation makes for its own use.
class RemovedOnExit {
 public:
  explicit RemovedOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;
  ~RemovedOnExit();

 private:
  std::vector<std::string> paths_;
};

}  // namespace orvel
