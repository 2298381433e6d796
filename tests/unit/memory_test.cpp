#include "utils/memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

// What a thread allocates under a ceiling, through operator new and OpenSSL alike, stays under
// it; a refusal is remembered whatever the caller made of it; other threads are not held to it.
TEST(MemoryCeiling, HoldsTheThreadsAllocationsUnderIt) {
  EXPECT_TRUE(RouteOpenSslAllocations());
  MemoryCeiling ceiling(8 << 20);
  auto held = std::make_unique<std::vector<char>>(6 << 20);
  EXPECT_THROW(std::string(4 << 20, 'x'), std::bad_alloc);
  EXPECT_TRUE(ceiling.reached());
  EXPECT_TRUE(MemoryCeiling::ReachedOnThisThread());
  EXPECT_EQ(OPENSSL_malloc(4 << 20), nullptr);

  // Freed memory is room again, though the ceiling stays reached.
  held.reset();
  void* room = OPENSSL_malloc(4 << 20);
  EXPECT_NE(room, nullptr);
  OPENSSL_free(room);
  EXPECT_NO_THROW(std::string(4 << 20, 'x'));
  EXPECT_TRUE(ceiling.reached());

  bool otherAllocated = false;
  std::thread([&] {
    EXPECT_FALSE(MemoryCeiling::ReachedOnThisThread());
    otherAllocated = std::vector<char>(32 << 20).size() == (32u << 20);
  }).join();
  EXPECT_TRUE(otherAllocated);
}

TEST(MemoryCeiling, EndsWithItsObject) {
  { MemoryCeiling ceiling(1 << 20); }
  EXPECT_FALSE(MemoryCeiling::ReachedOnThisThread());
  EXPECT_NO_THROW(std::vector<char>(16 << 20));
}

}  // namespace
}  // namespace orvel
