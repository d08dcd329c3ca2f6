// A StreamConn that is only its Read and Write.
#pragma once

#include "sdk/transport/transport.h"

namespace transport {

// Closing, addresses and deadlines do nothing and succeed. For a stream with
// nothing behind it to close or time, such as a request body taken over as
// a connection.
class BytesOnlyConn : public StreamConn {
 public:
  Error Close() override { return nullptr; }
  Error CloseRead() override { return nullptr; }
  Error CloseWrite() override { return nullptr; }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetDeadline(TimePoint) override { return nullptr; }
  Error SetReadDeadline(TimePoint) override { return nullptr; }
  Error SetWriteDeadline(TimePoint) override { return nullptr; }
};

}  // namespace transport
