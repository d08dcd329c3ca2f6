#include "sdk/transport/shadowsocks/stream_dialer.h"

#include <gtest/gtest.h>

#include "sdk/base/task.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/shadowsocks/stream.h"
#include "sdk/transport/tcp.h"

namespace shadowsocks {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A dialer aimed at a loopback listener that plays the server: it decrypts
// what the client sends, one chunk per read.
class ShadowsocksDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = *NewEncryptionKey("aes-128-gcm", "pw");
    listener = std::move(*transport::TCPListener::Listen("127.0.0.1:0"));
    auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                                      listener->Addr()->String());
    dialer = *NewStreamDialer(endpoint, key);
    dialer->TimerClock = &clock;
  }

  transport::StreamConnPtr DialAndAccept(std::string_view target) {
    auto c = dialer->DialStream(base::Context::Background(), target);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    auto s = listener->Accept();
    EXPECT_TRUE(s.has_value());
    server = std::shared_ptr<transport::StreamConn>(std::move(*s));
    (void)server->SetDeadline(std::chrono::steady_clock::now() + 20s);
    serverReader = NewReader(*server, key);
    return c ? std::move(*c) : nullptr;
  }

  // The next chunk's plaintext as the server sees it.
  std::vector<uint8_t> NextChunk() {
    std::vector<uint8_t> buf(payloadSizeMask);
    auto r = serverReader->Read(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    buf.resize(r.n);
    return buf;
  }

  // Whether anything at all has reached the server so far.
  bool NothingArrived() {
    (void)server->SetReadDeadline(std::chrono::steady_clock::now());
    uint8_t b[1];
    auto r = server->Read(b);
    (void)server->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    return r.err == base::ErrDeadlineExceeded;
  }

  base::FakeClock clock;
  EncryptionKeyPtr key;
  std::unique_ptr<transport::TCPListener> listener;
  std::shared_ptr<StreamDialer> dialer;
  std::shared_ptr<transport::StreamConn> server;
  std::shared_ptr<Reader> serverReader;
};

const std::vector<uint8_t> kExample443 = Cat({3, 11}, Cat(B("example.com"), {0x01, 0xBB}));

TEST_F(ShadowsocksDialerTest, AddressTravelsWithTheFirstData) {
  auto c = DialAndAccept("example.com:443");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Write(B("hello")).err);
  EXPECT_EQ(NextChunk(), Cat(kExample443, B("hello")));
  clock.Advance(10ms);  // the timer finds nothing left to send
  ASSERT_FALSE(c->Write(B("more")).err);
  EXPECT_EQ(NextChunk(), B("more"));
}

TEST_F(ShadowsocksDialerTest, AddressGoesAloneWhenTheClientWaits) {
  auto c = DialAndAccept("[2001:db8::1]:53");
  ASSERT_TRUE(c);
  clock.Advance(9ms);
  EXPECT_TRUE(NothingArrived());
  clock.Advance(1ms);
  std::vector<uint8_t> want = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  EXPECT_EQ(NextChunk(), want);
  ASSERT_FALSE(c->Write(B("data")).err);
  EXPECT_EQ(NextChunk(), B("data"));
}

TEST_F(ShadowsocksDialerTest, ReplyIsDecrypted) {
  auto c = DialAndAccept("example.com:443");
  ASSERT_TRUE(c);
  auto reply = NewWriter(*server, key);
  ASSERT_FALSE(reply->Write(B("welcome")).err);
  uint8_t buf[32];
  auto r = c->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + r.n), B("welcome"));
}

TEST_F(ShadowsocksDialerTest, HalfCloseRightAfterTheDialStillSendsTheAddress) {
  auto c = DialAndAccept("[::ffff:192.0.2.1]:80");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(NextChunk(), (std::vector<uint8_t>{1, 192, 0, 2, 1, 0, 80}));
  uint8_t b[1];
  EXPECT_EQ(serverReader->Read(b).err, base::ErrEOF);
}

TEST_F(ShadowsocksDialerTest, TimerAfterTheConnectionIsGone) {
  {
    auto c = DialAndAccept("example.com:443");
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Close());
  }
  {
    auto c = DialAndAccept("example.com:443");  // destroyed without Close
  }
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(10ms);
  uint8_t b[1];
  EXPECT_EQ(server->Read(b).err, base::ErrEOF);  // closed before anything was sent
}

