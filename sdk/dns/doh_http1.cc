// The HTTP/1.1 side of DNS over HTTPS: one POST with a Content-Length body
// and the whole response read with the shared HTTP/1.1 reader.
#include "sdk/dns/doh_http1.h"

#include <tuple>

#include "sdk/base/format.h"
#include "sdk/internal/http1/http1.h"
#include "sdk/transport/handshake.h"

namespace dns {

namespace {
constexpr size_t kMaxHead = 16 * 1024;
}  // namespace

base::Result<HTTPResponse> postHTTP1(const base::Context& ctx, transport::StreamConn& conn, const HTTP1Exchange& ex,
                                      bool& reusable) {
  reusable = false;
  // Ending ctx, or the response-head limit, interrupts whatever the
  // exchange is blocked in; once the head is in, only ctx does. The limit
  // has a context of its own only when it comes first, so that a time-out
  // of the limit is never one of ctx.
  base::Context headCtx = ctx;
  base::CancelFunc cancelHead = [] {};
  base::TimePoint limit = base::SystemClock().Now() + ex.headerTimeout;
  if (auto d = ctx.Deadline(); !d || limit < *d) std::tie(headCtx, cancelHead) = base::WithDeadline(ctx, limit);
  transport::ContextInterrupt interrupt(headCtx, &conn);
  auto fail = [&](base::Error err) -> base::Result<HTTPResponse> {
    (void)interrupt.Stop();
    if (base::Error c = ctx.Err()) {
      err = c;
    } else if (headCtx.Err()) {
      err = base::New("timeout awaiting response headers");
    }
    cancelHead();
    return base::Fail(err);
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
    return fail(err);
  }
  http1::ResponseReader rr(conn);
  auto head = rr.ReadHead(kMaxHead);
  if (!head) return fail(head.error());
  // The head is in: the limit no longer applies, also when it struck
  // meanwhile.
  (void)interrupt.Stop();
  if (headCtx.Err() && !ctx.Err()) (void)conn.SetDeadline(transport::kNoDeadline);
  cancelHead();
  interrupt = transport::ContextInterrupt(ctx, &conn);
  if (head->StatusCode != 200) return HTTPResponse{head->StatusCode, {}, nullptr};
  auto body = rr.ReadBody(*head, ex.maxBody);
  (void)interrupt.Stop();
  if (!body) {
    base::Error c = ctx.Err();
    return HTTPResponse{head->StatusCode, {}, c ? c : body.error()};
  }
  HTTPResponse r{head->StatusCode, std::move(*body), nullptr};
  // Another request may follow only on a connection whose response was
  // framed and fully read, and which neither side asked to close.
  bool framed = head->ContentLength >= 0 || head->Chunked;
  bool keepAlive = head->ProtoMinor >= 1 ? !http1::HeaderHasToken(head->Headers, "Connection", "close")
                                         : http1::HeaderHasToken(head->Headers, "Connection", "keep-alive");
  reusable = framed && keepAlive && rr.Buffered() == 0;
  if (reusable) (void)conn.SetDeadline(transport::kNoDeadline);
  return r;
}

}  // namespace dns
