#include "utils/fd.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/bytes.h"

namespace orvel {
namespace {

std::string OpenError(const std::string& path, int error) {
  return "open " + path + ": " + std::strerror(error);
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("write: ") + std::strerror(errno));
    data += n, length -= static_cast<std::size_t>(n);
  }
  return {};
}

Status ReadAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Fail("read: unexpected end of file");
    into += n, offset += static_cast<std::uint64_t>(n), length -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(OpenError(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OpenError(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  return fd;
}

namespace {

// A fresh hidden name beside `target`: ".NAME.<12 hex digits>.tmp".
Result<std::string> FreshName(const std::string& target) {
  std::uint8_t random[6];
  if (RAND_bytes(random, sizeof random) != 1) return Fail(OpenError(target, EAGAIN));
  return DirectoryOf(target) + "/." + BaseName(target) + "." + ToHex(random) + ".tmp";
}

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(const std::string& target, mode_t mode) {
#if defined(O_TMPFILE)
  UniqueFd unnamed(::open(DirectoryOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (unnamed) return ReplacementFile(target, "", std::move(unnamed));
  // Filesystems without unnamed files say so in one of these ways; anything else is the
  // directory's own fault, which a named file would meet too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(OpenError(target, errno));
#endif
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = FreshName(target);
    if (!path) return Fail(path.error());
    UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return ReplacementFile(target, *path, std::move(fd));
    if (errno != EEXIST) return Fail(OpenError(target, errno));
  }
  return Fail(OpenError(target, EEXIST));
}

ReplacementFile::~ReplacementFile() {
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

Status ReplacementFile::Name() {
#if defined(O_TMPFILE)
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  // Straight to the target when there is none yet; else under a fresh name, which the rename
  // then puts over the target.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST) return Fail("link " + target_ + ": " + std::strerror(errno));
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = FreshName(target_);
    if (!path) return Fail(path.error());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path->c_str(), AT_SYMLINK_FOLLOW) == 0) {
      path_ = std::move(*path);
      return {};
    }
    if (errno != EEXIST) return Fail("link " + target_ + ": " + std::strerror(errno));
  }
  return Fail("link " + target_ + ": " + std::strerror(EEXIST));
#else
  return Fail("link " + target_ + ": " + std::strerror(ENOTSUP));
#endif
}

namespace {

// Data on stable storage. On macOS fsync only hands it to the drive, whose cache may still lose
// it: F_FULLFSYNC asks the drive to write it out.
int SyncToStorage(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

Status ReplacementFile::Commit(Keep keep) {
  const bool durable = keep == Keep::Durably;
  if (durable && SyncToStorage(fd_.get()) != 0) return Fail("sync " + target_ + ": " + std::strerror(errno));
  if (path_.empty()) {
    if (auto named = Name(); !named) return named;
  }
  if (!path_.empty() && ::rename(path_.c_str(), target_.c_str()) != 0) {
    return Fail("rename " + target_ + ": " + std::strerror(errno));
  }
  committed_ = true;
  if (durable) {
    // The new name must survive a crash as well as the content.
    UniqueFd dir(::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)SyncToStorage(dir.get());
  }
  return {};
}

RemovedOnExit::~RemovedOnExit() {
  for (const auto& path : paths_) ::unlink(path.c_str());
}

Status WriteReplacement(const std::string& target, mode_t mode, ByteView bytes) {
  auto file = ReplacementFile::Create(target, mode);
  if (!file) return Fail(file.error());
  if (auto written = WriteAll(file->fd(), bytes.data(), bytes.size()); !written) return written;
  return file->Commit(ReplacementFile::Keep::ForNow);
}

Status WriteReplacement(const std::string& target, mode_t mode, int source) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
  auto file = ReplacementFile::Create(target, mode);
  if (!file) return Fail(file.error());
  std::uint64_t at = 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
#if defined(__linux__)
  // The kernel copies without a pass through user space where the file system lets it.
  for (loff_t from = 0; at < size;) {
    const ssize_t copied = ::copy_file_range(source, &from, file->fd(), nullptr, size - at, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
    at += static_cast<std::uint64_t>(copied);
  }
#endif
  Bytes chunk(static_cast<size_t>(std::min<std::uint64_t>(size - at, 1 << 20)));
  while (at < size) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    if (auto r = ReadAt(source, at, chunk.data(), n); !r) return r;
    if (auto w = WriteAll(file->fd(), chunk.data(), n); !w) return w;
    at += n;
  }
  return file->Commit(ReplacementFile::Keep::ForNow);
}

}  // namespace orvel