// The timer thread serves every deadline of the process: the address flush
// must not write there, where one stalled server connection (a
// flow-controlled stream with no window) would stop all timers behind it.
TEST(ShadowsocksDialer, AddressFlushDoesNotWriteOnTheTimerThread) {
  // A server connection whose writes block until released.
  struct Stalled final : transport::StreamConn {
    base::IoResult Read(base::Bytes) override { return {0, base::ErrEOF}; }
    base::IoResult Write(base::ConstBytes d) override {
      writer = pthread_self();
      entered.Notify();
      release.Wait();
      return {d.size(), base::Error()};
    }
    base::Error Close() override { return base::Error(); }
    base::Error CloseRead() override { return base::Error(); }
    base::Error CloseWrite() override { return base::Error(); }
    transport::AddrPtr LocalAddr() const override { return nullptr; }
    transport::AddrPtr RemoteAddr() const override { return nullptr; }
    base::Error SetDeadline(base::TimePoint) override { return base::Error(); }
    base::Error SetReadDeadline(base::TimePoint) override { return base::Error(); }
    base::Error SetWriteDeadline(base::TimePoint) override { return base::Error(); }
    base::Event entered, release;
    pthread_t writer{};
  };
  Stalled* stalled = nullptr;
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(
      std::make_shared<transport::FuncStreamDialer>(
          [&](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
            auto c = std::make_unique<Stalled>();
            stalled = c.get();
            return transport::StreamConnPtr(std::move(c));
          }),
      "127.0.0.1:1");
  auto d = *NewStreamDialer(endpoint, *NewEncryptionKey("aes-128-gcm", "pw"));
  base::FakeClock clock;
  d->TimerClock = &clock;
  auto c = d->DialStream(base::Context::Background(), "example.com:443");
  ASSERT_TRUE(c.has_value());
  // The timer fires on the thread that advances the clock; run that on a
  // task so that a wrong flush blocks the task, not the test.
  base::Event advanced;
  pthread_t timerThread{};
  base::Task timer;
  ASSERT_TRUE(timer.Start([&] {
    timerThread = pthread_self();
    clock.Advance(10ms);
    advanced.Notify();
  }));
  stalled->entered.Wait();  // the address is on its way
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Error hung = advanced.Wait(ctx);
  cancel();
  EXPECT_FALSE(hung) << "the timer is stuck in the server connection's write";
  EXPECT_FALSE(pthread_equal(stalled->writer, timerThread));
  stalled->release.Notify();
  timer.Join();
  (void)(*c)->Close();
}

