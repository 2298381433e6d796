#include "utils/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvel {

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

}  // namespace orvel
