#include "utils/memory.h"

#include <unistd.h>

#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace orvel {

void KeepLargeBuffersOutOfTheHeap() {
#if defined(__GLIBC__)
  // A fixed threshold: a megabyte and more is mapped on its own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

std::size_t PhysicalMemory() {
  static const std::size_t memory = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
  }();
  return memory;
}

void ReserveForDocument(std::string& text, std::size_t capacity) {
  if (text.capacity() >= capacity) return;  // the room, and its advice, are there already
  text.reserve(capacity);
#if defined(__linux__)
  // Only whole large pages inside the buffer can be advised; below a few of them it is not
  // worth a call. Where transparent large pages are off the advice is simply not taken.
  // macOS backs ordinary allocations with small pages only and has no such advice.
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  if (text.capacity() < 4 * kLargePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + text.capacity()) & ~(kLargePage - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace orvel
