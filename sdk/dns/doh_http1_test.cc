// The HTTP/1.1 exchange of DNS over HTTPS under the fiber runtime. Each test
// runs in a process of its own, so the runtime started here stays out of
// the other tests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/dns/doh_http1.h"
#include "sdk/transport/conntest/fake.h"

namespace dns {
namespace {

using namespace std::chrono_literals;

// The header limit fires and its callback parks in the deadline setter
// while the exchange ends on the same loop: the loop must go on serving the
// lock's holder, and the exchange reports the time-out.
TEST(DoHHTTP1, HeaderTimerWhoseDeadlineSetterParksKeepsTheLoopRunning) {
  base::StartRuntime(2);
  // Reads wait until told to fail, and the deadline setter takes a lock,
  // as connections without a descriptor of their own do.
  conntest::FakeConn conn;
  base::Mutex deadlineMu;
  base::Event settingDeadline;
  conn.onSetDeadline = [&] {
    settingDeadline.Notify();
    std::lock_guard<base::Mutex> lk(deadlineMu);
  };
  base::Event release, done;
  base::Result<HTTPResponse> res = base::Fail(base::New("not run"));
  base::RunInFiber([&] {
    ASSERT_TRUE(base::GoNear([&] {
      std::lock_guard<base::Mutex> lk(deadlineMu);
      release.Wait();
    }));
    ASSERT_TRUE(base::GoNear([&] {
      HTTP1Exchange ex;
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
      settingDeadline.Wait();
      conn.FailReads(base::ErrDeadlineExceeded);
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
