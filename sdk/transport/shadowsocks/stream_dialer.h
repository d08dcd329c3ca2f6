// A StreamDialer that reaches any target through a Shadowsocks server.
#pragma once

#include <memory>
#include <string_view>

#include "sdk/base/clock.h"
#include "sdk/transport/shadowsocks/cipher.h"
#include "sdk/transport/transport.h"

namespace shadowsocks {

// Each dial opens one stream to the server through `endpoint`, queues the
// target address as the first plaintext and returns at once. The address
// leaves together with the caller's first bytes, or alone once
// ClientDataWait has passed without any. Configure the public members before
// sharing the dialer; afterwards it is immutable and safe for concurrent use.
class StreamDialer final : public transport::StreamDialer {
 public:
  StreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}

  // The returned connection reads and writes through the server; close and
  // deadlines act on the server connection. Errors: "failed to parse target
  // address" (nothing connected), the endpoint's error unchanged, "failed to
  // write target address" (the salt or AEAD could not be made).
  Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view remoteAddr) override;

  // Makes the salt of the client-to-server direction; null: random salts.
  SaltGeneratorPtr SaltGenerator;
  // How long the target address waits for the caller's first bytes.
  base::Duration ClientDataWait = std::chrono::milliseconds(10);
  // The clock that runs the wait (tests use a base::FakeClock). Must outlive
  // every connection of the dialer.
  base::Clock* TimerClock = &base::SystemClock();

 private:
  transport::StreamEndpointPtr endpoint_;
  EncryptionKeyPtr key_;
};

// "argument endpoint must not be nil" (checked first) or "argument key must
// not be nil".
Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key);

}  // namespace shadowsocks
