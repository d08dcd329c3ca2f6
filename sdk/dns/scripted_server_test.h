// A DNS server on loopback whose replies a test scripts byte by byte, for
// the replies no real server sends: wrong IDs, other questions, cut or
// oversized messages, compression loops. Test-only.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/dns/message.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace dns::testing {

using Wire = std::vector<uint8_t>;

// The request parsed, and the raw bytes.
struct Request {
  Message msg;
  Wire raw;
};

// A well-formed reply to `req` with the given A/AAAA answers' data.
inline Message ReplyTo(const Message& req, std::vector<Resource> answers = {}) {
  Message m;
  m.Header.ID = req.Header.ID;
  m.Header.Response = true;
  m.Header.RecursionDesired = req.Header.RecursionDesired;
  m.Questions = req.Questions;
  m.Answers = std::move(answers);
  return m;
}

inline Wire Encode(const Message& m) {
  Wire w;
  EXPECT_FALSE(AppendMessage(m, w));
  return w;
}

// Bytes waiting to be read on the UDP sockets of this network namespace
// bound to local port `port` (/proc/net/udp and udp6).
inline size_t QueuedOnUDPPort(uint16_t port) {
  size_t queued = 0;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues;
      in >> slot >> local >> remote >> state >> queues;  // queues: TX:RX, in hex
      auto colon = local.rfind(':'), qcolon = queues.find(':');
      if (colon == std::string::npos || qcolon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      queued += std::stoul(queues.substr(qcolon + 1), nullptr, 16);
    }
  }
  return queued;
}

// Over UDP: each request gets the datagrams the script returns (none: no
// reply at all). With `burst` set, a long reply goes out `burst` datagrams
// at a time, each burst once the requester's socket has read the last: a
// flood faster than the reader drains its socket would lose datagrams on
// loopback, the last (right) one among them, and how fast it drains depends
// on how busy the machine is.
class ScriptedUDPServer {
 public:
  using Script = std::function<std::vector<Wire>(const Request&)>;
  explicit ScriptedUDPServer(Script script, const std::string& addr = "127.0.0.1:0", size_t burst = 0)
      : script_(std::move(script)), burst_(burst) {
    auto pc = transport::UDPListener(addr).ListenPacket(base::Context::Background());
    EXPECT_TRUE(pc.has_value());
    pc_ = std::move(*pc);
    task_.Start([this] { Serve(); });
  }
  ~ScriptedUDPServer() {
    (void)pc_->Close();
    task_.Join();
  }
  std::string Addr() const { return pc_->LocalAddr()->String(); }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    Wire buf(65536);
    for (;;) {
      auto r = pc_->ReadFrom(buf);
      if (r.err) return;
      ++requests_;
      Request req;
      req.raw.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      auto m = ParseMessage(req.raw);
      if (!m) continue;
      req.msg = std::move(*m);
      auto* from = dynamic_cast<const transport::IPPortAddr*>(r.addr.get());
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      size_t sent = 0;
      for (const Wire& d : script_(req)) {
        if (burst_ > 0 && sent++ % burst_ == 0 && from) {
          // Polls another process's socket: there is nothing to wait on.
          while (QueuedOnUDPPort(from->port()) > 0 && !base::Sleep(ctx, std::chrono::milliseconds(1))) {
          }
        }
        (void)pc_->WriteTo(d, *r.addr);
      }
      cancel();
    }
  }
  Script script_;
  size_t burst_;
  transport::PacketConnPtr pc_;
  std::atomic<int> requests_{0};
  base::Task task_;
};

// Over TCP: each connection carries one request; the script returns the raw
// bytes to send (length prefix included, so that it can lie), after which
// the connection is closed, unless `hang` is set.
class ScriptedTCPServer {
 public:
  using Script = std::function<Wire(const Request&)>;
  explicit ScriptedTCPServer(Script script, bool hang = false, const std::string& addr = "127.0.0.1:0")
      : script_(std::move(script)), hang_(hang) {
    auto l = transport::TCPListener::Listen(addr);
    EXPECT_TRUE(l.has_value());
    l_ = std::move(*l);
    task_.Start([this] { Serve(); });
  }
  ~ScriptedTCPServer() {
    (void)l_->Close();
    task_.Join();
  }
  std::string Addr() const { return l_->Addr()->String(); }
  int requests() const { return requests_.load(); }

  // A reply message with its 2-byte length prefix.
  static Wire Framed(const Wire& msg) {
    Wire out(msg.size() + 2);
    out[0] = static_cast<uint8_t>(msg.size() >> 8);
    out[1] = static_cast<uint8_t>(msg.size());
    std::copy(msg.begin(), msg.end(), out.begin() + 2);
    return out;
  }

 private:
  void Serve() {
    std::vector<transport::StreamConnPtr> hung;
    for (;;) {
      auto c = l_->Accept();
      if (!c) return;
      uint8_t len[2];
      if (base::ReadFull(**c, base::Bytes(len, 2))) continue;
      Request req;
      req.raw.resize(static_cast<size_t>(len[0]) << 8 | len[1]);
      if (base::ReadFull(**c, req.raw)) continue;
      auto m = ParseMessage(req.raw);
      if (!m) continue;
      req.msg = std::move(*m);
      ++requests_;
      Wire out = script_(req);
      (void)(*c)->Write(out);
      if (hang_) hung.push_back(std::move(*c));
    }
  }
  Script script_;
  bool hang_;
  std::atomic<int> requests_{0};
  std::unique_ptr<transport::TCPListener> l_;
  base::Task task_;
};

}  // namespace dns::testing
