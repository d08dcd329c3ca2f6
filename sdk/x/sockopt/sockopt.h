// Socket options of a live TCP connection that the traffic-shaping
// transports change while it runs.
#pragma once

#include <memory>

#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace sockopt {

// The options of one TCP socket. Safe to use from any thread while the
// connection is open.
class TCPOptions {
 public:
  virtual ~TCPOptions() = default;
  // The hop limit the socket's packets leave with: the IPv4 time-to-live or
  // the IPv6 unicast hop limit, by the connection's local address.
  virtual base::Result<int> HopLimit() = 0;
  virtual base::Error SetHopLimit(int value) = 0;
};

// The options of `conn`'s socket (StreamConn::SocketFd); `conn` must
// outlive the result. Fails when it offers no socket, and when the local
// address is not an IP address and port.
base::Result<std::shared_ptr<TCPOptions>> NewTCPOptions(transport::StreamConn& conn);

}  // namespace sockopt
