// The datagram connection contract suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/conntest/suite.h"
#include "sdk/transport/udp.h"

namespace conntest {

using namespace std::chrono_literals;
using base::Bytes;
using base::ConstBytes;
using base::Error;
using transport::Conn;
using suite::ErrText;
using suite::Pattern;
using suite::Within;

namespace {

// Room for any datagram, so that a read never cuts one unless a test means it to.
constexpr size_t kAnySize = 64 * 1024 + 1;

// A guard on every read: a datagram that got lost fails the test instead of
// hanging it (loopback does not lose them, but a broken relay may).
constexpr auto kReadGuard = 10s;

// Reads one datagram with a buffer of `bufSize`.
std::vector<uint8_t> readOne(Conn& c, size_t bufSize, Error* err) {
  std::vector<uint8_t> buf(bufSize);
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + kReadGuard);
  base::IoResult r = c.Read(buf);
  (void)c.SetReadDeadline(transport::kNoDeadline);
  *err = r.err;
  buf.resize(r.n);
  return buf;
}

// A listener that hands out one socket made beforehand.
class oneSocket final : public transport::PacketListener {
 public:
  explicit oneSocket(transport::PacketConnPtr pc) : pc_(std::move(pc)) {}
  base::Result<transport::PacketConnPtr> ListenPacket(const base::Context&) override {
    if (!pc_) return base::Fail(base::New("socket already taken"));
    return std::move(pc_);
  }

 private:
  transport::PacketConnPtr pc_;
};

using DatagramTest = suite::Case<DatagramPair, DatagramOptions>;

// `from` sends `msg`; `to` must read exactly it in one read.
void expectCarried(Conn& from, Conn& to, const std::vector<uint8_t>& msg, const char* dir) {
  base::IoResult w = from.Write(msg);
  ASSERT_FALSE(w.err) << dir << " write of " << msg.size() << ": " << ErrText(w.err);
  EXPECT_EQ(w.n, msg.size()) << dir;
  Error err;
  auto got = readOne(to, kAnySize, &err);
  ASSERT_FALSE(err) << dir << " read of " << msg.size() << ": " << ErrText(err);
  EXPECT_EQ(got.size(), msg.size()) << dir;
  EXPECT_TRUE(got == msg) << dir << ": bytes of the " << msg.size() << "-byte datagram differ";
}

void keepsBoundaries(DatagramTest& t) {
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 60s, "datagram exchange", [&] {
    // One at a time, each way, from the smallest to the largest.
    uint32_t seed = 1;
    const size_t largest = t.opts().largestDatagram;
    for (size_t n : {size_t{1}, size_t{2}, size_t{100}, size_t{1400}, size_t{9000}, largest}) {
      if (n > largest) continue;
      expectCarried(*p.conn, *p.peer, Pattern(n, seed++), "conn to peer");
      expectCarried(*p.peer, *p.conn, Pattern(n, seed++), "peer to conn");
    }
    // Several in a row before any read: never merged, never split.
    for (bool fromConn : {true, false}) {
      Conn& from = fromConn ? *p.conn : *p.peer;
      Conn& to = fromConn ? *p.peer : *p.conn;
      std::vector<std::vector<uint8_t>> sent;
      for (size_t n : {size_t{3}, size_t{30}, size_t{300}, size_t{3000}}) {
        sent.push_back(Pattern(std::min(n, largest), seed++));
        ASSERT_FALSE(from.Write(sent.back()).err);
      }
      // Any order: a relay may reorder, but each datagram arrives whole.
      for (size_t i = 0; i < sent.size(); i++) {
        Error err;
        auto got = readOne(to, kAnySize, &err);
        ASSERT_FALSE(err) << ErrText(err);
        EXPECT_NE(std::find(sent.begin(), sent.end(), got), sent.end())
            << (fromConn ? "conn to peer" : "peer to conn") << ": a " << got.size()
            << "-byte read is none of the datagrams sent";
      }
    }
  });
}

void shortBufferCuts(DatagramTest& t) {
  if (!t.opts().noCutToBuffer.empty()) GTEST_SKIP() << t.opts().noCutToBuffer;
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "short read", [&] {
    auto big = Pattern(1000, 11);
    auto next = Pattern(10, 12);
    ASSERT_FALSE(p.peer->Write(big).err);
    Error err;
    auto got = readOne(*p.conn, 100, &err);
    ASSERT_FALSE(err) << ErrText(err);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin())) << "the cut datagram is not its head";
    // The rest of the cut datagram is gone: the next read is the next one.
    ASSERT_FALSE(p.peer->Write(next).err);
    got = readOne(*p.conn, kAnySize, &err);
    ASSERT_FALSE(err) << ErrText(err);
    EXPECT_TRUE(got == next) << "read " << got.size() << " bytes where the next 10-byte datagram was due";
  });
}

