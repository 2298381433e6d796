#pragma once
// Whole reads and writes on a file descriptor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace orvel {

// Writes all `length` bytes, resuming after interruptions and short writes.
Status WriteAll(int fd, const std::uint8_t* data, std::size_t length);
inline Status WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Reads exactly `length` bytes at `offset`; the end of the file before that is an error.
Status ReadAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t length);

}  // namespace orvel
