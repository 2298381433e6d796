#pragma once
// The most memory the process held at once over a stretch of a test, beyond what it held when
// the stretch began.
#include <cstdint>

namespace orvel::test {

// Without AddressSanitizer: the kernel's high-water mark of resident memory, reset when the
// stretch begins. Under it, freed memory stays resident for a while (the sanitizer's
// quarantine), and resident memory would count what the code had already let go: there the
// heap's live bytes are counted instead, through the sanitizer's allocation hooks, every
// allocation of every thread at its full size.
class PeakMemory {
 public:
  PeakMemory();  // the stretch begins
  // Bytes above the start, at the highest point so far.
  std::uint64_t Growth() const;

 private:
  std::int64_t start_ = 0;
};

}  // namespace orvel::test
