// A stream dialer that connects to a host name the Happy Eyeballs way
// (RFC 8305): resolve IPv6 and IPv4 at once, prefer IPv6, alternate the
// families, and start a new attempt every 250 ms or as soon as the previous
// one has failed. The first connection wins; the others are cancelled and
// closed.
//
// Timing: the first IPv4 attempt waits up to 50 ms for an IPv6 answer while
// the lookups are still running; attempts start at most 250 ms apart.
//
// Bounds: of each family only the first 4 addresses of the answers are
// tried (8 per dial at most), and at most 4 attempts run at once; when 4
// are running, the next starts as soon as one of them ends. An answer of
// thousands of addresses that never answer thus costs a dial 4 sockets,
// not one more every 250 ms.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include "sdk/base/clock.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/task.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/transport.h"

namespace transport {

// One lookup's outcome: addresses (possibly none) or an error.
struct HappyEyeballsResolution {
  std::vector<IP> IPs;
  Error Err;
};

// The messages of a resolution, filled as lookups complete and closed when
// all are done. Send never blocks. Safe for concurrent use.
class HappyEyeballsResolutionQueue {
 public:
  void Send(HappyEyeballsResolution r);
  void Close();
  // The next message, or nullopt when none is waiting; `closed` tells
  // whether the queue has been closed and drained.
  std::optional<HappyEyeballsResolution> TryReceive(bool& closed);
  // Runs `fn` after every Send and Close (and once at once). `fn` must only
  // signal; it runs with no lock of the queue held.
  void Subscribe(std::function<void()> fn);

 private:
  base::Mutex mu_;
  std::deque<HappyEyeballsResolution> items_;
  bool closed_ = false;
  std::vector<std::function<void()>> subscribers_;
};
using HappyEyeballsResolutionQueuePtr = std::shared_ptr<HappyEyeballsResolutionQueue>;

// Starts the lookups of `host` under `ctx` and returns their queue at once.
using HappyEyeballsResolveFunc =
    std::function<HappyEyeballsResolutionQueuePtr(const Context& ctx, std::string_view host)>;

// A single lookup: the addresses of `host`, or an error.
using HappyEyeballsLookupFunc = std::function<Result<std::vector<IP>>(const Context& ctx, std::string_view host)>;

// A resolve function that runs every lookup on a task of its own, with the
// same context and host, and sends each outcome as it completes; the queue
// closes when the last one is done (at once when there are none).
HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<HappyEyeballsLookupFunc> resolveFuncs);

class HappyEyeballsStreamDialer final : public StreamDialer {
 public:
  HappyEyeballsStreamDialer(StreamDialerPtr dialer, HappyEyeballsResolveFunc resolve,
                            base::Clock& clock = base::SystemClock())
      : Dialer(std::move(dialer)), Resolve(std::move(resolve)), clock_(clock) {}

  // `addr` is "host:port". An IP literal host is dialed once, without a
  // lookup. Otherwise returns the first connection made, or the context's
  // error, or every attempt's error joined (one per line, in the order they
  // failed), or, when no attempt was made, the lookup errors joined, or
  // "address lookup returned no IPs".
  Result<StreamConnPtr> DialStream(const Context& ctx, std::string_view addr) override;

  // Makes each attempt to one numeric address; null: a direct TCPDialer.
  const StreamDialerPtr Dialer;
  // Required.
  const HappyEyeballsResolveFunc Resolve;

 private:
  base::Clock& clock_;
};

}  // namespace transport
