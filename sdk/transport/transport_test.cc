#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "sdk/base/format.h"
#include "sdk/base/task.h"
#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/internal/lookup.h"
#include "sdk/transport/internal/socket.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"
#include "sdk/transport/wrapper.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
ConstBytes B(std::string_view s) { return ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string ReadAll(base::Reader& r) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    IoResult res = r.Read(buf);
    out += Str(buf, res.n);
    if (res.err) {
      EXPECT_EQ(res.err, base::ErrEOF) << res.err.Message();
      return out;
    }
  }
}

// A connected pair of TCP connections over loopback.
struct Pair {
  std::unique_ptr<TCPListener> ln;
  StreamConnPtr client;
  StreamConnPtr server;
};

Pair Connect(const std::string& listen = "127.0.0.1:0") {
  Pair p;
  auto ln = TCPListener::Listen(listen);
  EXPECT_TRUE(ln) << ln.error().Message();
  p.ln = std::move(*ln);
  TCPDialer d;
  auto c = d.DialStream(Context::Background(), p.ln->Addr()->String());
  EXPECT_TRUE(c) << c.error().Message();
  p.client = std::move(*c);
  auto s = p.ln->Accept();
  EXPECT_TRUE(s);
  p.server = std::move(*s);
  return p;
}

TEST(TCPTest, DialAndHalfCloseEachDirection) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    Pair p = Connect(addr);
    EXPECT_EQ(p.client->RemoteAddr()->String(), p.ln->Addr()->String());
    EXPECT_EQ(p.client->RemoteAddr()->Network(), "tcp");
    // Client half-closes: the server reads everything then EOF, and can still answer.
    ASSERT_FALSE(p.client->Write(B("ping")).err);
    ASSERT_FALSE(p.client->CloseWrite());
    EXPECT_EQ(ReadAll(*p.server), "ping");
    ASSERT_FALSE(p.server->Write(B("pong")).err);
    ASSERT_FALSE(p.server->CloseWrite());
    EXPECT_EQ(ReadAll(*p.client), "pong");
    EXPECT_FALSE(p.client->Close());
    EXPECT_EQ(p.client->Close(), base::ErrClosed);
    uint8_t b[1];
    EXPECT_EQ(p.client->Read(b).err, base::ErrClosed);
  }
}

TEST(TCPTest, NoDelayIsSetOnDialedAndAcceptedConnections) {
  Pair p = Connect();
  for (StreamConn* c : {p.client.get(), p.server.get()}) {
    ASSERT_GE(c->SocketFd(), 0);
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(c->SocketFd(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &v, &len), 0);
    EXPECT_NE(v, 0);
  }
}

// The addresses of both ends agree with each other and with the kernel's,
// whether the listener is bound to one address or to all of them.
TEST(TCPTest, AddressesOfBothEnds) {
  struct Case {
    const char* listen;
    const char* dialHost;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"},        {":0", "127.0.0.1"},
      {":0", "::1"},                {"0.0.0.0:0", "127.0.0.1"}, {"[::]:0", "::1"},
  };
  auto kernel = [](int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    EXPECT_EQ(r, 0);
    return AddrFromSockaddr("tcp", reinterpret_cast<sockaddr*>(&ss), len)->String();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " dialled at " + c.dialHost);
    auto ln = TCPListener::Listen(c.listen);
    ASSERT_TRUE(ln) << ln.error().Message();
    std::string port = SplitHostPort((*ln)->Addr()->String())->port;
    auto client = DialTCPAddr(Context::Background(), *ParseIP(c.dialHost), static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(client) << client.error().Message();
    auto server = (*ln)->Accept();
    ASSERT_TRUE(server) << server.error().Message();
    StreamConn& cl = **client;
    StreamConn& sv = **server;
    ASSERT_TRUE(cl.LocalAddr() && cl.RemoteAddr() && sv.LocalAddr() && sv.RemoteAddr());
    EXPECT_EQ(cl.RemoteAddr()->String(), JoinHostPort(c.dialHost, port));
    EXPECT_EQ(cl.RemoteAddr()->String(), kernel(cl.SocketFd(), true));
    EXPECT_EQ(cl.LocalAddr()->String(), kernel(cl.SocketFd(), false));
    EXPECT_EQ(sv.RemoteAddr()->String(), kernel(sv.SocketFd(), true));
    EXPECT_EQ(sv.LocalAddr()->String(), kernel(sv.SocketFd(), false));
    EXPECT_EQ(sv.LocalAddr()->String(), cl.RemoteAddr()->String());
    EXPECT_EQ(sv.RemoteAddr()->String(), cl.LocalAddr()->String());
    EXPECT_EQ(sv.LocalAddr()->Network(), "tcp");
    EXPECT_EQ(sv.RemoteAddr()->Network(), "tcp");
    // An address once known stays known after the close.
    std::string local = cl.LocalAddr()->String();
    EXPECT_FALSE(cl.Close());
    ASSERT_TRUE(cl.LocalAddr());
    EXPECT_EQ(cl.LocalAddr()->String(), local);
  }
}

