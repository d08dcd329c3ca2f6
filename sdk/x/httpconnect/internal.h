// Pieces shared by the proxy transports of this package.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/task.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace httpconnect::internal {

// A time in the past: as a deadline it interrupts blocked I/O at once.
inline const base::TimePoint kPast = base::TimePoint(std::chrono::nanoseconds(1));

inline constexpr std::string_view kUserAgent = "Tessel/1.0";

// What a transport knows about its proxy, options applied.
struct ProxyTarget {
  std::string addr;  // host:port as given
  std::string host;  // without brackets
  bool plainHTTP = false;
  tls::ClientConfig tls;  // ServerName, verifier; ALPN left to the transport
};

// Splits the address ("failed to parse proxy address %s: %w") and applies
// the options.
base::Result<ProxyTarget> PrepareTransport(std::string_view proxyAddr, const std::vector<TransportOption>& options);

// A header field that can be sent as it is.
base::Error CheckHeaderField(std::string_view name, std::string_view value);

// While armed, ending `ctx` pushes conn's deadline into the past.
class ContextInterrupt {
 public:
  ContextInterrupt(const base::Context& ctx, transport::StreamConn* conn);
  ~ContextInterrupt();
  void Disarm();

 private:
  struct State {
    base::Mutex mu;
    transport::StreamConn* conn = nullptr;
  };
  std::shared_ptr<State> state_;
  base::AfterFuncHandle handle_;
};

}  // namespace httpconnect::internal
