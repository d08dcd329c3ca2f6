// Pieces shared by the proxy transports of this package.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/task.h"
#include "sdk/internal/h2/h2.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace httpconnect::internal {

inline constexpr std::string_view kUserAgent = "Tessel/1.0";

// What a transport knows about its proxy, options applied.
struct ProxyTarget {
  std::string addr;  // host:port as given
  std::string host;  // without brackets
  bool plainHTTP = false;
  tls::ClientConfig tls;  // ServerName, verifier; ALPN left to the transport
  base::Duration handshakeTimeout = kDefaultHandshakeTimeout;
};

// Splits the address ("failed to parse proxy address %s: %w") and applies
// the options.
base::Result<ProxyTarget> PrepareTransport(std::string_view proxyAddr, const std::vector<TransportOption>& options);

// A header field that can be sent as it is.
base::Error CheckHeaderField(std::string_view name, std::string_view value);

// Appends the regular fields of a CONNECT over HTTP/2 or HTTP/3 to `out`:
// the default user agent unless `h` names one, then every field of `h`
// (the clients send the names in lower case). Fails on a field that
// cannot be sent.
base::Error AppendStreamFields(h2::Headers& out, const Header& h);

// Bounds opening one connection to the proxy. Its context ends with
// `parent`, or when `limit` passes before Finish. Unlike a WithTimeout
// child it stays live after Finish, as long as `parent` does: a base dialer
// may bind the connection it returns to the dial's context (a tunnel
// through another proxy does), and that connection must outlive the
// handshake; whoever keeps the connection calls End once it is gone (unless
// `parent` is Background, which holds nothing). Destroyed unfinished, it
// ends its context.
class HandshakeContext {
 public:
  HandshakeContext(const base::Context& parent, base::Duration limit);
  ~HandshakeContext();
  HandshakeContext(const HandshakeContext&) = delete;
  HandshakeContext& operator=(const HandshakeContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // The handshake is over and the limit no longer applies. False when the
  // limit (or Abort) ended the context first: the handshake failed.
  bool Finish();
  // Ends the context unless Finish came first. Safe from any thread.
  void Abort();
  // Ends the context in any case: the connection opened under it is gone.
  void End();
  // What a failed handshake reports: the time-out when the limit ended it,
  // otherwise `err`.
  base::Error Explain(base::Error err) const;

 private:
  enum Phase : int { kRunning, kFinished, kExpired, kAborted };
  struct State {
    std::atomic<int> phase{kRunning};
    base::CancelCauseFunc cancel;
  };
  base::Context ctx_;
  std::shared_ptr<State> st_;
  std::shared_ptr<base::Timer> timer_;
  base::Duration limit_;
};

// The one connection to a proxy that the tunnels of an HTTP/2 or HTTP/3
// transport share, and the one attempt at a time to open it.
//
// A dial that finds no usable connection joins the attempt in progress, or
// starts one, and waits for it under its own context: when that context
// ends it leaves, and the attempt and the other waiters go on. The attempt
// runs on a task of its own under a HandshakeContext with the transport's
// limit, tied to no waiter; an attempt whose waiters all left still runs to
// its end (within the limit), so that there is never more than one in
// flight and a dial that comes meanwhile joins it. A failed attempt fails
// every waiter at once with its error, and the next dial starts afresh.
//
// C is h2::ClientConn or h3::ClientConn (CanTakeNewRequest, Close).
template <class C>
class SharedConn {
 public:
  using ConnPtr = std::shared_ptr<C>;
  // Opens a connection; bound to the given context.
  using OpenFunc = std::function<base::Result<ConnPtr>(const base::Context&)>;

  // `retire` is called, before the next attempt starts, on a connection
  // that no longer takes new requests (null: just let it go).
  SharedConn(OpenFunc open, std::function<void(const ConnPtr&)> retire, base::Duration limit)
      : s_(std::make_shared<State>()) {
    s_->open = std::move(open);
    s_->retire = std::move(retire);
    s_->limit = limit;
  }
  // Ends an attempt in progress; connections already open stay as they are.
  ~SharedConn() {
    std::shared_ptr<HandshakeContext> hc;
    {
      std::lock_guard<base::ShortMutex> lk(s_->mu);
      hc = s_->handshake;
    }
    if (hc) hc->Abort();
  }
  SharedConn(const SharedConn&) = delete;
  SharedConn& operator=(const SharedConn&) = delete;