TEST(TCPTest, DeadlineAndCloseInterruptBlockedRead) {
  Pair p = Connect();
  // A deadline already set makes the read fail as a timeout.
  (void)p.client->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  uint8_t b[16];
  IoResult r = p.client->Read(b);
  EXPECT_EQ(r.err, base::ErrDeadlineExceeded);
  EXPECT_TRUE(base::IsTimeout(r.err));
  // Clearing it lets reads work again.
  (void)p.client->SetReadDeadline(kNoDeadline);
  (void)p.server->Write(B("x"));
  EXPECT_EQ(p.client->Read(b).n, 1u);

  // A deadline set from another thread interrupts a read already blocked.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);  // let the reader block first; the result holds either way
    (void)p.client->SetReadDeadline(std::chrono::steady_clock::now());
  });
  EXPECT_EQ(p.client->Read(b).err, base::ErrDeadlineExceeded);
  t.join();

  // Close from another thread interrupts a blocked read.
  (void)p.client->SetReadDeadline(kNoDeadline);
  std::thread t2([&] {
    std::this_thread::sleep_for(30ms);
    (void)p.client->Close();
  });
  EXPECT_EQ(p.client->Read(b).err, base::ErrClosed);
  t2.join();
}

// A real-time wake signal is refused once the user's pending-signal limit is
// reached (stale wakes on idle threads count against it), and the wake is
// lost. With the limit at zero every such signal is refused; a coalescing
// signal still gets through.
TEST(TCPTest, CloseWakesABlockedReadAtThePendingSignalLimit) {
  Pair p = Connect();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &old), 0);
  rlimit zero = old;
  zero.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &zero), 0);
  IoResult r;
  base::Event reading, done;
  pthread_t readerThread{};
  base::Task reader;
  ASSERT_TRUE(reader.Start([&] {
    readerThread = pthread_self();
    reading.Notify();
    uint8_t b[16];
    r = p.client->Read(b);
    done.Notify();
  }));
  reading.Wait();
  // Whether the reader is in ppoll yet or not, Close must end its read.
  (void)p.client->Close();
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
  Error hung = done.Wait(ctx);
  cancel();
  setrlimit(RLIMIT_SIGPENDING, &old);
  EXPECT_FALSE(hung) << "Close did not wake the blocked read";
  if (hung) pthread_kill(readerThread, internal::WakeSignal());  // unstick it now that signals go through
  reader.Join();
  EXPECT_EQ(r.err, base::ErrClosed);
  EXPECT_LT(internal::WakeSignal(), SIGRTMIN);
}

// Close shuts the socket down before it wakes readers: a read that entered
// just before Close then sees a zero-byte recv, which must read as "closed",
// not as the peer's end of stream. The Close here comes from inside the
// read, right before its recv, which is exactly that moment.
TEST(TCPTest, CloseRacingAReadIsReportedAsClosed) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  internal::Socket sock(fds[0]);
  Error err;
  uint8_t b[16];
  long n = sock.Do(internal::Socket::kRead, POLLIN, "read", &err, [&] {
    (void)sock.Close();
    return ::recv(fds[0], b, sizeof b, MSG_DONTWAIT);
  });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, base::ErrClosed);
  ::close(fds[1]);
}

TEST(TCPTest, DeadlineInterruptsBlockedWrite) {
  Pair p = Connect();
  // The server never reads, so the client's buffers fill and the write blocks.
  std::string big(8 << 20, 'a');
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.client->SetWriteDeadline(std::chrono::steady_clock::now());
  });
  IoResult r = p.client->Write(B(big));
  t.join();
  EXPECT_EQ(r.err, base::ErrDeadlineExceeded);
  EXPECT_LT(r.n, big.size());
}

