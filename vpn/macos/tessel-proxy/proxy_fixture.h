// Fixtures for tests of the real halvik-proxy binary: the program on a free
// port (optionally under prlimit), and scripted origins on loopback.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"

namespace proxytest {

inline base::ConstBytes Bytes(const std::string& s) {
  return base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline int PortOf(const transport::TCPListener& l) {
  std::string a = l.Addr()->String();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Reads until what came ends with `suffix` (a keep-alive answer has no end
// of stream to wait for), or the connection fails or ends.
inline std::string ReadUntil(transport::StreamConn& c, const std::string& suffix) {
  std::string got;
  std::vector<uint8_t> b(4096);
  while (!got.ends_with(suffix)) {
    auto r = c.Read(b);
    got.append(reinterpret_cast<char*>(b.data()), r.n);
    if (r.err) break;
  }
  return got;
}

inline std::string ReadAll(transport::StreamConn& c) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) return out;
  }
}

inline int OpenFds(pid_t pid) { return static_cast<int>(testutil::OpenDescriptors(pid).size()); }

// The program, started on a free port with the direct transport; `wrap`
// runs before it (prlimit). Stopped, expecting a clean exit, when destroyed.
struct Proxy : testutil::ProxyProcess {
  explicit Proxy(std::vector<std::string> wrap = {}) : ProxyProcess(argv(std::move(wrap))) {}

  static std::vector<std::string> argv(std::vector<std::string> wrap) {
    auto a = Args(HALVIK_PROXY_BIN, " ");
    wrap.insert(wrap.end(), a.begin(), a.end());
    return wrap;
  }

  // A new connection to the program. `guard` is a hang guard only.
  transport::StreamConnPtr Dial(std::chrono::seconds guard = std::chrono::seconds(30)) {
    transport::TCPDialer d;
    auto c = d.DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(port()));
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + guard);
    return std::move(*c);
  }

  // Sends `request` on a new connection and reads until the program closes.
  std::string Exchange(const std::string& request, std::chrono::seconds guard = std::chrono::seconds(30)) {
    auto c = Dial(guard);
    if (!c) return "";
    (void)c->Write(Bytes(request));
    return ReadAll(*c);
  }

  // The program still serves: a fresh request gets its answer.
  void ExpectAlive() {
    std::string got = Exchange("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got << child().Stderr();
  }
};

// A scripted origin: for every connection, on a thread of its own, reads
// one request head, records it, and lets `answer` do what it wants with the
// connection, which is closed when `answer` returns.
class ScriptedOrigin {
 public:
  using Answer = std::function<void(transport::StreamConn&, const std::string& head)>;

  explicit ScriptedOrigin(Answer answer) : answer_(std::move(answer)) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = PortOf(*listener_);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(std::thread([this, conn = std::shared_ptr<transport::StreamConn>(std::move(*c))] {
          {
            std::lock_guard<std::mutex> lk(mu_);
            open_.push_back(conn.get());
            ++accepted_;
          }
          std::string head;
          uint8_t b[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto r = conn->Read(b);
            head.append(reinterpret_cast<char*>(b), r.n);
            if (r.err) break;
          }
          {
            std::lock_guard<std::mutex> lk(mu_);
            heads_.push_back(head);
          }
          answer_(*conn, head);
          {
            std::lock_guard<std::mutex> lk(mu_);
            std::erase(open_, conn.get());
          }
          (void)conn->Close();
        }));
      }
    });
  }
  ~ScriptedOrigin() {
    (void)listener_->Close();
    accept_.join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto* c : open_) (void)c->SetDeadline(transport::kDeadlinePast);
    }
    for (auto& t : conns_) t.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }
  int Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
  }
  // Connections whose `answer` has not returned yet.
  size_t Open() {
    std::lock_guard<std::mutex> lk(mu_);
    return open_.size();
  }

 private:
  Answer answer_;
  std::unique_ptr<transport::TCPListener> listener_;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<transport::StreamConn*> open_;
  std::vector<std::string> heads_;
  int accepted_ = 0;
};

// Reads until the peer closes or a read fails: for an origin that waits for
// the proxy to let go of its connection.
inline void AwaitClose(transport::StreamConn& c) {
  uint8_t b[4096];
  for (;;) {
    if (c.Read(b).err) return;
  }
}

}  // namespace proxytest
