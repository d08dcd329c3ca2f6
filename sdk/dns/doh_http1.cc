// The HTTP/1.1 side of DNS over HTTPS: one POST with a Content-Length body
// and the whole response read with the shared HTTP/1.1 reader.
#include "sdk/dns/doh_http1.h"

#include <mutex>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/internal/http1/http1.h"

namespace dns {

namespace {
constexpr size_t kMaxHead = 16 * 1024;
}  // namespace

base::Result<HTTP1Response> postHTTP1(const base::Context& ctx, transport::StreamConn& conn, const HTTP1Exchange& ex,
                                      bool& reusable) {
  reusable = false;
  // Ending ctx, or the response-head limit, interrupts whatever the
  // exchange is blocked in by moving the connection's deadline into the past.
  // The lock is a base::Mutex: the deadline setter may park, and the exchange
  // that takes the lock meanwhile may run on the same loop.
  struct Interrupt {
    base::Mutex mu;
    transport::StreamConn* conn;
  };
  auto st = std::make_shared<Interrupt>();
  st->conn = &conn;
  auto stop = [st] {
    std::lock_guard<base::Mutex> lk(st->mu);
    if (st->conn) (void)st->conn->SetDeadline(transport::kDeadlinePast);
  };
  auto ctxHandle = ctx.AfterFunc(stop);
  std::shared_ptr<base::Timer> headTimer = base::SystemClock().AfterFunc(ex.headerTimeout, stop);
  bool headDone = false;
  auto finish = [&](base::Result<HTTP1Response> r) -> base::Result<HTTP1Response> {
    bool headTimedOut = !headTimer->Stop() && !headDone;
    ctxHandle.Stop();
    {
      std::lock_guard<base::Mutex> lk(st->mu);
      st->conn = nullptr;
    }
    if (!r) {
      if (base::Error c = ctx.Err()) return base::Fail(c);
      if (headTimedOut) return base::Fail(base::New("timeout awaiting response headers"));
    }
    return r;
  };

  http1::RequestHead req;
  req.Method = "POST";
  req.Target = ex.path;
  req.Host = ex.authority;
  req.Headers.Set("Accept", ex.contentType);
  req.Headers.Set("Content-Type", ex.contentType);
  req.Headers.Set("Content-Length", std::to_string(ex.body.size()));
  if (base::Error err = http1::WriteRequest(
          conn, req, base::ConstBytes(reinterpret_cast<const uint8_t*>(ex.body.data()), ex.body.size()))) {
    return finish(base::Fail(err));
  }
  http1::ResponseReader rr(conn);
  auto head = rr.ReadHead(kMaxHead);
  if (!head) return finish(base::Fail(head.error()));
  // The head is in: the header limit no longer applies.
  headTimer->Stop();
  headDone = true;
  if (head->StatusCode != 200) return finish(HTTP1Response{head->StatusCode, {}, nullptr});
  auto body = rr.ReadBody(*head, ex.maxBody);
  if (!body) {
    auto failed = finish(base::Fail(body.error()));
    return HTTP1Response{head->StatusCode, {}, failed.error()};
  }
  auto r = finish(HTTP1Response{head->StatusCode, std::move(*body), nullptr});
  // Another request may follow only on a connection whose response was
  // framed and fully read, and which neither side asked to close.
  bool framed = head->ContentLength >= 0 || head->Chunked;
  bool keepAlive = head->ProtoMinor >= 1 ? !http1::HeaderHasToken(head->Headers, "Connection", "close")
                                         : http1::HeaderHasToken(head->Headers, "Connection", "keep-alive");
  reusable = r.has_value() && framed && keepAlive && rr.Buffered() == 0;
  if (reusable) (void)conn.SetDeadline(transport::kNoDeadline);
  return r;
}

}  // namespace dns