// A listener whose accept queue is full, so that further connects hang.
struct FullBacklog {
  int fd = -1;
  std::vector<int> fillers;
  std::string addr;
  FullBacklog() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(fd, 0);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      fillers.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

TEST(TCPTest, ContextEndsBlockedConnect) {
  FullBacklog fb;
  TCPDialer d;
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 100ms);
    auto c = d.DialStream(ctx, fb.addr);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrContextDeadline)) << c.error().Message();
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(30ms);
      c();
    });
    auto c = d.DialStream(ctx, fb.addr);
    t.join();
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
    EXPECT_EQ(c.error().Message(), "dial tcp " + fb.addr + ": context canceled");
  }
  {
    // Ended before the dial: fails even where the connect would finish at once.
    auto ln = TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel();
    auto c = d.DialStream(ctx, (*ln)->Addr()->String());
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().Message();
  }
}

// A stalled resolver must not collect helper tasks without bound: callers
// that give up abandon their lookup, but the number of resolver calls in
// flight stays capped, and lookups beyond the cap wait for a slot under
// their own context.
TEST(LookupTest, StalledResolverKeepsHelpersBounded) {
  // Shared with the helpers, which still run for a moment after the test
  // has its answers.
  struct Stall {
    base::Mutex mu;
    base::CondVar cv;
    int entered = 0;
    base::Event release;
  };
  auto st = std::make_shared<Stall>();
  base::Mutex& mu = st->mu;
  base::CondVar& cv = st->cv;
  int& entered = st->entered;
  base::Event& release = st->release;
  auto stalled = [st](const std::string&) {
    {
      std::lock_guard<base::Mutex> lk(st->mu);
      ++st->entered;
      st->cv.NotifyAll();
    }
    st->release.Wait();
    return internal::LookupResult{EAI_AGAIN, 0, {}};
  };
  constexpr int kCallers = internal::kMaxLookups + 8;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::vector<std::unique_ptr<base::Task>> callers;
  std::vector<Error> errs(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<base::Task>());
    ASSERT_TRUE(callers.back()->Start([&, i, c = ctx] {
      auto r = internal::LookupWith(c, "stalled.test", stalled);
      errs[i] = r ? Error() : r.error();
    }));
  }
  {
    base::Lock lk(mu);
    cv.Wait(lk, [&] { return entered == internal::kMaxLookups; });
  }
  cancel();
  for (auto& t : callers) t->Join();
  for (const Error& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "lookup stalled.test: context canceled");
  }
  EXPECT_EQ(internal::LookupsInFlight(), internal::kMaxLookups);
  {
    std::lock_guard<base::Mutex> lk(mu);
    EXPECT_EQ(entered, internal::kMaxLookups);
  }
  // Once the resolver answers, the slots come back and lookups work again.
  release.Notify();
  auto r = internal::LookupWith(Context::Background(), "again.test", [](const std::string&) {
    return internal::LookupResult{0, 0, {*ParseIP("127.0.0.1")}};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].String(), "127.0.0.1");
  // The errno of a failed call is the resolver thread's own.
  auto sys = internal::LookupWith(Context::Background(), "sys.test", [](const std::string&) {
    return internal::LookupResult{EAI_SYSTEM, EMFILE, {}};
  });
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().Message(), "lookup sys.test: too many open files");
}