void readDeadline(DatagramTest& t) {
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "read deadline", [&] {
    uint8_t b[16];
    EXPECT_FALSE(p.conn->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
    base::IoResult r = p.conn->Read(b);
    EXPECT_TRUE(base::IsTimeout(r.err)) << ErrText(r.err);
    EXPECT_FALSE(p.conn->SetReadDeadline(std::chrono::steady_clock::now() + 100ms));
    r = p.conn->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::IsTimeout(r.err)) << ErrText(r.err);
    // SetDeadline covers reads too.
    EXPECT_FALSE(p.conn->SetDeadline(std::chrono::steady_clock::now() + 100ms));
    r = p.conn->Read(b);
    EXPECT_TRUE(base::IsTimeout(r.err)) << ErrText(r.err);
    // Lifted, the connection still works.
    EXPECT_FALSE(p.conn->SetDeadline(transport::kNoDeadline));
    expectCarried(*p.peer, *p.conn, Pattern(10, 13), "peer to conn");
  });
}

void writeDeadline(DatagramTest& t) {
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "write deadline", [&] {
    auto msg = Pattern(10, 14);
    EXPECT_FALSE(p.conn->SetWriteDeadline(std::chrono::steady_clock::now() - 1s));
    base::IoResult w = p.conn->Write(msg);
    EXPECT_TRUE(base::IsTimeout(w.err)) << "write after its deadline: " << ErrText(w.err);
    EXPECT_FALSE(p.conn->SetWriteDeadline(transport::kNoDeadline));
    expectCarried(*p.conn, *p.peer, Pattern(20, 15), "conn to peer");
  });
}

void closeWhileReading(DatagramTest& t) {
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "close during read", [&] {
    base::IoResult r;
    base::Task reader;
    ASSERT_TRUE(reader.Start([&] {
      uint8_t b[16];
      r = p.conn->Read(b);
    }));
    // Give the read time to block; either way it must fail as closed.
    (void)base::Sleep(base::Context::Background(), 50ms);
    EXPECT_FALSE(p.conn->Close());
    reader.Join();
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::Is(r.err, base::ErrClosed)) << ErrText(r.err);
    uint8_t b[16];
    EXPECT_TRUE(base::Is(p.conn->Read(b).err, base::ErrClosed));
    EXPECT_TRUE(p.conn->Write(Pattern(5, 16)).err) << "write after close succeeded";
  });
}

void tooLarge(DatagramTest& t) {
  if (t.opts().tooLarge == 0) GTEST_SKIP() << "the transport carries datagrams of any size";
  DatagramPair p;
  if (!t.Open(p)) return;
  Within(p, 20s, "oversized write", [&] {
    base::IoResult w = p.conn->Write(Pattern(t.opts().tooLarge, 17));
    EXPECT_TRUE(w.err) << "a " << t.opts().tooLarge << "-byte datagram was accepted (" << w.n << " bytes)";
    // Nothing of it arrives, and the connection carries the next datagram.
    expectCarried(*p.conn, *p.peer, Pattern(50, 18), "conn to peer");
  });
}

}  // namespace

DatagramFactory ViaPacketDialer(PacketDialFunc dial) {
  return [dial = std::move(dial)](const base::Context& ctx) -> base::Result<DatagramPair> {
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(ctx);
    if (!pc) return base::Fail(pc.error());
    std::string target = (*pc)->LocalAddr()->String();
    auto conn = dial(ctx, target);
    if (!conn) return base::Fail(conn.error());
    // The first datagram tells the peer where the transport sends from.
    static const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    base::IoResult w = (*conn)->Write(hello);
    if (w.err) return base::Fail(base::Wrap("sending the first datagram", w.err));
    uint8_t b[16];
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + kReadGuard);
    base::AfterFuncHandle stop = ctx.AfterFunc([p = pc->get()] { (void)p->Close(); });
    auto r = (*pc)->ReadFrom(b);
    stop.Stop();
    if (r.err) return base::Fail(base::Wrap("waiting for the first datagram", r.err));
    if (ConstBytes(b, r.n).size() != hello.size() || std::memcmp(b, hello.data(), hello.size()) != 0) {
      return base::Fail(base::New("the first datagram arrived changed"));
    }
    (void)(*pc)->SetReadDeadline(transport::kNoDeadline);
    std::string from = r.addr->String();
    transport::PacketListenerDialer bind(std::make_shared<oneSocket>(std::move(*pc)));
    auto peer = bind.DialPacket(ctx, from);
    if (!peer) return base::Fail(peer.error());
    return DatagramPair{std::move(*conn), std::move(*peer)};
  };
}

bool RegisterDatagramContractTests(const std::string& name, DatagramFactory make, DatagramOptions opts) {
  return DatagramTest::Register("DatagramContract/" + name,
                                {
                                    {"KeepsBoundaries", keepsBoundaries},
                                    {"ShortBufferCutsTheDatagram", shortBufferCuts},
                                    {"ReadDeadline", readDeadline},
                                    {"WriteDeadline", writeDeadline},
                                    {"CloseWhileReading", closeWhileReading},
                                    {"TooLargeWriteFails", tooLarge},
                                },
                                std::move(make), std::move(opts));
}

}  // namespace conntest
