// The HTTP/1.1 exchange of DNS over HTTPS under the fiber runtime. Each test
// runs in a process of its own, so the runtime started here stays out of
// the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/dns/doh_http1.h"

namespace dns {
namespace {

using namespace std::chrono_literals;

// A connection whose reads wait until told to fail, and whose deadline
// setter takes a lock, as connections without a descriptor of their own do.
class lockedDeadlineConn final : public transport::StreamConn {
 public:
  base::Mutex deadlineMu;
  base::Event settingDeadline, readWake;

  base::IoResult Read(base::Bytes) override {
    readWake.Wait();
    return {0, base::ErrDeadlineExceeded};
  }
  base::IoResult Write(base::ConstBytes b) override { return {b.size(), nullptr}; }
  base::Error SetDeadline(base::TimePoint) override {
    settingDeadline.Notify();
    std::lock_guard<base::Mutex> lk(deadlineMu);
    return nullptr;
  }
  base::Error Close() override { return nullptr; }
  base::Error CloseRead() override { return nullptr; }
  base::Error CloseWrite() override { return nullptr; }
  transport::AddrPtr LocalAddr() const override { return nullptr; }
  transport::AddrPtr RemoteAddr() const override { return nullptr; }
  base::Error SetReadDeadline(base::TimePoint) override { return nullptr; }
  base::Error SetWriteDeadline(base::TimePoint) override { return nullptr; }
};

// The header limit fires and its callback parks in the deadline setter
// while the exchange ends on the same loop: the loop must go on serving the
// lock's holder, and the exchange reports the time-out.
TEST(DoHHTTP1, HeaderTimerWhoseDeadlineSetterParksKeepsTheLoopRunning) {
  base::StartRuntime(2);
  lockedDeadlineConn conn;
  base::Event release, done;
  base::Result<http1Response> res = base::Fail(base::New("not run"));
  base::RunInFiber([&] {
    ASSERT_TRUE(base::GoNear([&] {
      std::lock_guard<base::Mutex> lk(conn.deadlineMu);
      release.Wait();
    }));
    ASSERT_TRUE(base::GoNear([&] {
      http1Exchange ex;
      ex.authority = "127.0.0.1";
      ex.path = "/dns-query";
      ex.contentType = "application/dns-message";
      ex.body = "q";
      ex.headerTimeout = 1ms;
      ex.maxBody = 1024;
      bool reusable = false;
      res = postHTTP1(base::Context::Background(), conn, ex, reusable);
      done.Notify();
    }));
    // Once the timer's callback is in the setter: the read ends, then the
    // holder lets go.
    ASSERT_TRUE(base::GoNear([&] {
      conn.settingDeadline.Wait();
      conn.readWake.Notify();
      release.Notify();
    }));
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_FALSE(done.Wait(ctx)) << "the exchange never returned";
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "timeout awaiting response headers");
}

}  // namespace
}  // namespace dns
