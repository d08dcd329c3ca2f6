#include "sdk/transport/relay.h"

#include <atomic>
#include <mutex>

#include "sdk/base/task.h"

namespace transport {

namespace {

struct shared {
  std::mutex mu;
  Error first;
  bool closed = false;
};

// One direction: copy, then pass the end of stream on or close both.
int64_t pump(StreamConn& dst, StreamConn& src, StreamConn& other, shared& st) {
  base::CopyResult r = base::Copy(dst, src);
  Error err = r.err;
  if (!err) {
    err = dst.CloseWrite();
    if (err && base::Is(err, base::ErrClosed)) err = nullptr;  // the other side already gave up
  }
  if (err) {
    bool closeNow = false;
    {
      std::lock_guard<std::mutex> lk(st.mu);
      if (!st.first && !st.closed) st.first = err;
      if (!st.closed) {
        st.closed = true;
        closeNow = true;
      }
    }
    if (closeNow) {
      (void)dst.Close();
      (void)other.Close();
    }
  }
  return r.n;
}

}  // namespace

RelayResult Relay(StreamConn& a, StreamConn& b) {
  shared st;
  RelayResult res;
  std::atomic<int64_t> aToB{0};
  base::Task up;
  bool started = up.Start([&] { aToB = pump(b, a, a, st); });
  if (!started) {
    // No second task: fall back to one direction after the other would
    // deadlock interactive streams, so fail the relay instead.
    (void)a.Close();
    (void)b.Close();
    res.Err = base::New("relay: cannot start a task");
    return res;
  }
  res.BToA = pump(a, b, b, st);
  up.Join();
  res.AToB = aToB;
  std::lock_guard<std::mutex> lk(st.mu);
  res.Err = st.first;
  return res;
}

}  // namespace transport
