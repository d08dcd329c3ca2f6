// Streams and datagrams through a real Shadowsocks server (ss-server from
// shadowsocks-libev) on loopback, with keys built by the config registry.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <thread>

#include "sdk/base/task.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/transport/shadowsocks/stream_dialer.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"

namespace shadowsocks {
namespace {

using transport::StreamConn;

#if defined(__SANITIZE_ADDRESS__)
// The stream is smaller under AddressSanitizer: 24 MiB here against 256 MiB otherwise.
constexpr size_t kLargeTransfer = 24u << 20;
#else
constexpr size_t kLargeTransfer = 256u << 20;
#endif

// Encodes as standard base64 through OpenSSL, or as the URL-safe unpadded variant. EVP_EncodeBlock
// writes 4 characters for each started 3 bytes plus a NUL, so 20 input bytes need 28 + 1; its
// return value of 28 leaves the NUL out. The URL-safe form turns + and / into - and _ and strips
// the trailing = signs.
std::string Base64(std::string_view s, bool urlSafeUnpadded) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  if (urlSafeUnpadded) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// A TCP echo origin: every connection gets back what it sends, then a
// half-close once the client has half-closed.
class EchoServer {
 public:
  // The accept loop ends when Accept fails, which the destructor causes by closing the listener.
  // Each connection is held both in conns_ and by its echo thread, so the destructor can close it
  // while that thread is still copying.
  EchoServer() {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::shared_ptr<transport::StreamConn> conn(std::move(*c));
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          base::Copy(*conn, *conn);
          (void)conn->CloseWrite();
        });
      }
    });
  }
  // Joining accept_ before taking the lock means no connection or thread is added afterwards.
  // Closing the connections ends each base::Copy, so the thread joins return.
  ~EchoServer() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  std::unique_ptr<transport::TCPListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<transport::StreamConn>> conns_;
  std::vector<std::thread> threads_;
};

// A UDP echo on loopback.
class UDPEcho {
 public:
  // Sends each datagram, up to 64 KiB, back to its sender. The loop ends when Close in the
  // destructor makes ReadFrom fail.
  UDPEcho() {
    auto pc = transport::UDPListener("127.0.0.1:0").ListenPacket(base::Context::Background());
    EXPECT_TRUE(pc.has_value());
    conn_ = std::move(*pc);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = conn_->ReadFrom(buf);
        if (r.err) return;
        (void)conn_->WriteTo(base::ConstBytes(buf.data(), r.n), *r.addr);
      }
    });
  }
  ~UDPEcho() {
    (void)conn_->Close();
    thread_.join();
  }
  std::string Addr() const { return conn_->LocalAddr()->String(); }

 private:
  transport::PacketConnPtr conn_;
  std::thread thread_;
};

// Bytes of a fixed pseudo-random sequence, by position. The period is
// prime, so it never lines up with chunk sizes: a lost, repeated or
// reordered piece shows.
class Sequence {
 public:
  static constexpr size_t kPeriod = 65521;
  // The table holds the period twice, so At(pos) always has kPeriod contiguous bytes. For example,
  // pos 65520 reads up to index 131040, inside the 131042 entries. The fixed seed gives the same
  // bytes on every run and at both ends.
  Sequence() : table_(2 * kPeriod) {
    std::mt19937 rng(7);
    for (size_t i = 0; i < kPeriod; ++i) table_[i] = table_[i + kPeriod] = static_cast<uint8_t>(rng());
  }
  // Up to kPeriod bytes that start at stream position `pos`.
  const uint8_t* At(uint64_t pos) const { return table_.data() + pos % kPeriod; }

 private:
  std::vector<uint8_t> table_;
};
const Sequence kSeq;

class SequenceReader final : public base::Reader {
 public:
  explicit SequenceReader(uint64_t total) : total_(total) {}
  base::IoResult Read(base::Bytes buf) override {
    if (pos_ == total_) return {0, base::ErrEOF};
    // Each read is capped at kPeriod so the copy stays inside the doubled table. At total the
    // reader reports ErrEOF, which ends base::Copy.
    size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), total_ - pos_, Sequence::kPeriod}));
    std::memcpy(buf.data(), kSeq.At(pos_), n);
    pos_ += n;
    return {n, base::Error()};
  }

 private:
  uint64_t total_;
  uint64_t pos_ = 0;
};

// This is a sentinel, not a failure. The checker returns it to stop base::Copy once every byte is
// in, because the tunnel would not reach end of stream before the client half-closes.
const base::Error kEnough = base::New("all expected bytes received");

