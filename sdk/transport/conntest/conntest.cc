/*
 * Implements the stream contract suite. Most cases open a Pair from the registered Factory and
 * drive `conn` and `peer` from base::Task threads inside a Within time bound. Each case records
 * errors in locals and checks them with gtest expectations after the tasks have finished. writeAll
 * and readExpect are the shared steps for sending patterned bytes and checking them byte for byte.
 * ViaDialer builds pairs by dialing a fresh loopback TCP listener, and RegisterContractTests binds
 * case names to these functions, with Options skipping or sizing cases.
 */
#include "sdk/transport/conntest/conntest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/conntest/suite.h"
#include "sdk/transport/tcp.h"

namespace conntest {

using namespace std::chrono_literals;
using base::Bytes;
using base::ConstBytes;
using base::Error;
using transport::StreamConn;
using suite::ErrText;
using suite::Pattern;
using suite::Within;

namespace {

// Writes everything, then (if asked) half-closes.
Error writeAll(StreamConn& c, ConstBytes data, bool closeWrite) {
  while (!data.empty()) {
    // Writes go out in chunks of at most 64 KiB, and `r.n` advances the span, so a Write that
    // takes only part of a chunk has the rest offered again on the next pass.
    size_t chunk = std::min<size_t>(data.size(), 64 * 1024);
    base::IoResult r = c.Write(data.first(chunk));
    if (r.err) return r.err;
    data = data.subspan(r.n);
  }
  // CloseWrite comes only after every byte was accepted, so the far side's EOF can only follow the
  // full data.
  return closeWrite ? c.CloseWrite() : nullptr;
}

// Reads exactly `want` bytes with reads of at most `readSize`, then (when
// `expectEOF`) the end of stream.
Error readExpect(StreamConn& c, const std::vector<uint8_t>& want, size_t readSize, bool expectEOF) {
  std::vector<uint8_t> buf(readSize);
  size_t got = 0;
  while (got < want.size()) {
    // Each read asks for at most the bytes still due, so it never consumes what follows `want`;
    // e.g. 10 bytes due with a 16-byte buffer gives a 10-byte read.
    base::IoResult r = c.Read(Bytes(buf.data(), std::min(readSize, want.size() - got)));
    // Bytes are compared and counted before the error is looked at, because a read may return data
    // together with an error; the error message then reports the total including them.
    if (r.n > 0 && std::memcmp(buf.data(), want.data() + got, r.n) != 0) {
      return base::New("bytes differ after offset " + std::to_string(got));
    }
    got += r.n;
    if (r.err) return base::Wrap("read after " + std::to_string(got) + " bytes", r.err);
  }
  if (expectEOF) {
    // After the full data, one more read must return no bytes and ErrEOF; a missing error is
    // reported as "nil".
    base::IoResult r = c.Read(Bytes(buf.data(), buf.size()));
    if (r.n > 0) return base::New("more bytes than written");
    if (!base::Is(r.err, base::ErrEOF)) return base::Wrap("want EOF", r.err ? r.err : base::New("nil"));
  }
  return nullptr;
}

using ContractTest = suite::Case<Pair, Options>;

// Both ways at once, each direction checked byte for byte.
void exchange(ContractTest& t, size_t n, size_t readSize) {
  Pair p;
  if (!t.Open(p)) return;
  // A direction half-closes only when Options gives no reason against it, and only then is EOF
  // expected on that direction.
  bool connHalf = t.opts().noHalfCloseFromConn.empty();
  bool peerHalf = t.opts().noHalfCloseFromPeer.empty();
  auto up = Pattern(n, 1);
  auto down = Pattern(n, 2);
  Error werr1, werr2, rerr1, rerr2;
  // Two writers and one reader run on tasks and the last read runs here, so neither side's writes
  // wait for the other to start reading.
  Within(p, 120s, "large transfer", [&] {
    base::Task a, b, c;
    ASSERT_TRUE(a.Start([&] { werr1 = writeAll(*p.conn, up, connHalf); }));
    ASSERT_TRUE(b.Start([&] { werr2 = writeAll(*p.peer, down, peerHalf); }));
    ASSERT_TRUE(c.Start([&] { rerr1 = readExpect(*p.peer, up, readSize, connHalf); }));
    rerr2 = readExpect(*p.conn, down, readSize, peerHalf);
  });
  EXPECT_FALSE(werr1) << "conn write: " << ErrText(werr1);
  EXPECT_FALSE(werr2) << "peer write: " << ErrText(werr2);
  EXPECT_FALSE(rerr1) << "peer read (conn to peer): " << ErrText(rerr1);
  EXPECT_FALSE(rerr2) << "conn read (peer to conn): " << ErrText(rerr2);
}

void halfClose(ContractTest& t, bool fromConn) {
  const std::string& why = fromConn ? t.opts().noHalfCloseFromConn : t.opts().noHalfCloseFromPeer;
  // A non-empty reason in Options skips the case and shows that reason.
  if (!why.empty()) GTEST_SKIP() << why;
  Pair p;
  if (!t.Open(p)) return;
  StreamConn& closer = fromConn ? *p.conn : *p.peer;
  StreamConn& other = fromConn ? *p.peer : *p.conn;
  auto req = Pattern(1000, 3);
  auto resp = Pattern(3000, 4);
  Within(p, 20s, "half-close", [&] {
    // Writers run on tasks of their own: a transport may hold no buffer.
    Error w1, w2;
    base::Task t1;
    ASSERT_TRUE(t1.Start([&] { w1 = writeAll(closer, req, true); }));
    // The other side sees everything, then the end, and may still answer.
    Error e = readExpect(other, req, 512, true);
    EXPECT_FALSE(e) << ErrText(e);
    t1.Join();
    EXPECT_FALSE(w1) << ErrText(w1);
    base::Task t2;
    // The side that saw EOF must still be able to send: `closer` reads the 3000-byte answer, then
    // its EOF.
    ASSERT_TRUE(t2.Start([&] { w2 = writeAll(other, resp, true); }));
    e = readExpect(closer, resp, 512, true);
    EXPECT_FALSE(e) << ErrText(e);
    t2.Join();
    EXPECT_FALSE(w2) << ErrText(w2);
  });
}

void readDeadline(ContractTest& t) {
  Pair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "read deadline", [&] {
    uint8_t b[16];
    // A deadline in the past fails at once; a near one ends a blocked read.
    EXPECT_FALSE(p.conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
    base::IoResult r = p.conn->Read(b);
    EXPECT_TRUE(base::IsTimeout(r.err)) << ErrText(r.err);
    EXPECT_FALSE(p.conn->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    r = p.conn->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::IsTimeout(r.err)) << ErrText(r.err);
    // The connection still works once the deadline is lifted.
    EXPECT_FALSE(p.conn->SetReadDeadline(transport::kNoDeadline));
    auto msg = Pattern(10, 5);
    Error werr;
    base::Task w;
    ASSERT_TRUE(w.Start([&] { werr = writeAll(*p.peer, msg, false); }));
    Error e = readExpect(*p.conn, msg, 16, false);
    EXPECT_FALSE(e) << ErrText(e);
    w.Join();
    EXPECT_FALSE(werr) << ErrText(werr);
  });
}

void writeDeadline(ContractTest& t) {
  // Without backpressure a write never blocks, so a write deadline cannot be observed.
  if (!t.opts().noWriteBackpressure.empty()) GTEST_SKIP() << t.opts().noWriteBackpressure;
  Pair p;
  if (!t.Open(p)) return;
  Within(p, 60s, "write deadline", [&] {
    EXPECT_FALSE(p.conn->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms));
    std::vector<uint8_t> chunk(64 * 1024, 'w');
    Error err;
    // The peer never reads: buffers fill and a write must time out. The cap
    // turns a transport that buffers without bound into a failure, not a hang.
    for (size_t total = 0; total < (size_t{1} << 30) && !err; total += chunk.size()) {
      err = p.conn->Write(chunk).err;
    }
    EXPECT_TRUE(base::IsTimeout(err)) << ErrText(err);
  });
}

void closeWhileReading(ContractTest& t) {
  Pair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "close during read", [&] {
    base::IoResult r;
    base::Task reader;
    ASSERT_TRUE(reader.Start([&] {
      uint8_t b[16];
      r = p.conn->Read(b);
    }));
    // Give the read time to block; either way the read must fail as closed.
    (void)base::Sleep(base::Context::Background(), 50ms);
    EXPECT_FALSE(p.conn->Close());
    reader.Join();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::Is(r.err, base::ErrClosed)) << ErrText(r.err);
    // The peer learns that the stream is over.
    uint8_t b[16];
    base::IoResult pr = p.peer->Read(b);
    // Any error counts here (EOF or reset); what must not happen is the peer reading data.
    EXPECT_TRUE(pr.err) << "peer read " << pr.n << " bytes after close";
  });
}

