// Test support: the fixtures of the tests that look at what a shaped
// connection puts on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/internal/testutil/testutil.h"
#include "sdk/internal/wirecap/wirecap.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/transport.h"

namespace wirecap {

// The port a listener took.
uint16_t PortOf(const transport::TCPListener& ln);

// A test that reads the wire; skipped where no capture can be opened.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<Capture> cap_;
};

// A real TLS origin (nginx on loopback) for the whole suite. The capture is
// open where one can be opened: the handshake is checked everywhere, the
// wire only where `cap_` is set.
class OriginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static uint16_t OriginPort() { return port_; }
  // Dials the origin through `dialer`, fetches a small file over TLS and
  // checks the reply. Call it under ASSERT_NO_FATAL_FAILURE.
  static void ExpectHello(transport::StreamDialer& dialer);

  std::unique_ptr<Capture> cap_;

 private:
  static inline std::unique_ptr<testutil::Peer> nginx_;
  static inline uint16_t port_ = 0;
};

}  // namespace wirecap