TEST(TCPTest, DialErrors) {
  TCPDialer d;
  // Find a closed port: listen, note the port, close.
  std::string addr;
  {
    auto ln = TCPListener::Listen("127.0.0.1:0");
    addr = (*ln)->Addr()->String();
  }
  auto c = d.DialStream(Context::Background(), addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp " + addr + ": connect: connection refused");
  auto* se = base::As<base::SyscallError>(c.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Errno(), ECONNREFUSED);
  auto np = d.DialStream(Context::Background(), "127.0.0.1");
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().Message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(TCPTest, CopyUsesWholeStream) {
  Pair p = Connect();
  std::string data(1 << 20, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::thread w([&] {
    (void)p.server->Write(B(data));
    (void)p.server->CloseWrite();
  });
  struct Sink : base::Writer {
    std::string s;
    IoResult Write(ConstBytes d) override {
      s += Str(d.data(), d.size());
      return {d.size(), Error()};
    }
  } sink;
  base::CopyResult r = base::Copy(sink, *p.client);
  w.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(sink.s, data);
}

TEST(UDPTest, DialListenAndBoundPacketConnFiltersSenders) {
  UDPListener listener("127.0.0.1:0");
  auto server = listener.ListenPacket(Context::Background());
  ASSERT_TRUE(server) << server.error().Message();
  std::string serverAddr = (*server)->LocalAddr()->String();

  UDPDialer ud;
  auto c = ud.DialPacket(Context::Background(), serverAddr);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*c)->Write(B("hello")).err);
  uint8_t buf[64];
  auto got = (*server)->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Str(buf, got.n), "hello");
  EXPECT_EQ(got.addr->String(), (*c)->LocalAddr()->String());

  // A PacketListenerDialer bound to the server ignores datagrams from anyone else.
  PacketListenerDialer pld(std::make_shared<UDPListener>());
  auto bound = pld.DialPacket(Context::Background(), serverAddr);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)->RemoteAddr()->String(), serverAddr);
  ASSERT_FALSE((*bound)->Write(B("hi")).err);
  auto fromBound = (*server)->ReadFrom(buf);
  ASSERT_FALSE(fromBound.err);
  std::string boundLocal = "127.0.0.1:" + fromBound.addr->String().substr(fromBound.addr->String().rfind(':') + 1);
  // A stranger writes first, then the server answers.
  auto stranger = ud.DialPacket(Context::Background(), boundLocal);
  ASSERT_TRUE(stranger);
  (void)(*stranger)->Write(B("spoof"));
  (void)(*server)->WriteTo(B("real"), *fromBound.addr);
  (void)(*bound)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  IoResult r = (*bound)->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Str(buf, r.n), "real");
}

// Connections bound over a shared socket take turns: closing one ends its
// blocked read but leaves the socket to the next, which reads again.
TEST(UDPTest, SharedBoundPacketConnsTakeTurns) {
  UDPListener listener("127.0.0.1:0");
  auto server = listener.ListenPacket(Context::Background());
  ASSERT_TRUE(server) << server.error().Message();
  auto serverAddr = MakeNetAddr("udp", (*server)->LocalAddr()->String());
  ASSERT_TRUE(serverAddr);
  auto sock = UDPListener("127.0.0.1:0").ListenPacket(Context::Background());
  ASSERT_TRUE(sock);
  std::shared_ptr<PacketConn> shared = std::move(*sock);

  auto first = NewSharedBoundPacketConn(shared, *serverAddr);
  base::Task reader;
  base::Event reading;
  IoResult blocked;
  ASSERT_TRUE(reader.Start([&] {
    reading.Notify();
    uint8_t b[16];
    blocked = first->Read(b);
  }));
  reading.Wait();
  // Whether the reader is in its read yet or not, Close must end it.
  EXPECT_FALSE(first->Close());
  reader.Join();
  EXPECT_EQ(blocked.err, base::ErrClosed);
  EXPECT_EQ(first->Write(B("late")).err, base::ErrClosed);
  EXPECT_EQ(first->Close(), base::ErrClosed);

  auto second = NewSharedBoundPacketConn(shared, *serverAddr);
  ASSERT_FALSE(second->Write(B("again")).err);
  uint8_t buf[64];
  auto got = (*server)->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(Str(buf, got.n), "again");
  ASSERT_FALSE((*server)->WriteTo(B("back"), *got.addr).err);
  ASSERT_FALSE(second->SetReadDeadline(std::chrono::steady_clock::now() + 5s));
  IoResult r = second->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Str(buf, r.n), "back");
  second.reset();
  first.reset();
  // The socket outlives both.
  EXPECT_FALSE(shared->Close());
}

TEST(UDPTest, PacketListenerDialerRejectsBadAddressBeforeListening) {
  int calls = 0;
  struct CountingListener : PacketListener {
    int* calls;
    Result<PacketConnPtr> ListenPacket(const Context&) override {
      ++*calls;
      return base::Fail(base::New("should not be called"));
    }
  };
  auto l = std::make_shared<CountingListener>();
  l->calls = &calls;
  PacketListenerDialer d(l);
  auto r = d.DialPacket(Context::Background(), "no-port");
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 0);
  auto r2 = d.DialPacket(Context::Background(), "127.0.0.1:53");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "could not create PacketConn: should not be called");
}

