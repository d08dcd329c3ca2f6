/*
 * A test CONNECT proxy built on one loopback UDP socket. A single reader task reads every datagram
 * and routes it by sender address to a ServerConn, creating a new one for a new Initial. Each
 * connection gets an accept task and each request stream a handler task. All of these are kept in
 * tasks so the destructor can join them after setting stopping, closing the socket and closing the
 * connections. A handler either refuses with a status and a short body, or dials the loopback TCP
 * target and relays bytes.
 */
#include "sdk/internal/h3/h3test/h3test.h"

#include "sdk/internal/h3/h3test/server.h"

#include <list>
#include <map>

#include "sdk/base/task.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace h3test {

using base::Lock;

// mu guards stopping, finished, conns and tasks. std::list keeps each running Task at a fixed
// address while more are added.
struct Proxy::Impl {
  ProxyOptions opts;
  transport::PacketConnPtr pc;
  std::string addr;
  base::Task reader;
  base::Mutex mu;
  bool stopping = false;
  int finished = 0;
  struct Entry {
    std::shared_ptr<ServerConn> conn;
    std::string dcid;  // of the client's first Initial
  };
  std::map<std::string, Entry> conns;
  std::list<base::Task> tasks;

  // Once stopping is set, new work is dropped silently, so the destructor's swap of tasks catches
  // every task that was started.
  void Spawn(std::function<void()> fn) {
    Lock lk(mu);
    if (stopping) return;
    tasks.emplace_back();
    tasks.back().Start(std::move(fn));
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // Fails once the destructor closes the socket, which ends the reader.
      auto r = pc->ReadFrom(buf);
      if (r.err) return;
      std::string key = r.addr->String();
      base::ConstBytes d(buf.data(), r.n);
      // Empty for anything other than a parseable Initial packet.
      std::string dcid = ServerConn::InitialDCID(d);
      std::shared_ptr<ServerConn> c;
      {
        Lock lk(mu);
        if (stopping) return;
        auto it = conns.find(key);
        if (it != conns.end()) {
          // An Initial from a known address starts a new connection only
          // once the old one has ended (the client's later Initials carry
          // the connection ID we chose).
          if (dcid.empty() || dcid == it->second.dcid || !it->second.conn->Done()) {
            c = it->second.conn;
          } else {
            // A new connection from the same address: the old one is over.
            std::shared_ptr<ServerConn> old = it->second.conn;
            conns.erase(it);
            tasks.emplace_back();
            // The old connection is closed on a task of its own, so the reader goes on.
            tasks.back().Start([old] { old->Close(); });
          }
        }
      }
      if (c) {
        c->Deliver(d);
        continue;
      }
      ServerConfig cfg{opts.CertFile, opts.KeyFile, opts.Opts};
      transport::AddrPtr remote = r.addr;
      transport::PacketConn* raw = pc.get();
      auto made = ServerConn::New(cfg, d, pc->LocalAddr(), remote,
                                      [raw, remote](base::ConstBytes out) { return raw->WriteTo(out, *remote).err; });
      if (!made) continue;  // not an Initial packet: dropped
      c = std::move(*made);
      {
        Lock lk(mu);
        // Keeps the first Initial's destination connection ID, so later Initials that repeat it
        // still go to this connection.
        conns[key] = Entry{c, dcid};
      }
      Spawn([this, c] { AcceptLoop(c); });
    }
  }

  void AcceptLoop(std::shared_ptr<ServerConn> c) {
    for (;;) {
      auto s = c->Accept();
      if (!s) return;
      std::shared_ptr<ServerStream> st = std::move(*s);
      Spawn([this, st] { Handle(*st); });
    }
  }

  // Answers with the status and the body "refused\n", then half-closes the stream.
  void Refuse(ServerStream& s, int status) {
    h3::Headers h;
    if (status == 407) h.push_back({"proxy-authenticate", "Basic realm=\"h3test\""});
    s.Respond(status, h);
    std::string body = "refused\n";
    s.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    s.CloseWrite();
    // Waits for the client's end so that the stream ends cleanly.
    uint8_t buf[4096];
    while (!s.Read(buf).err) {
    }
  }

  void Handle(ServerStream& s) {
    const h3::Headers& req = s.Request();
    std::string method(h3::GetHeader(req, ":method"));
    std::string authority(h3::GetHeader(req, ":authority"));
    if (opts.Status) {
      if (int status = opts.Status(req); status != 0 && status != 200) return Refuse(s, status);
    }
    if (method != "CONNECT" || authority.empty() || !h3::GetHeader(req, ":path").empty()) return Refuse(s, 400);
    if (!opts.ProxyAuthorization.empty() && h3::GetHeader(req, "proxy-authorization") != opts.ProxyAuthorization) {
      return Refuse(s, 407);
    }
    auto hp = transport::SplitHostPort(authority);
    if (!hp) return Refuse(s, 400);
    auto ip = transport::ParseIP(hp->host);
    bool loopback = hp->host == "localhost" || hp->host == "::1" || (ip && ip->To4() && (*ip->To4())[0] == 127);
    if (!loopback) return Refuse(s, 403);
    transport::TCPDialer dialer;
    auto tcp = dialer.DialStream(base::Context::Background(), authority);
    if (!tcp) return Refuse(s, 502);
    s.Respond(200);
    // After the relay returns, both ends are closed. finished counts only tunnels that reached 200
    // and this point.
    transport::Relay(s, **tcp);
    (*tcp)->Close();
    s.Close();
    Lock lk(mu);
    ++finished;
  }
};

// Binds a free loopback UDP port and keeps its address for Addr.
base::Result<std::unique_ptr<Proxy>> Proxy::Start(const ProxyOptions& opts) {
  std::unique_ptr<Proxy> p(new Proxy());
  p->impl_ = std::make_unique<Impl>();
  Impl* impl = p->impl_.get();
  impl->opts = opts;
  transport::UDPListener l("127.0.0.1:0");
  auto pc = l.ListenPacket(base::Context::Background());
  if (!pc) return base::Fail(pc.error());
  impl->pc = std::move(*pc);
  impl->addr = impl->pc->LocalAddr()->String();
  // The reader keeps a raw Impl pointer; the destructor joins the reader before the Impl is freed.
  if (!impl->reader.Start([impl] { impl->ReadLoop(); })) return base::Fail(base::New("h3test: cannot start a task"));
  return p;
}

Proxy::~Proxy() {
  // conns is copied under the lock so that the Close calls run without holding mu.
  std::map<std::string, Impl::Entry> conns;
  {
    Lock lk(impl_->mu);
    impl_->stopping = true;
    conns = impl_->conns;
  }
  // Closing the socket makes ReadFrom fail and the reader return.
  impl_->pc->Close();
  impl_->reader.Join();
  // Closed connections make Accept fail, which ends every AcceptLoop.
  for (auto& [k, e] : conns) e.conn->Close();
  std::list<base::Task> tasks;
  {
    Lock lk(impl_->mu);
    // Tasks are swapped out and joined without mu held, because running tasks take mu in Spawn and
    // Handle.
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) t.Join();
  Lock lk(impl_->mu);
  impl_->conns.clear();
}

std::string Proxy::Addr() const { return impl_->addr; }

int Proxy::Finished() const {
  Lock lk(impl_->mu);
  return impl_->finished;
}

}  // namespace h3test
