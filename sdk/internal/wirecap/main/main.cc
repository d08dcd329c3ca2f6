// The main() of a test binary that reads the wire: the process moves into a
// loopback-only network namespace of its own before any thread starts (a
// thread keeps the namespace it was started in), so that a capture sees the
// test's own traffic and nothing else.
#include <gtest/gtest.h>

#include "sdk/internal/wirecap/wirecap.h"

int main(int argc, char** argv) {
  wirecap::IsolateLoopback();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