TEST(MakeNetAddrTest, Cases) {
  struct Case {
    const char* network;
    const char* address;
    const char* wantNetwork;  // nullptr: error expected
    const char* wantText;     // text, or the error message
  } cases[] = {
      {"udp", "1.2.3.4:53", "udp", "1.2.3.4:53"},
      {"tcp", "[::1]:443", "tcp", "[::1]:443"},
      {"tcp", "example.com:http", "tcp", "example.com:80"},
      {"udp", "example.com:domain", "udp", "example.com:53"},
      {"ip", "example.com:80", "ip", "example.com:80"},
      {"ip", "1.2.3.4:80", nullptr, "unknown network ip"},
      {"tcp", "1.2.3.4:65536", nullptr, "address 65536: invalid port"},
      {"tcp", "example.com", nullptr, "address example.com: missing port in address"},
      {"tcp", "example.com:nosuchservice", nullptr, "lookup tcp/nosuchservice: unknown port"},
      {"tcp", "[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"tcp", "a:b:80", nullptr, "address a:b:80: too many colons in address"},
      {"tcp", "[fe80::1%eth0]:80", "tcp", "[fe80::1%eth0]:80"},
  };
  for (const auto& c : cases) {
    auto a = MakeNetAddr(c.network, c.address);
    if (c.wantNetwork) {
      ASSERT_TRUE(a) << c.address << ": " << a.error().Message();
      EXPECT_EQ((*a)->Network(), c.wantNetwork) << c.address;
      EXPECT_EQ((*a)->String(), c.wantText) << c.address;
    } else {
      ASSERT_FALSE(a) << c.address;
      EXPECT_EQ(a.error().Message(), c.wantText) << c.address;
    }
  }
}

// Readers and writers that tag what passes, to see which side an adaptor uses.
class TagReader : public base::Reader {
 public:
  TagReader(base::Reader& inner, char tag) : inner_(inner), tag_(tag) {}
  IoResult Read(Bytes buf) override {
    IoResult r = inner_.Read(buf.subspan(0, buf.size() - 1));
    if (r.n > 0) {
      buf[r.n] = static_cast<uint8_t>(tag_);
      r.n++;
    }
    return r;
  }

 private:
  base::Reader& inner_;
  char tag_;
};

class TagWriter : public base::Writer {
 public:
  TagWriter(base::Writer& inner, char tag) : inner_(inner), tag_(tag) {}
  IoResult Write(ConstBytes d) override {
    std::string s = Str(d.data(), d.size()) + tag_;
    IoResult r = inner_.Write(B(s));
    return {std::min(r.n, d.size()), r.err};
  }

 private:
  base::Writer& inner_;
  char tag_;
};

TEST(WrapConnTest, AdaptorsNestAndCloseWriteReachesBase) {
  Pair p = Connect();
  StreamConn* raw = p.client.get();
  auto r1 = std::make_shared<TagReader>(*raw, '1');
  auto w1 = std::make_shared<TagWriter>(*raw, '1');
  StreamConnPtr a1 = WrapConn(std::move(p.client), r1, w1);
  StreamConn* first = a1.get();
  EXPECT_EQ(BaseConn(a1.get()), raw);
  // The second layer reads through the first adaptor (as a real layer would).
  auto r2 = std::make_shared<TagReader>(*a1, '2');
  auto w2 = std::make_shared<TagWriter>(*a1, '2');
  StreamConnPtr a2 = WrapConn(std::move(a1), r2, w2);
  EXPECT_EQ(BaseConn(a2.get()), raw);
  EXPECT_EQ(a2->RemoteAddr()->String(), p.ln->Addr()->String());

  ASSERT_FALSE(a2->Write(B("x")).err);
  ASSERT_FALSE(a2->CloseWrite());
  EXPECT_EQ(ReadAll(*p.server), "x21");  // both writers, then the base's half-close

  (void)p.server->Write(B("y"));
  (void)p.server->CloseWrite();
  uint8_t buf[16];
  IoResult r = a2->Read(buf);
  EXPECT_EQ(Str(buf, r.n), "y12");
  // A layer that keeps the inner side (nullptr) uses the inner adaptor's.
  StreamConnPtr a3 = WrapConn(std::move(a2), nullptr, nullptr);
  EXPECT_EQ(BaseConn(a3.get()), raw);
  EXPECT_NE(BaseConn(a3.get()), first);
  EXPECT_FALSE(a3->Close());
}

// A writer that keeps everything until flushed: a queued header, a record
// being assembled.
class Holding final : public base::Writer, public base::Flusher {
 public:
  explicit Holding(base::Writer& inner) : inner_(inner) {}
  IoResult Write(ConstBytes d) override {
    held_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), Error()};
  }
  Error Flush() override {
    IoResult r = inner_.Write(B(held_));
    held_.clear();
    return r.err;
  }

 private:
  base::Writer& inner_;
  std::string held_;
};