void closeWhileWriting(ContractTest& t) {
  if (!t.opts().noWriteBackpressure.empty()) GTEST_SKIP() << t.opts().noWriteBackpressure;
  Pair p;
  if (!t.Open(p)) return;
  Within(p, 60s, "close during write", [&] {
    Error err;
    base::Event blocked;
    base::Task writer;
    ASSERT_TRUE(writer.Start([&] {
      std::vector<uint8_t> chunk(64 * 1024, 'c');
      for (size_t total = 0; total < (size_t{1} << 30) && !err; total += chunk.size()) {
        err = p.conn->Write(chunk).err;
      }
    }));
    (void)base::Sleep(base::Context::Background(), 300ms);
    EXPECT_FALSE(p.conn->Close());
    writer.Join();
    EXPECT_TRUE(err) << "writes never failed";
  });
}

void cancelDial(ContractTest& t) {
  // The case needs `dialSilent`; without it there is no dial that waits for the server.
  if (!t.opts().dialSilent) GTEST_SKIP() << "the dial does not wait for the server";
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  std::vector<transport::StreamConnPtr> held;
  base::Mutex mu;
  base::Task acceptor;
  // Accepted connections are kept in `held` so they stay open and silent; the loop ends when
  // Accept fails after the listener is closed at the end.
  ASSERT_TRUE(acceptor.Start([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      std::lock_guard<base::Mutex> lk(mu);
      held.push_back(std::move(*c));
    }
  }));
  std::string addr = (*ln)->Addr()->String();
  // Two rounds: the first lets a 200 ms timeout expire and expects ErrContextDeadline, the second
  // cancels after 100 ms and expects ErrCanceled.
  for (bool cancelIt : {false, true}) {
    auto [ctx, cancel] = cancelIt ? base::WithCancel(base::Context::Background())
                                  : base::WithTimeout(base::Context::Background(), 200ms);
    base::Result<transport::StreamConnPtr> r = base::Fail(base::New("not run"));
    base::Event done;
    base::Task dialer;
    ASSERT_TRUE(dialer.Start([&] {
      r = t.opts().dialSilent(ctx, addr);
      done.Notify();
    }));
    if (cancelIt) {
      (void)base::Sleep(base::Context::Background(), 100ms);
      cancel();
    }
    // A 10 s guard on the wait turns a dial that ignores its context into a failure instead of a
    // hang.
    auto [guard, stopGuard] = base::WithTimeout(base::Context::Background(), 10s);
    Error hung = done.Wait(guard);
    stopGuard();
    EXPECT_FALSE(hung) << "dial still blocked 10 s after its context ended";
    dialer.Join();
    // cancel runs in both rounds after the join, which also ends the timeout context of the first
    // round.
    cancel();
    ASSERT_FALSE(r.has_value()) << "dial to a silent server succeeded";
    if (cancelIt) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
    } else {
      EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline)) << r.error().Message();
    }
  }
  (void)(*ln)->Close();
  // Joining only after the listener is closed lets the acceptor's Accept fail and its loop return.
  acceptor.Join();
}

}  // namespace