// The server's side of a tunnel over an in-memory pipe, whose
// NotifyReadable cannot tell (returns false): whatever the connection
// reports as readable comes from what its reader holds.
TEST(ShadowsocksDialer, NotifyReadableReportsWhatTheReaderHolds) {
  auto key = *NewEncryptionKey("aes-128-gcm", "pw");
  auto [clientEnd, serverEnd] = transport::Pipe();
  std::shared_ptr<transport::StreamConn> server(std::move(serverEnd));
  transport::StreamConnPtr inner = std::move(clientEnd);
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(
      std::make_shared<transport::FuncStreamDialer>(
          [&](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
            return std::move(inner);
          }),
      "pipe:1");
  auto d = *NewStreamDialer(endpoint, key);
  base::FakeClock clock;  // the address stays queued: nothing to read for the server
  d->TimerClock = &clock;
  auto dialed = d->DialStream(base::Context::Background(), "example.com:443");
  ASSERT_TRUE(dialed.has_value());
  transport::StreamConnPtr c = std::move(*dialed);
  (void)c->SetDeadline(std::chrono::steady_clock::now() + 20s);
  (void)server->SetDeadline(std::chrono::steady_clock::now() + 20s);

  // The server's stream, one pipe write per call of Send.
  struct Wire final : base::Writer {
    base::IoResult Write(base::ConstBytes b) override {
      chunks.emplace_back(b.begin(), b.end());
      return {b.size(), base::Error()};
    }
    std::vector<std::vector<uint8_t>> chunks;
  };
  auto wire = std::make_shared<Wire>();
  auto serverWriter = NewWriter(*wire, key);
  for (std::string_view msg : {"hello", "world!", "third", "fourth", "more", "again", "ok", "bad"}) {
    ASSERT_FALSE(serverWriter->Write(B(msg)).err);
  }
  auto& w = wire->chunks;  // w[0] carries the salt
  w[7][0] ^= 1;            // the last chunk's length field no longer opens
  auto send = [&](std::vector<uint8_t> bytes) {
    auto t = std::make_unique<base::Task>();
    EXPECT_TRUE(t->Start([server, bytes] { EXPECT_FALSE(server->Write(bytes).err); }));
    return t;
  };
  uint8_t buf[64];
  auto read = [&](size_t max) {
    auto r = c->Read(base::Bytes(buf, max));
    EXPECT_FALSE(r.err) << r.err.Message();
    return std::string(reinterpret_cast<char*>(buf), r.n);
  };
  int calls = 0;
  auto fn = [&] { ++calls; };
  size_t readBase = readBufPool.Outstanding();

  EXPECT_FALSE(c->NotifyReadable(fn));  // nothing arrived, and the pipe cannot tell

  auto sending = send(Cat(w[0], w[1]));  // two chunks in one piece
  EXPECT_EQ(read(2), "he");
  sending->Join();
  EXPECT_TRUE(c->NotifyReadable(fn));  // decrypted bytes left over
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read(3), "llo");
  EXPECT_TRUE(c->NotifyReadable(fn));  // a whole sealed chunk waits
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read(64), "world!");
  EXPECT_FALSE(c->NotifyReadable(fn));  // drained: and the buffer went back
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(readBufPool.Outstanding(), readBase);

  std::vector<uint8_t> fourthHead(w[3].begin(), w[3].begin() + 10), fourthTail(w[3].begin() + 10, w[3].end());
  sending = send(Cat(w[2], fourthHead));
  EXPECT_EQ(read(64), "third");
  sending->Join();
  EXPECT_FALSE(c->NotifyReadable(fn));  // part of a chunk: a read would wait
  EXPECT_EQ(readBufPool.Outstanding(), readBase + 1);  // keeping those bytes
  sending = send(fourthTail);
  EXPECT_EQ(read(64), "fourth");
  sending->Join();

  sending = send(Cat(w[4], w[5]));
  EXPECT_EQ(read(64), "moreagain");  // a read takes every chunk that is here
  sending->Join();

  sending = send(Cat(w[6], w[7]));
  EXPECT_EQ(read(64), "ok");
  sending->Join();
  EXPECT_TRUE(c->NotifyReadable(fn));  // the failure is there to be read
  EXPECT_EQ(calls, 3);
  auto r = c->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Message().starts_with("failed to read payload size: failed to decrypt: ")) << r.err.Message();
  (void)c->Close();
}

TEST_F(ShadowsocksDialerTest, PrefixLongerThanTheSaltFailsAfterConnecting) {
  dialer->SaltGenerator = NewPrefixSaltGenerator(std::vector<uint8_t>(17, 1));
  auto c = dialer->DialStream(base::Context::Background(), "example.com:443");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "failed to write target address");
  auto s = listener->Accept();
  ASSERT_TRUE(s.has_value());
  uint8_t b[1];
  EXPECT_EQ((*s)->Read(b).err, base::ErrEOF);  // the dialer closed it
}

TEST(ShadowsocksDialer, BadTargetsFailBeforeConnecting) {
  int dials = 0;
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [&](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
        ++dials;
        return base::Fail(base::New("should not dial"));
      });
  auto d = *NewStreamDialer(std::make_shared<transport::StreamDialerEndpoint>(base, "127.0.0.1:1"),
                            *NewEncryptionKey("aes-128-gcm", "pw"));
  for (std::string target : {std::string("example.com"), std::string("example.com:65536"),
                             std::string("example.com:-1"), std::string("example.com:"),
                             std::string("example.com:8o"), std::string("2001:db8::1:53"),
                             std::string(256, 'a') + ":80"}) {
    auto c = d->DialStream(base::Context::Background(), target);
    ASSERT_FALSE(c.has_value()) << target;
    EXPECT_EQ(c.error().Message(), "failed to parse target address") << target;
  }
  EXPECT_EQ(dials, 0);
  // The endpoint's own failure comes back unchanged.
  auto c = d->DialStream(base::Context::Background(), std::string(255, 'a') + ":080");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "should not dial");
  EXPECT_EQ(dials, 1);
}

TEST(ShadowsocksDialer, ConstructorChecksArguments) {
  auto key = *NewEncryptionKey("aes-128-gcm", "pw");
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(), "x:1");
  EXPECT_EQ(NewStreamDialer(nullptr, nullptr).error().Message(), "argument endpoint must not be nil");
  EXPECT_EQ(NewStreamDialer(endpoint, nullptr).error().Message(), "argument key must not be nil");
  auto d = NewStreamDialer(endpoint, key);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->ClientDataWait, std::chrono::milliseconds(10));
  EXPECT_EQ((*d)->SaltGenerator, nullptr);
}

}  // namespace
}  // namespace shadowsocks