// Half-closing must not overtake bytes that a layer's writer still holds,
// in any layer: each one's writer is flushed on the way down.
TEST(WrapConnTest, CloseWriteFlushesEveryLayersHeldBytes) {
  Pair p = Connect();
  StreamConn* raw = p.client.get();
  StreamConnPtr a1 = WrapConn(std::move(p.client), nullptr, std::make_shared<Holding>(*raw));
  StreamConn* inner = a1.get();
  StreamConnPtr a2 = WrapConn(std::move(a1), nullptr, std::make_shared<Holding>(*inner));
  ASSERT_FALSE(a2->Write(B("held ")).err);
  ASSERT_FALSE(inner->Write(B("below")).err);  // held one layer down
  ASSERT_FALSE(a2->CloseWrite());
  EXPECT_EQ(ReadAll(*p.server), "belowheld ");
}

// The bytes behind a head come first; until they are gone the stream is
// ready without a look at the socket, and offers no socket of its own (a
// kernel copy from the socket would skip them). Then it is the socket
// again, for readiness, vectored writes, socket access and a reset.
TEST(PrefixConnTest, EarlyBytesFirstThenTheConnectionBelow) {
  Pair p = Connect();
  const int fd = p.client->SocketFd();
  ASSERT_GE(fd, 0);
  PrefixConn c(std::move(p.client), "early");
  EXPECT_EQ(c.SocketFd(), -1);
  bool ready = false;
  EXPECT_TRUE(c.NotifyReadable([&] { ready = true; }));
  EXPECT_TRUE(ready);
  uint8_t b[3];
  ASSERT_EQ(c.Read(b).n, 3u);
  EXPECT_EQ(c.SocketFd(), -1);
  ASSERT_FALSE(p.server->Write(B("later")).err);
  uint8_t rest[16];
  IoResult r = c.Read(rest);
  EXPECT_EQ(Str(rest, r.n), "ly");  // never mixed with the socket's bytes
  EXPECT_EQ(c.SocketFd(), fd);
  r = c.Read(rest);
  EXPECT_EQ(Str(rest, r.n), "later");

  ConstBytes parts[] = {B("v1 "), B("v2")};
  EXPECT_EQ(c.WriteV(parts).n, 5u);
  uint8_t five[5];
  ASSERT_FALSE(base::ReadFull(*p.server, five));
  EXPECT_EQ(Str(five, 5), "v1 v2");
  // A reset, not an end of stream, reaches the peer.
  ASSERT_FALSE(c.Abort());
  IoResult after = p.server->Read(rest);
  EXPECT_TRUE(after.err && !base::Is(after.err, base::ErrEOF)) << (after.err ? after.err.Message() : "no error");
}

// The adaptors pass the contract themselves: keeping both sides, replacing
// both with pass-through substitutes, and nested.
StreamConnPtr PassThroughAdaptor(StreamConnPtr c) {
  StreamConn* raw = c.get();
  // Aliasing pointers that own nothing: the adaptor owns `c`.
  std::shared_ptr<base::Reader> r(std::shared_ptr<void>(), static_cast<base::Reader*>(raw));
  std::shared_ptr<base::Writer> w(std::shared_ptr<void>(), static_cast<base::Writer*>(raw));
  return WrapConn(std::move(c), r, w);
}

const bool kWrapConnContracts = [] {
  auto dialThen = [](std::function<StreamConnPtr(StreamConnPtr)> wrap) {
    return conntest::ViaDialer([wrap](const Context& ctx, const std::string& addr) -> Result<StreamConnPtr> {
      auto c = TCPDialer().DialStream(ctx, addr);
      if (!c) return c;
      return wrap(std::move(*c));
    });
  };
  conntest::RegisterContractTests("WrapConnKeepingBothSides",
                                  dialThen([](StreamConnPtr c) { return WrapConn(std::move(c), nullptr, nullptr); }));
  conntest::RegisterContractTests("WrapConnPassThrough", dialThen(PassThroughAdaptor));
  // With no early bytes it must be the connection itself.
  conntest::RegisterContractTests("PrefixConnDrained", dialThen([](StreamConnPtr c) -> StreamConnPtr {
                                    return std::make_unique<PrefixConn>(std::move(c), std::string());
                                  }));
  conntest::RegisterContractTests("WrapConnNested", dialThen([](StreamConnPtr c) {
                                    return PassThroughAdaptor(PassThroughAdaptor(std::move(c)));
                                  }));
  return true;
}();

}  // namespace
}  // namespace transport
