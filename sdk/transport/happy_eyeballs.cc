#include "sdk/transport/happy_eyeballs.h"

#include <atomic>

#include "sdk/base/format.h"
#include "sdk/transport/tcp.h"

namespace transport {

namespace {

using namespace std::chrono_literals;

// How long the first IPv4 attempt waits for IPv6 answers while the lookups
// still run.
constexpr base::Duration kResolutionDelay = 50ms;
// The longest wait between the starts of two attempts.
constexpr base::Duration kConnectionAttemptDelay = 250ms;
// An answer may hold thousands of addresses, and an address that never
// answers holds its socket until the system gives up on the handshake
// (about two minutes): only the first few of each family are tried, and
// only a few attempts wait at once; the next one starts when one of them
// ends. Addresses beyond the first few rarely reach anything the first
// ones did not.
constexpr size_t kMaxAddressesPerFamily = 4;
constexpr size_t kMaxAttemptsInFlight = 4;

// Whether the host of a dial address is an IP literal. An IPv6 literal may
// carry a zone ("fe80::1%eth0", the interface of a link-local address): it
// is still an address, never a name to look up.
bool isIPLiteral(std::string_view host) {
  size_t zone = host.find('%');
  if (zone == std::string_view::npos) return ParseIP(host).has_value();
  if (zone + 1 == host.size()) return false;
  auto ip = ParseIP(host.substr(0, zone));
  return ip && !ip->v4;
}

struct DialResult {
  StreamConnPtr conn;
  Error err;
};

// What the waiting DialStream shares with its attempts and timers. Every
// change happens under `mu` and is followed by a notify, so the loop never
// misses a wake-up.
struct DialState {
  base::Mutex mu;
  base::CondVar cv;
  // DialStream has returned: attempts that finish later close their own
  // connections.
  bool done = false;
  std::deque<DialResult> results;
  bool resolutionDelayFired = false;
  // The delay after the latest attempt; an older attempt's timer or end no
  // longer counts once a newer attempt has started.
  uint64_t attemptGen = 0;
  bool attemptDelayFired = true;
  std::vector<std::shared_ptr<base::Timer>> timers;

  void Notify() {
    std::lock_guard<base::Mutex> lk(mu);
    cv.NotifyAll();
  }
};

}  // namespace

void HappyEyeballsResolutionQueue::Send(HappyEyeballsResolution r) {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard<base::Mutex> lk(mu_);
    items_.push_back(std::move(r));
    subs = subscribers_;
  }
  for (auto& fn : subs) fn();
}

void HappyEyeballsResolutionQueue::Close() {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard<base::Mutex> lk(mu_);
    closed_ = true;
    subs = subscribers_;
  }
  for (auto& fn : subs) fn();
}

std::optional<HappyEyeballsResolution> HappyEyeballsResolutionQueue::TryReceive(bool& closed) {
  std::lock_guard<base::Mutex> lk(mu_);
  closed = false;
  if (!items_.empty()) {
    HappyEyeballsResolution r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  closed = closed_;
  return std::nullopt;
}

void HappyEyeballsResolutionQueue::Subscribe(std::function<void()> fn) {
  {
    std::lock_guard<base::Mutex> lk(mu_);
    subscribers_.push_back(fn);
  }
  fn();
}

HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<HappyEyeballsLookupFunc> resolveFuncs) {
  auto funcs = std::make_shared<const std::vector<HappyEyeballsLookupFunc>>(std::move(resolveFuncs));
  return [funcs](const Context& ctx, std::string_view host) {
    auto queue = std::make_shared<HappyEyeballsResolutionQueue>();
    if (funcs->empty()) {
      queue->Close();
      return queue;
    }
    auto running = std::make_shared<std::atomic<size_t>>(funcs->size());
    for (const auto& fn : *funcs) {
      auto lookup = [queue, running, fn, ctx, host = std::string(host)] {
        auto ips = fn(ctx, host);
        if (ips) {
          queue->Send(HappyEyeballsResolution{std::move(*ips), nullptr});
        } else {
          queue->Send(HappyEyeballsResolution{{}, ips.error()});
        }
        if (running->fetch_sub(1) == 1) queue->Close();
      };
      if (!base::Go(lookup)) {
        queue->Send(HappyEyeballsResolution{{}, base::New("could not start address lookup")});
        if (running->fetch_sub(1) == 1) queue->Close();
      }
    }
    return queue;
  };
}