Factory ViaDialer(DialFunc dial) {
  return [dial = std::move(dial)](const base::Context& ctx) -> base::Result<Pair> {
    auto ln = transport::TCPListener::Listen("127.0.0.1:0");
    if (!ln) return base::Fail(ln.error());
    base::Result<transport::StreamConnPtr> accepted = base::Fail(base::New("no connection"));
    base::Task acceptor;
    // Accept runs on a task while this thread dials, because the dial may not return until the
    // connection is accepted.
    if (!acceptor.Start([&] { accepted = (*ln)->Accept(); })) return base::Fail(base::New("cannot start a task"));
    auto conn = dial(ctx, (*ln)->Addr()->String());
    // Closing the listener ends the pending Accept, so the acceptor can be joined before returning
    // the dial error.
    if (!conn) {
      (void)(*ln)->Close();
      acceptor.Join();
      return base::Fail(conn.error());
    }
    // Some transports reach the target only once they send: nudge nothing,
    // just bound the wait by the context.
    base::AfterFuncHandle stop = ctx.AfterFunc([l = ln->get()] { (void)l->Close(); });
    acceptor.Join();
    stop.Stop();
    (void)(*ln)->Close();
    if (!accepted) return base::Fail(base::Wrap("accepting the dialed connection", accepted.error()));
    return Pair{std::move(*conn), std::move(*accepted)};
  };
}

// Large transfers use largeBytes/16 in 7-byte reads, e.g. the default 4 MiB gives 256 KiB each way
// in about 37450 reads, then largeBytes in 4 KiB and in 256 KiB reads.
bool RegisterContractTests(const std::string& name, Factory make, Options opts) {
  return ContractTest::Register(
      "Contract/" + name,
      {
          {"HalfCloseFromConn", [](ContractTest& t) { halfClose(t, true); }},
          {"HalfCloseFromPeer", [](ContractTest& t) { halfClose(t, false); }},
          {"ReadDeadline", readDeadline},
          {"WriteDeadline", writeDeadline},
          {"CloseWhileReading", closeWhileReading},
          {"CloseWhileWriting", closeWhileWriting},
          {"CancelDial", cancelDial},
          {"LargeTransferSmallReads", [](ContractTest& t) { exchange(t, t.opts().largeBytes / 16, 7); }},
          {"LargeTransferMediumReads", [](ContractTest& t) { exchange(t, t.opts().largeBytes, 4096); }},
          {"LargeTransferLargeReads", [](ContractTest& t) { exchange(t, t.opts().largeBytes, 256 * 1024); }},
      },
      std::move(make), std::move(opts));
}

}  // namespace conntest
