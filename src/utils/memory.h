#pragma once
#include <cstddef>
#include <string>

namespace orvel {

// Documents pass through buffers of tens of megabytes that come and go. Their memory goes back
// to the system as soon as they are freed, rather than staying with the process: glibc raises
// the size it serves from the heap after the first large buffer it frees, and a heap keeps
// freed memory.
void KeepLargeBuffersOutOfTheHeap();

// The machine's memory: no document larger than this can be held, whatever a peer announces.
std::size_t PhysicalMemory();

// Gives `text` room for `capacity` bytes. Room for a document is fresh memory that is touched
// page by page as it fills, so where the system has large pages it is asked for them: a
// hundred megabytes then take fifty page faults instead of twenty-five thousand.
void ReserveForDocument(std::string& text, std::size_t capacity);

// A ceiling on the memory the calling thread holds while the object lasts: what it allocates
// through operator new and OpenSSL, less what it frees. An allocation that would pass it fails
// (std::bad_alloc, or OpenSSL's null) and the ceiling is marked reached, whatever the code that
// asked makes of the failure: a library that swallows the exception cannot hide it. The one on
// a thread is the only one there; they do not nest.
class MemoryCeiling {
 public:
  explicit MemoryCeiling(std::size_t bytes);
  ~MemoryCeiling();
  MemoryCeiling(const MemoryCeiling&) = delete;
  MemoryCeiling& operator=(const MemoryCeiling&) = delete;

  // Whether an allocation on this thread was refused while the ceiling stood.
  bool reached() const { return reached_; }
  // The same, asked from anywhere on the thread; false without a ceiling.
  static bool ReachedOnThisThread();

 private:
  friend struct CeilingAccounting;  // the allocation functions
  std::size_t limit_;
  std::size_t held_ = 0;
  bool reached_ = false;
};

// Routes OpenSSL's allocations through the ceilings; true once they are. OpenSSL takes this only
// before it allocates anything, so the static initialisers that first use OpenSSL call it (see
// utils/pki.cpp).
bool RouteOpenSslAllocations();

}  // namespace orvel