// Checks what it is given against the sequence; reports kEnough once
// `total` bytes have arrived.
class SequenceChecker final : public base::Writer {
 public:
  explicit SequenceChecker(uint64_t total) : total_(total) {}
  base::IoResult Write(base::ConstBytes data) override {
    // Data is compared in pieces of at most kPeriod so each comparison stays inside the table. On
    // a mismatch, or on bytes beyond total, the checker reports the bytes accepted before the bad
    // piece, with an error naming the stream position.
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min(data.size() - off, Sequence::kPeriod);
      if (pos_ + n > total_ || std::memcmp(data.data() + off, kSeq.At(pos_), n) != 0) {
        return {off, base::New("bytes differ from position " + std::to_string(pos_))};
      }
      pos_ += n;
      off += n;
    }
    if (pos_ == total_) return {data.size(), kEnough};
    return {data.size(), base::Error()};
  }
  uint64_t pos() const { return pos_; }

 private:
  uint64_t total_;
  uint64_t pos_ = 0;
};

// Sends `total` bytes through `c` to the echo and checks what comes back,
// both directions at once and through the copy fast paths; then half-closes
// and expects the echo's end of stream.
void EchoTransfer(StreamConn& c, uint64_t total) {
  // The upload runs on its own thread while this one reads, because the echo sends bytes back as
  // it receives them. Writing everything first would stall once the socket buffers filled.
  std::thread up([&] {
    SequenceReader src(total);
    base::CopyResult r = base::Copy(c, src);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(static_cast<uint64_t>(r.n), total);
  });
  SequenceChecker check(total);
  base::CopyResult r = base::Copy(check, c);
  up.join();
  EXPECT_EQ(r.err, kEnough) << r.err.Message();
  EXPECT_EQ(check.pos(), total);
  // The client half-closes only after every byte is checked. The echo then ends its copy and
  // half-closes back, which arrives here as ErrEOF.
  ASSERT_FALSE(c.CloseWrite());
  uint8_t b[16];
  EXPECT_EQ(c.Read(b).err, base::ErrEOF);
}