Result<StreamConnPtr> HappyEyeballsStreamDialer::DialStream(const Context& ctx, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(base::Errorf("failed to parse address: %w", hp.error()));
  StreamDialerPtr dialer = Dialer ? Dialer : std::make_shared<TCPDialer>();
  if (isIPLiteral(hp->host)) return dialer->DialStream(ctx, addr);

  auto [cctx, cancel] = base::WithCancel(ctx);
  auto st = std::make_shared<DialState>();
  base::AfterFuncHandle ctxHandle = cctx.AfterFunc([st] { st->Notify(); });
  HappyEyeballsResolutionQueuePtr queue = Resolve(cctx, hp->host);
  queue->Subscribe([st] { st->Notify(); });

  std::deque<IP> v4, v6;
  size_t taken4 = 0, taken6 = 0;  // addresses queued so far, per family
  size_t inFlight = 0;            // attempts started whose result is not in
  std::optional<IP> lastDialed;
  bool resolving = true;
  bool resolutionDelayStarted = false;
  size_t pending = 1;  // the resolution, then one per address not yet failed
  Error lookupErr, dialErr;

  base::Lock lk(st->mu);
  auto finish = [&](Result<StreamConnPtr> r) -> Result<StreamConnPtr> {
    st->done = true;
    std::deque<DialResult> leftovers = std::move(st->results);
    std::vector<std::shared_ptr<base::Timer>> timers = std::move(st->timers);
    lk.unlock();
    for (auto& t : timers) t->Stop();
    for (auto& l : leftovers) {
      if (l.conn) (void)l.conn->Close();
    }
    ctxHandle.Stop();
    cancel();
    return r;
  };

  while (pending > 0) {
    if (Error err = cctx.Err()) return finish(base::Fail(err));

    if (!st->results.empty()) {
      DialResult r = std::move(st->results.front());
      st->results.pop_front();
      --inFlight;
      if (!r.err) return finish(std::move(r.conn));
      dialErr = base::Join({dialErr, r.err});
      --pending;
      continue;
    }

    bool closed = false;
    if (auto msg = queue->TryReceive(closed)) {
      if (msg->Err) {
        lookupErr = base::Join({lookupErr, msg->Err});
      } else {
        for (const IP& ip : msg->IPs) {
          size_t& taken = ip.v4 ? taken4 : taken6;
          if (taken == kMaxAddressesPerFamily) continue;
          ++taken;
          ++pending;
          (ip.v4 ? v4 : v6).push_back(ip);
        }
      }
      continue;
    }
    if (closed && resolving) {
      resolving = false;
      --pending;
      continue;
    }

    bool ready;
    if ((v4.empty() && v6.empty()) || inFlight >= kMaxAttemptsInFlight) {
      ready = false;
    } else if (!lastDialed && v6.empty() && resolving) {
      if (!resolutionDelayStarted) {
        resolutionDelayStarted = true;
        st->timers.push_back(clock_.AfterFunc(kResolutionDelay, [st] {
          std::lock_guard<base::Mutex> g(st->mu);
          st->resolutionDelayFired = true;
          st->cv.NotifyAll();
        }));
      }
      ready = st->resolutionDelayFired;
    } else {
      ready = st->attemptDelayFired;
    }

    if (ready) {
      IP ip;
      bool lastWasV6 = lastDialed && !lastDialed->v4;
      if (!v6.empty() && (!lastWasV6 || v4.empty())) {
        ip = v6.front();
        v6.pop_front();
      } else {
        ip = v4.front();
        v4.pop_front();
      }
      uint64_t gen = ++st->attemptGen;
      st->attemptDelayFired = false;
      auto fireDelay = [st, gen] {
        // Caller holds st->mu.
        if (st->attemptGen == gen) st->attemptDelayFired = true;
        st->cv.NotifyAll();
      };
      std::shared_ptr<base::Timer> timer = clock_.AfterFunc(kConnectionAttemptDelay, [st, fireDelay] {
        std::lock_guard<base::Mutex> g(st->mu);
        fireDelay();
      });
      st->timers.push_back(timer);
      ++inFlight;
      std::string target = JoinHostPort(ip.String(), hp->port);
      // The attempt does not touch the timer: it may outlive this call, and the
      // clock with it. Its end fires the delay signal instead; finish() stops
      // every timer.
      auto attempt = [st, dialer, cctx, target, fireDelay] {
        auto r = dialer->DialStream(cctx, target);
        StreamConnPtr late;
        {
          std::lock_guard<base::Mutex> g(st->mu);
          if (st->done) {
            if (r) late = std::move(*r);
          } else if (r) {
            st->results.push_back({std::move(*r), nullptr});
          } else {
            st->results.push_back({nullptr, r.error()});
          }
          fireDelay();
        }
        if (late) (void)late->Close();
      };
      if (!base::Go(attempt)) {
        st->results.push_back({nullptr, base::Errorf("dial %s: could not start a connection attempt", target)});
        timer->Stop();
        st->attemptDelayFired = true;
      }
      lastDialed = ip;
      continue;
    }

    st->cv.Wait(lk);
  }

  if (dialErr) return finish(base::Fail(dialErr));
  if (lookupErr) return finish(base::Fail(lookupErr));
  return finish(base::Fail(base::New("address lookup returned no IPs")));
}

}  // namespace transport
