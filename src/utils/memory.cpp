#include "utils/memory.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#endif

namespace orvel {

// --- the ceiling --------------------------------------------------------------------------
// Every operator new and delete of the program, and OpenSSL's allocations, go through here: a
// thread with a ceiling counts what it holds by the allocator's own sizes, which a free tells
// again without being told the size.

namespace {
thread_local MemoryCeiling* t_ceiling = nullptr;

std::size_t UsableSize(void* p) {
#if defined(__APPLE__)
  return malloc_size(p);
#else
  return malloc_usable_size(p);
#endif
}
}  // namespace

struct CeilingAccounting {
  // Whether `n` more bytes fit under the thread's ceiling; marks it reached when not.
  static bool Admit(std::size_t n) {
    MemoryCeiling* c = t_ceiling;
    if (c == nullptr || (c->held_ <= c->limit_ && n <= c->limit_ - c->held_)) return true;
    c->reached_ = true;
    return false;
  }
  static void Held(void* p) {
    if (MemoryCeiling* c = t_ceiling; c != nullptr && p != nullptr) c->held_ += UsableSize(p);
  }
  static void Released(void* p) {
    if (MemoryCeiling* c = t_ceiling; c != nullptr && p != nullptr) c->held_ -= std::min(c->held_, UsableSize(p));
  }
};

namespace {

// Null when the ceiling refuses (`refused` says so) or the system has no memory.
void* Allocate(std::size_t n, std::size_t alignment, bool& refused) {
  refused = !CeilingAccounting::Admit(n);
  if (refused) return nullptr;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n == 0 ? 1 : n);
  } else if (::posix_memalign(&p, alignment, n == 0 ? 1 : n) != 0) {
    p = nullptr;
  }
  CeilingAccounting::Held(p);
  return p;
}

void Release(void* p) {
  CeilingAccounting::Released(p);
  std::free(p);
}

// operator new's contract: the new-handler gets its chances when the system has no memory; a
// refusal of the ceiling is final.
void* AllocateOrThrow(std::size_t n, std::size_t alignment = 0) {
  for (;;) {
    bool refused = false;
    if (void* p = Allocate(n, alignment, refused)) return p;
    std::new_handler handler = std::get_new_handler();
    if (refused || handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* OpenSslAllocate(std::size_t n, const char*, int) {
  bool refused = false;
  return Allocate(n, 0, refused);
}

void* OpenSslReallocate(void* p, std::size_t n, const char*, int) {
  if (p == nullptr) return OpenSslAllocate(n, nullptr, 0);
  const std::size_t before = UsableSize(p);
  if (n > before && !CeilingAccounting::Admit(n - before)) return nullptr;
  CeilingAccounting::Released(p);
  void* moved = std::realloc(p, n);
  CeilingAccounting::Held(moved != nullptr ? moved : p);
  return moved;
}

void OpenSslFree(void* p, const char*, int) { Release(p); }

}  // namespace

bool RouteOpenSslAllocations() {
  static const bool routed = CRYPTO_set_mem_functions(OpenSslAllocate, OpenSslReallocate, OpenSslFree) == 1;
  return routed;
}

namespace {
[[maybe_unused]] const bool kOpenSslRouted = RouteOpenSslAllocations();
}  // namespace

MemoryCeiling::MemoryCeiling(std::size_t bytes) : limit_(bytes) { t_ceiling = this; }

MemoryCeiling::~MemoryCeiling() { t_ceiling = nullptr; }

bool MemoryCeiling::ReachedOnThisThread() { return t_ceiling != nullptr && t_ceiling->reached_; }

// --- buffers ------------------------------------------------------------------------------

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

// The program's allocation functions (C++'s replaceable ones), all through the ceiling.
void* operator new(std::size_t n) { return orvel::AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return orvel::AllocateOrThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orvel::AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orvel::AllocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return orvel::AllocateOrThrow(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return orvel::AllocateOrThrow(n, static_cast<std::size_t>(a));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { orvel::Release(p); }
void operator delete[](void* p) noexcept { orvel::Release(p); }
void operator delete(void* p, std::size_t) noexcept { orvel::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { orvel::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { orvel::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { orvel::Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { orvel::Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { orvel::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { orvel::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { orvel::Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { orvel::Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { orvel::Release(p); }