void Hello(StreamConn& c) {
  std::string msg = "hello through the tunnel";
  auto w = c.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  ASSERT_FALSE(w.err) << w.err.Message();
  std::string got(msg.size(), '\0');
  ASSERT_FALSE(base::ReadFull(c, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, msg);
}

// port stays 0 when the script does not start, so callers check peer before using Addr.
struct SsServer {
  SsServer(const std::string& cipher, const std::string& password) {
    peer = testutil::Peer::Start("ss-server.sh", {testutil::Peer::Port(), cipher, password});
    port = peer ? peer->port() : 0;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int port;
  std::unique_ptr<testutil::Peer> peer;
};

// Builds the dialer from key text through the config registry. On failure it records a non-fatal
// expectation and returns null, which callers then check with ASSERT_TRUE.
transport::StreamConnPtr Dial(const std::string& key, const std::string& target) {
  auto providers = configurl::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(base::Context::Background(), key);
  EXPECT_TRUE(dialer.has_value()) << key << ": " << dialer.error().Message();
  if (!dialer) return nullptr;
  auto conn = (*dialer)->DialStream(base::Context::Background(), target);
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
  if (!conn) return nullptr;
  // A tunnel that stops moving fails the test instead of hanging it.
  (void)(*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  return std::move(*conn);
}

// The contract suite through ss-server: the suite's peer is the target
// connection that ss-server opens. One server serves every case.
const bool kShadowsocksContract = conntest::RegisterContractTests(
    "Shadowsocks", conntest::ViaDialer([](const base::Context& ctx,
                                          const std::string& addr) -> base::Result<transport::StreamConnPtr> {
      // The server starts on the first dial and is shared by every contract case. A failed start
      // reaches each case as a dial error.
      static SsServer server("chacha20-ietf-poly1305", "contract");  // stopped at exit
      SsServer* ss = &server;
      if (!ss->peer) return base::Fail(base::New("ss-server did not start"));
      auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(std::make_shared<transport::TCPDialer>(),
                                                                        ss->Addr());
      auto dialer = NewStreamDialer(endpoint, *NewEncryptionKey("chacha20-ietf-poly1305", "contract"));
      if (!dialer) return base::Fail(dialer.error());
      return (*dialer)->DialStream(ctx, addr);
    }),
    [] {
      conntest::Options o;
      o.noHalfCloseFromConn = o.noHalfCloseFromPeer =
          "ss-server (shadowsocks-libev) closes both directions at the first end of stream";
      return o;
    }());

TEST(ShadowsocksInterop, EveryCipherCarriesStreamsBothWays) {
  EchoServer echo;
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    SsServer ss(cipher, "test-pass");
    ASSERT_TRUE(ss.peer);
    std::string key = "ss://" + Base64(std::string(cipher) + ":test-pass", true) + "@" + ss.Addr();
    auto c = Dial(key, echo.Addr());
    ASSERT_TRUE(c);
    Hello(*c);
    // 3 MiB is many times payloadSizeMask (16383 bytes), so each cipher carries streams of many
    // chunks in both directions.
    EchoTransfer(*c, 3u << 20);
  }
}

TEST(ShadowsocksInterop, LargeTransferIsExactBothWays) {
  EchoServer echo;
  SsServer ss("aes-256-gcm", "big");
  ASSERT_TRUE(ss.peer);
  auto c = Dial("ss://" + Base64("aes-256-gcm:big", true) + "@" + ss.Addr(), echo.Addr());
  ASSERT_TRUE(c);
  EchoTransfer(*c, kLargeTransfer);
}

// Between bursts a tunnel holds no pooled buffer in either direction: the
// writer gives its chunk buffer back once a write is sent, the reader its
// buffer once drained, at the latest when asked for readability.
TEST(ShadowsocksInterop, IdleTunnelHoldsNoPooledBuffer) {
  EchoServer echo;
  SsServer ss("aes-256-gcm", "idle");
  ASSERT_TRUE(ss.peer);
  size_t writeBase = writeBufPool.Outstanding(), readBase = readBufPool.Outstanding();
  auto c = Dial("ss://" + Base64("aes-256-gcm:idle", true) + "@" + ss.Addr(), echo.Addr());
  ASSERT_TRUE(c);
  EXPECT_EQ(writeBufPool.Outstanding(), writeBase + 1);  // the queued target address
  // 100 bytes fit in one chunk, while 300000 span about 19 chunks of up to 16383 bytes. Both the
  // single-chunk and the multi-chunk paths have to end with their buffers returned.
  for (uint64_t burst : {uint64_t{100}, uint64_t{300000}}) {
    SCOPED_TRACE(burst);
    // Hello is the first write, so on the first burst it also sends the queued target address.
    Hello(*c);
    std::thread up([&] {
      SequenceReader src(burst);
      base::CopyResult r = base::Copy(*c, src);  // the writer's ReadFrom
      EXPECT_FALSE(r.err) << r.err.Message();
    });
    std::vector<uint8_t> back(burst);
    base::Error err = base::ReadFull(*c, back);
    up.join();
    ASSERT_FALSE(err) << err.Message();
    SequenceChecker check(burst);
    EXPECT_EQ(check.Write(back).err, kEnough);
    (void)c->NotifyReadable([] {});
    EXPECT_EQ(writeBufPool.Outstanding(), writeBase);
    EXPECT_EQ(readBufPool.Outstanding(), readBase);
  }
  (void)c->Close();
}

TEST(ShadowsocksInterop, KeyForms) {
  EchoServer echo;
  // The password holds @ and :, which must pass through the base64 user information untouched.
  const std::string pw = "p@ss:w!rd";
  SsServer ss("chacha20-ietf-poly1305", pw);
  ASSERT_TRUE(ss.peer);
  std::string info = "chacha20-ietf-poly1305:" + pw;
  // Plain and legacy user information is used in its re-encoded form, so
  // these keys carry a password that re-encoding leaves as it is.
  SsServer plainSs("aes-128-gcm", "Plain-123;x=1");
  ASSERT_TRUE(plainSs.peer);
  // In the legacy form the whole method:password@host:port text is base64-encoded. Any /?prefix
  // query goes inside the encoding, and a #name fragment stays outside it.
  const std::string legacy = "aes-128-gcm:Plain-123;x=1@" + plainSs.Addr();
  // The plain form spells the cipher AES-128-gcm, so the cipher name has to match regardless of
  // case. The padded case also carries a plugin parameter and a fragment.
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"SIP002, URL-safe base64", "ss://" + Base64(info, true) + "@" + ss.Addr()},
      {"SIP002, padded standard base64", "ss://" + Base64(info, false) + "@" + ss.Addr() + "/?plugin=x#name"},
      {"SIP002, plain user information", "ss://AES-128-gcm:Plain-123;x=1@" + plainSs.Addr()},
      {"SIP002 with a prefix", "ss://" + Base64(info, true) + "@" + ss.Addr() + "?prefix=%16%03%01"},
      {"legacy", "ss://" + Base64(legacy, true) + "#server"},
      {"legacy with a prefix", "ss://" + Base64(legacy + "/?prefix=HTTP%2F1.1%20", true)},
      {"upper-case scheme, in a pipeline with blanks", "  SS://" + Base64(info, true) + "@" + ss.Addr() + "  "},
  };
  // Each key form must yield a working tunnel, checked with one round trip through the echo.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(c.key, echo.Addr());
    ASSERT_TRUE(conn);
    Hello(*conn);
  }
}

