/*
 * Checks that a pool gives a released buffer back to the next borrower with its old contents, that
 * a handle refuses a second Acquire while it holds one, that a destroyed handle returns its
 * buffer, and that a burst does not keep every buffer idle afterwards.
 */
#include "sdk/internal/slicepool/slicepool.h"

#include <gtest/gtest.h>

namespace slicepool {
namespace {

TEST(SlicePool, BuffersAreReusedAndHandlesEnforceOneAtATime) {
  Pool pool = MakePool(100);
  LazySlice a(pool);
  a.Release();  // empty handle: nothing happens
  EXPECT_EQ(pool.Outstanding(), 0u);
  base::Bytes first = a.Acquire();
  EXPECT_EQ(pool.Outstanding(), 1u);
  ASSERT_EQ(first.size(), 100u);
  uint8_t* p = first.data();
  first[0] = 42;
  a.Release();
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_EQ(pool.Outstanding(), 0u);
  LazySlice b(pool);
  base::Bytes again = b.Acquire();
  // Same address: Release put the buffer on the free list and the next get took it from there.
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again[0], 42);  // not cleared on return
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.Outstanding(), 1u);
  // b still holds its buffer, so this Acquire aborts.
  EXPECT_DEATH(b.Acquire(), "buffer already acquired");
}

TEST(SlicePool, HandleGivesItsBufferBackWhenDestroyed) {
  Pool pool = MakePool(8);
  {
    LazySlice s(pool);
    s.Acquire();
    EXPECT_EQ(pool.Outstanding(), 1u);
  }
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_EQ(pool.Outstanding(), 0u);
}

// 100 handles hold 100 buffers at once. Once all are destroyed, every buffer counts as returned,
// but only up to the idle cap stays on the free list.
TEST(SlicePool, BurstBeyondTheIdleLimitIsFreedAndAccountedFor) {
  Pool pool = MakePool(8);
  {
    std::vector<std::unique_ptr<LazySlice>> held;
    for (int i = 0; i < 100; ++i) {
      held.push_back(std::make_unique<LazySlice>(pool));
      held.back()->Acquire();
    }
    EXPECT_EQ(pool.Outstanding(), 100u);
  }
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_LT(pool.Idle(), 100u);  // the peak is not kept
}

}  // namespace
}  // namespace slicepool
