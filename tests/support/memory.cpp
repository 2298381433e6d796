#include "support/memory.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_TEST_ASAN 1
#endif
#endif

namespace orvel::test {

#if defined(ORVEL_TEST_ASAN)

// GCC ships no header for the sanitizer's allocator interface.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void Raise(std::int64_t live) {
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void Allocated(const volatile void*, std::size_t size) {
  Raise(g_live += static_cast<std::int64_t>(size));
}

void Freed(const volatile void* p) {
  g_live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

// Allocations made before the hooks were installed are never counted in, yet their frees are
// counted out: the live count is only ever read relative to a start.
void InstallHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(Allocated, Freed) != 0;
  if (!installed) throw std::runtime_error("the sanitizer took no more allocation hooks");
}

}  // namespace

PeakMemory::PeakMemory() {
  InstallHooks();
  start_ = g_live.load();
  g_peak = start_;
}

std::uint64_t PeakMemory::Growth() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_peak.load() - start_));
}

#else

namespace {

// A line of /proc/self/status, in bytes.
std::int64_t StatusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  throw std::runtime_error("/proc/self/status has no " + name);
}

}  // namespace

PeakMemory::PeakMemory() {
  // "5" sets the high-water mark back to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
  start_ = StatusBytes("VmRSS");
}

std::uint64_t PeakMemory::Growth() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, StatusBytes("VmHWM") - start_));
}

#endif

}  // namespace orvel::test