// Counts a directory's entries, skipping . and .. and any other name that starts with a dot. On
// /proc/self/fd the descriptor that opendir holds is counted too, the same way on every call.
size_t CountDir(const char* path) {
  size_t n = 0;
  DIR* d = opendir(path);
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(ShadowsocksInterop, WrongPasswordCarriesNothingAndReleasesEverything) {
  EchoServer echo;
  SsServer ss("aes-256-gcm", "right");
  ASSERT_TRUE(ss.peer);
  auto providers = configurl::NewDefaultProviders();
  auto dialer = providers->NewStreamDialer(base::Context::Background(),
                                           "ss://" + Base64("aes-256-gcm:wrong", true) + "@" + ss.Addr());
  ASSERT_TRUE(dialer.has_value());
  // Start the process-wide timer thread, and park a few pooled workers (the
  // address flush runs on one), before counting threads.
  base::SystemClock().AfterFunc(base::Duration::zero(), [] {});
  {
    base::Task a, b;
    ASSERT_TRUE(a.Start([] {}));
    ASSERT_TRUE(b.Start([] {}));
  }
  // The snapshot is taken after the warm-up, so only what the failed tunnel itself opens would
  // change the counts.
  size_t fds = CountDir("/proc/self/fd"), threads = CountDir("/proc/self/task");
  {
    auto conn = (*dialer)->DialStream(base::Context::Background(), echo.Addr());
    ASSERT_TRUE(conn.has_value());
    // The server never answers a request sealed with the wrong key, so the read is ended from
    // outside. After 300 ms the context's callback closes the connection, and the pending Read
    // returns no bytes with ErrClosed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    StreamConn* raw = conn->get();
    auto stop = ctx.AfterFunc([raw] { (void)raw->Close(); });
    std::string msg = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_FALSE((*conn)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).err);
    uint8_t buf[64];
    auto r = (*conn)->Read(buf);  // the server stays silent until we give up
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::Is(r.err, base::ErrClosed)) << r.err.Message();
    // The callback is stopped and the context cancelled while conn is still in scope, so the
    // callback's raw pointer is not used after the connection is destroyed.
    stop.Stop();
    cancel();
  }
  // At most as many as before: detached threads of other tests may end meanwhile.
  EXPECT_LE(CountDir("/proc/self/fd"), fds);
  EXPECT_LE(CountDir("/proc/self/task"), threads);
}

// For each cipher, the same ss-server relays two datagram paths: a dialed connection bound to the
// echo, and a listener connection that names the target on every write.
TEST(ShadowsocksInterop, DatagramsThroughTheUDPRelay) {
  UDPEcho echo;
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    SsServer ss(cipher, "udp-pass");
    ASSERT_TRUE(ss.peer);
    std::string key = "ss://" + Base64(std::string(cipher) + ":udp-pass", true) + "@" + ss.Addr();
    auto providers = configurl::NewDefaultProviders();
    auto ctx = base::Context::Background();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    auto dialer = providers->NewPacketDialer(ctx, key);
    ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
    auto conn = (*dialer)->DialPacket(ctx, echo.Addr());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    (void)(*conn)->SetDeadline(deadline);
    // The 1200-byte ping is read into a 2000-byte buffer, so it comes back whole rather than cut
    // short with ErrShortBuffer.
    std::string ping(1200, 'x');
    ASSERT_FALSE((*conn)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())).err);
    std::string got(2000, '\0');
    auto r = (*conn)->Read(base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(got.substr(0, r.n), ping);

    auto listener = providers->NewPacketListener(ctx, key);
    ASSERT_TRUE(listener.has_value());
    auto pc = (*listener)->ListenPacket(ctx);
    ASSERT_TRUE(pc.has_value());
    (void)(*pc)->SetDeadline(deadline);
    auto target = transport::MakeNetAddr("udp", echo.Addr());
    std::string pong = "pong";
    auto w = (*pc)->WriteTo(base::ConstBytes(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()), **target);
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.n, 4u);
    // ReadFrom turns the source address inside the datagram into a udp address, which must equal
    // the echo's own address.
    auto rf = (*pc)->ReadFrom(base::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    ASSERT_FALSE(rf.err) << rf.err.Message();
    EXPECT_EQ(got.substr(0, rf.n), pong);
    EXPECT_EQ(rf.addr->String(), echo.Addr());
    EXPECT_EQ(rf.addr->Network(), "udp");
    (void)(*pc)->Close();
    (void)(*conn)->Close();
  }
}

}  // namespace
}  // namespace shadowsocks
