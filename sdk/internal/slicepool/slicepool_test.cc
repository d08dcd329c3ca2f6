#include "sdk/internal/slicepool/slicepool.h"

#include <gtest/gtest.h>

namespace slicepool {
namespace {

TEST(SlicePool, BuffersAreReusedAndHandlesEnforceOneAtATime) {
  Pool pool = MakePool(100);
  LazySlice a(pool);
  a.Release();  // empty handle: nothing happens
  base::Bytes first = a.Acquire();
  ASSERT_EQ(first.size(), 100u);
  uint8_t* p = first.data();
  first[0] = 42;
  a.Release();
  EXPECT_EQ(pool.Idle(), 1u);
  LazySlice b(pool);
  base::Bytes again = b.Acquire();
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again[0], 42);  // not cleared on return
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_DEATH(b.Acquire(), "buffer already acquired");
}

TEST(SlicePool, HandleGivesItsBufferBackWhenDestroyed) {
  Pool pool = MakePool(8);
  {
    LazySlice s(pool);
    s.Acquire();
  }
  EXPECT_EQ(pool.Idle(), 1u);
}

}  // namespace
}  // namespace slicepool
