// What one connection costs in the Shadowsocks layer: time and heap blocks
// of the per-direction key setup, of a whole tunnel's life (dial, first
// write, first read, close), and the heap an idle tunnel keeps.
//
//   cmake --build BUILD --target ss_setup_bench
//   BUILD/sdk/transport/shadowsocks/ss_setup_bench [connections] [cipher]
//
// The server connection is in memory (it serves one fixed reply and drops
// what is written), so only the Shadowsocks layer and the runtime it uses
// (timer, tasks) are measured. Heap figures count every malloc of the
// process, OpenSSL's included, through the allocator replaced below.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/shadowsocks/stream.h"
#include "sdk/transport/shadowsocks/stream_dialer.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<int64_t> gAllocs{0};
std::atomic<int64_t> gLive{0};

void* Counted(void* p) {
  if (p) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void Uncount(void* p) {
  if (p) gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) { return Counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t m) { return Counted(__libc_calloc(n, m)); }
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
void* realloc(void* p, size_t n) {
  Uncount(p);
  void* q = __libc_realloc(p, n);
  if (!q) {
    if (p && n) gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return q;
  }
  return Counted(q);
}
void* memalign(size_t a, size_t n) { return Counted(__libc_memalign(a, n)); }
void* aligned_alloc(size_t a, size_t n) { return Counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = Counted(p);
  return 0;
}
}

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCPUMicros() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A server connection in memory: Read serves `reply` once, then reports the
// end; writes are dropped.
class MemConn final : public transport::StreamConn {
 public:
  explicit MemConn(const std::vector<uint8_t>* reply) : reply_(reply) {}
  base::IoResult Read(base::Bytes b) override {
    if (off_ == reply_->size()) return {0, base::ErrEOF};
    size_t n = std::min(b.size(), reply_->size() - off_);
    std::memcpy(b.data(), reply_->data() + off_, n);
    off_ += n;
    return {n, base::Error()};
  }
  base::IoResult Write(base::ConstBytes d) override { return {d.size(), base::Error()}; }
  base::Error Close() override { return base::Error(); }
  base::Error CloseRead() override { return base::Error(); }
  base::Error CloseWrite() override { return base::Error(); }
  transport::AddrPtr LocalAddr() const override { return nullptr; }
  transport::AddrPtr RemoteAddr() const override { return nullptr; }
  base::Error SetDeadline(base::TimePoint) override { return base::Error(); }
  base::Error SetReadDeadline(base::TimePoint) override { return base::Error(); }
  base::Error SetWriteDeadline(base::TimePoint) override { return base::Error(); }

 private:
  const std::vector<uint8_t>* reply_;
  size_t off_ = 0;
};

struct Sink final : base::Writer {
  base::IoResult Write(base::ConstBytes d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {d.size(), base::Error()};
  }
  std::vector<uint8_t> out;
};

struct Figures {
  double wallMicros, cpuMicros, allocs;
};

template <class F>
Figures Measure(int n, F&& once) {
  int64_t a0 = gAllocs.load();
  double c0 = ThreadCPUMicros();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) once(i);
  double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  double cpu = ThreadCPUMicros() - c0;
  return {wall / n, cpu / n, static_cast<double>(gAllocs.load() - a0) / n};
}

void Die(const std::string& what) {
  std::fprintf(stderr, "ss_setup_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string cipher = argc > 2 ? argv[2] : "aes-256-gcm";
  auto key = shadowsocks::NewEncryptionKey(cipher, "bench");
  if (!key) Die(key.error().Message());

  // The server's reply: salt and one chunk.
  auto sink = std::make_shared<Sink>();
  {
    auto w = shadowsocks::NewWriter(*sink, *key);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    if (w->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())).err) Die("reply");
  }
  const std::vector<uint8_t> replyWire = sink->out;

  // 1. The key setup of one direction: subkey and AEAD from a salt.
  std::vector<uint8_t> salt((*key)->SaltSize(), 7);
  for (int i = 0; i < 1000; ++i) (void)(*key)->NewAEAD(salt);  // warm up
  Figures aead = Measure(n, [&](int i) {
    salt[0] = static_cast<uint8_t>(i);
    auto a = (*key)->NewAEAD(salt);
    if (!a) Die(a.error().Message());
  });

  // 2. A whole tunnel: dial, first write, first read, close.
  const std::vector<uint8_t>* reply = &replyWire;
  auto endpoint = std::make_shared<transport::StreamDialerEndpoint>(
      std::make_shared<transport::FuncStreamDialer>(
          [reply](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
            return transport::StreamConnPtr(std::make_unique<MemConn>(reply));
          }),
      "server:1");
  auto dialer = shadowsocks::NewStreamDialer(endpoint, *key);
  if (!dialer) Die(dialer.error().Message());
  std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  base::ConstBytes req(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  auto tunnel = [&](bool keep, std::vector<transport::StreamConnPtr>* kept) {
    auto c = (*dialer)->DialStream(base::Context::Background(), "example.com:443");
    if (!c) Die(c.error().Message());
    if ((*c)->Write(req).err) Die("write");
    uint8_t buf[256];
    auto r = (*c)->Read(buf);
    if (r.err || r.n == 0) Die("read");
    // Where a copy loop would now wait for the server: in a read (here one
    // that ends at once, so that the reader gives back its buffer as it does
    // before it blocks), or for readability.
    (void)(*c)->Read(buf);
    (void)(*c)->NotifyReadable([] {});
    if (keep) kept->push_back(std::move(*c));
  };
  for (int i = 0; i < 2000; ++i) tunnel(false, nullptr);  // warm up pools and workers
  base::Sleep(base::Context::Background(), std::chrono::milliseconds(100));
  Figures conn = Measure(n, [&](int) { tunnel(false, nullptr); });
  base::Sleep(base::Context::Background(), std::chrono::milliseconds(100));  // late address timers

  // 3. Heap kept by idle tunnels (minus their in-memory server connections).
  constexpr int kIdle = 1000;
  std::vector<transport::StreamConnPtr> kept;
  kept.reserve(kIdle);
  int64_t live0 = gLive.load();
  for (int i = 0; i < kIdle; ++i) tunnel(true, &kept);
  base::Sleep(base::Context::Background(), std::chrono::milliseconds(100));  // every address timer fired
  int64_t held = gLive.load() - live0;
  {
    void* probe = std::malloc(sizeof(MemConn));
    held -= static_cast<int64_t>(malloc_usable_size(probe)) * kIdle;  // the in-memory server connections
    std::free(probe);
  }
  kept.clear();

  std::printf("cipher %s, %d connections\n", cipher.c_str(), n);
  std::printf("%-44s %8s %8s %10s\n", "", "wall us", "cpu us", "heap blks");
  std::printf("%-44s %8.2f %8.2f %10.1f\n", "key setup of one direction (NewAEAD)", aead.wallMicros, aead.cpuMicros,
              aead.allocs);
  std::printf("%-44s %8.2f %8.2f %10.1f\n", "tunnel: dial, write, read, close", conn.wallMicros, conn.cpuMicros,
              conn.allocs);
  std::printf("heap bytes held per idle tunnel: %.0f\n", static_cast<double>(held) / kIdle);
  return 0;
}
