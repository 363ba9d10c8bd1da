#include "alloc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_util.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#if __GLIBC_PREREQ(2, 33)
#define TARNWICK_HAS_MALLINFO2 1
#endif
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_OWN_ALLOCATOR 1
#endif

TEST(Alloc, LargeBlocksStayMappedOnTheirOwnAfterALargeFree) {
#if !defined(TARNWICK_HAS_MALLINFO2) || defined(TARNWICK_OWN_ALLOCATOR)
  return skipTest("not glibc's allocator");
#else
  returnLargeBlocksWhenFreed();
  // Without the fixed limit, the first free would let the second block come
  // from the heap, where it is kept after its free.
  constexpr size_t kSize = 16 << 20;
  for (int i = 0; i < 2; ++i) {
    void* block = std::malloc(kSize);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kSize);
    EXPECT_GE(mallinfo2().hblkhd, kSize) << "block " << i;
    std::free(block);
  }
#endif
}