  // The usable connection, or the result of the attempt to open one.
  // Fails with ctx's error when ctx ends first.
  base::Result<ConnPtr> Get(const base::Context& ctx) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    ConnPtr retired;
    std::shared_ptr<Attempt> a;
    bool start = false;
    for (;;) {
      ConnPtr cur;
      {
        std::lock_guard<base::ShortMutex> lk(s_->mu);
        cur = s_->conn;
      }
      // Asked outside the lock: the connection takes locks of its own.
      if (cur && cur->CanTakeNewRequest()) return cur;
      std::lock_guard<base::ShortMutex> lk(s_->mu);
      if (s_->conn != cur) continue;  // replaced meanwhile: look again
      retired = std::move(s_->conn);
      s_->conn.reset();
      if (!s_->attempt) {
        s_->attempt = std::make_shared<Attempt>();
        start = true;
      }
      a = s_->attempt;
      a->waiters++;
      break;
    }
    // Only the dial that found the connection spent starts the attempt, so
    // the old connection is gone before the new one is opened.
    if (retired && s_->retire) s_->retire(retired);
    if (start) Start(s_, a);
    base::Error err = a->done.Wait(ctx);
    {
      std::lock_guard<base::ShortMutex> lk(s_->mu);
      a->waiters--;
    }
    if (err) return base::Fail(err);
    if (a->err) return base::Fail(a->err);
    return a->conn;
  }

  // Forgets `c` if it is the shared connection: the next dial opens another.
  void Drop(const ConnPtr& c) {
    std::lock_guard<base::ShortMutex> lk(s_->mu);
    if (s_->conn == c) s_->conn.reset();
  }

  // Dials waiting for the attempt in progress (for tests).
  int Waiters() const {
    std::lock_guard<base::ShortMutex> lk(s_->mu);
    return s_->attempt ? s_->attempt->waiters : 0;
  }

 private:
  struct Attempt {
    base::Event done;
    int waiters = 0;  // under State::mu
    // Set before done is notified.
    ConnPtr conn;
    base::Error err;
  };
  struct State {
    OpenFunc open;
    std::function<void(const ConnPtr&)> retire;
    base::Duration limit{};
    mutable base::ShortMutex mu;  // guards the fields below; never held across a call out
    ConnPtr conn;
    std::shared_ptr<Attempt> attempt;
    std::shared_ptr<HandshakeContext> handshake;  // of the attempt in progress
  };

  static void Start(const std::shared_ptr<State>& s, const std::shared_ptr<Attempt>& a) {
    auto hc = std::make_shared<HandshakeContext>(base::Context::Background(), s->limit);
    {
      std::lock_guard<base::ShortMutex> lk(s->mu);
      s->handshake = hc;
    }
    if (!base::Go([s, a, hc] { Run(s, a, *hc); })) {
      Done(s, a, base::Fail(base::New("httpconnect: cannot start a task")));
    }
  }

  static void Run(const std::shared_ptr<State>& s, const std::shared_ptr<Attempt>& a, HandshakeContext& hc) {
    base::Result<ConnPtr> r = s->open(hc.ctx());
    if (r && !hc.Finish()) {
      // Opened just as the limit passed: its context has ended under it.
      (void)(*r)->Close();
      r = base::Fail(hc.Explain(nullptr));
    }
    if (!r) r = base::Fail(hc.Explain(r.error()));
    Done(s, a, std::move(r));
  }

  static void Done(const std::shared_ptr<State>& s, const std::shared_ptr<Attempt>& a, base::Result<ConnPtr> r) {
    ConnPtr old;  // released outside the lock
    {
      std::lock_guard<base::ShortMutex> lk(s->mu);
      if (s->attempt == a) {
        s->attempt.reset();
        s->handshake.reset();
      }
      if (r) {
        old = std::move(s->conn);
        s->conn = *r;
        a->conn = *r;
      } else {
        a->err = r.error();
      }
    }
    a->done.Notify();
  }

  std::shared_ptr<State> s_;
};

}  // namespace httpconnect::internal
