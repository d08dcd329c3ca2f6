#include "engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netconf.h"
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/relay.h"

namespace halvik::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Caps udp_: a datagram that would open a flow beyond 4096 is dropped.
constexpr std::size_t kMaxUdpFlows = 4096;
// DNS-over-TCP exchanges running at once when there is no packet dialer; a query beyond this is
// dropped.
constexpr int kMaxDnsInFlight = 64;
// Datagrams held per UDP flow while its packet connection is still being dialed; more are dropped.
constexpr std::size_t kMaxPendingDatagrams = 64;
// Bounds only the dial of a TCP stream or a UDP connection; the context is cancelled as soon as
// the dial returns.
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Bounds a DNS-over-TCP dial and then, as a deadline, the whole exchange.
constexpr auto kDnsTimeout = std::chrono::seconds(10);
// A connection's entry outlives its end by this much, so that the last
// segments of its closing handshake (and TIME_WAIT's retransmissions) still
// find their way.
constexpr auto kClosedLinger = std::chrono::seconds(60);
// A handshake that never reached the listener.
constexpr auto kUnacceptedLimit = std::chrono::seconds(30);
// Also the reader's poll timeout, so sweep still runs while the device is quiet.
constexpr auto kSweepInterval = std::chrono::seconds(5);
constexpr std::uint16_t kFirstStandInPort = 1024;

// Steady-clock ticks, kept in atomics; turned back into a time point by
// Clock::time_point(Clock::duration(ticks)).
std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// Binary key of a source and destination pair: a family byte taken from a, then each address's raw
// bytes and big-endian port. A v4 pair takes 1+4+2+4+2 = 13 bytes and a v6 pair 1+16+2+16+2 = 37,
// hence the reservation.
std::string flowKey(const Endpoint& a, const Endpoint& b) {
  std::string key;
  key.reserve(37);
  key.push_back(a.ip.v6 ? '6' : '4');
  key.append(reinterpret_cast<const char*>(a.ip.bytes.data()), a.ip.size());
  key.push_back(static_cast<char>(a.port >> 8));
  key.push_back(static_cast<char>(a.port));
  key.append(reinterpret_cast<const char*>(b.ip.bytes.data()), b.ip.size());
  key.push_back(static_cast<char>(b.port >> 8));
  key.push_back(static_cast<char>(b.port));
  return key;
}

// Port of an IP address; nullopt for any other kind of address.
std::optional<std::uint16_t> portOf(const transport::AddrPtr& addr) {
  auto ip = std::dynamic_pointer_cast<const transport::IPPortAddr>(addr);
  if (!ip) return std::nullopt;
  return ip->port();
}

}  // namespace

// One redirected TCP connection, shared by the device reader, an acceptor and the relay. accepted
// turns true once, when its socket is taken from the listener; closed turns true when the dial
// fails or the relay ends; lastSeen is refreshed by packets in either direction and drives sweep.
struct Engine::TcpFlow {
  Endpoint client;
  Endpoint target;
  std::uint16_t standInPort = 0;
  std::atomic<bool> accepted{false};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> lastSeen{nowTicks()};
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

// One UDP client and target pair. mutex guards conn, pending and closed: datagrams wait in pending
// until runUdp has a connection, and are written to conn directly after that. key is the flow's
// entry in udp_, so runUdp can remove it.
struct Engine::UdpFlow {
  Endpoint client;
  Endpoint target;
  std::string key;
  base::ShortMutex mutex;
  std::shared_ptr<transport::Conn> conn;
  std::deque<std::vector<std::uint8_t>> pending;
  bool closed = false;
  // Refreshed by datagrams in both directions; runUdp's idle test reads it.
  std::atomic<std::int64_t> lastActive{nowTicks()};
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
};

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

Engine::~Engine() {
  // stop comes first, so the reader has returned before stopEvent_ is closed.
  stop();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

// Returns an error message, or nullopt once the listeners, acceptors and reader run. The listeners
// come first, because the reader's rewrites need their ports.
std::optional<std::string> Engine::start() {
  auto listen = [](const Ip& ip, std::unique_ptr<transport::TCPListener>& listener,
                   std::uint16_t& port) -> std::optional<std::string> {
    // Port 0 lets the system choose; the chosen port is read back from the bound address.
    auto made = transport::TCPListener::Listen(Endpoint{ip, 0}.str());
    if (!made) return made.error().Message();
    auto bound = portOf((*made)->Addr());
    if (!bound) return "the listener has no port";
    port = *bound;
    listener = std::move(*made);
    return std::nullopt;
  };
  if (auto error = listen(options_.address4, listener4_, listenPort4_)) return error;
  if (options_.ipv6) {
    if (auto error = listen(options_.address6, listener6_, listenPort6_)) return error;
  }
  // stop writes to it to wake the reader's poll.
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) return "eventfd: " + std::string(std::strerror(errno));
  if (!base::Go([this] { accept(listener4_.get(), false); })) return "cannot start the TCP acceptor";
  if (listener6_ && !base::Go([this] { accept(listener6_.get(), true); })) return "cannot start the TCP acceptor";
  // The device is read on a thread of its own: every packet is rewritten
  // and written back at once, without ever waiting on anything else, and
  // the reader's poll and its writes to the device block that thread only.
  auto done = std::make_shared<base::Event>();
  if (!base::GoBlocking([this, done] {
        readDevice();
        done->Notify();
      })) {
    return "cannot start the device reader";
  }
  // Set only once the reader runs, so stop waits only on a reader that was started.
  readerDone_ = std::move(done);
  return std::nullopt;
}

// The eventfd write ends the reader's poll, and the wait lasts until readDevice has returned.
// Closing the listeners then makes Accept fail with ErrClosed, which ends the acceptors. A second
// call only closes the listeners again.
void Engine::stop() {
  if (readerDone_) {
    const std::uint64_t one = 1;
    (void)!::write(stopEvent_, &one, sizeof(one));
    readerDone_->Wait();
    readerDone_.reset();
  }
  if (listener4_) (void)listener4_->Close();
  if (listener6_) (void)listener6_->Close();
}

void Engine::readDevice() {
  // Room for the largest IP packet plus the device header.
  std::vector<std::uint8_t> buffer(65536 + 64);
  auto lastSweep = Clock::now();
  for (;;) {
    pollfd fds[2] = {{options_.tunFd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kSweepInterval).count()));
    if (ready < 0 && errno != EINTR) return;
    // A stop request ends the reader even when packets are waiting.
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    // At most 256 reads per wakeup, then back to poll, so a stop request is still seen under
    // steady traffic; EAGAIN ends the batch early.
    for (int budget = 0; budget < 256; ++budget) {
      const ssize_t got = ::read(options_.tunFd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return;  // the device is gone
      }
      const std::size_t header = options_.header;
      // Nothing past the header: skipped without counting a drop.
      if (static_cast<std::size_t>(got) <= header) continue;
      // Parsed in place, right after the header; handleTcp rewrites these same bytes.
      auto packet = parsePacket({buffer.data() + header, static_cast<std::size_t>(got) - header});
      if (!packet) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (packet->proto == kProtoTcp) {
        // The header goes back out with the packet: the checksum
        // is still to be completed at the same place.
        const bool partial = header > 0 && (buffer[0] & kVirtioNeedsChecksum);
        handleTcp(*packet, partial);
      } else {
        handleUdp(*packet);
      }
    }
    if (Clock::now() - lastSweep >= kSweepInterval) {
      sweep();
      lastSweep = Clock::now();
    }
  }
}

// v4 and v6 keep separate counters, and tcpByPort_ keys set bit 16 for v6, so one port can serve a
// flow of each family. Scans at most 64512 ports, wrapping from 65535 through 0 back to 1024.
// Returns 0 when every port is taken, which handleTcp treats as no port.
std::uint16_t Engine::allocatePort(bool v6) {
  // Round robin over the whole range: a port comes back only after every
  // other one was used, long after its connection's TIME_WAIT.
  std::uint16_t& next = nextPort_[v6 ? 1 : 0];
  for (std::uint32_t tries = 0; tries < 65536u - kFirstStandInPort; ++tries) {
    if (next < kFirstStandInPort) next = kFirstStandInPort;
    const std::uint16_t port = next++;
    if (!tcpByPort_.contains((v6 ? 1u << 16 : 0u) | port)) return port;
  }
  return 0;
}

void Engine::handleTcp(Packet& packet, bool partialChecksum) {
  const bool v6 = packet.src.ip.v6;
  if (v6 && !options_.ipv6) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Ip& address = v6 ? options_.address6 : options_.address4;
  const Ip& peer = v6 ? options_.peer6 : options_.peer4;
  const std::uint16_t listenPort = v6 ? listenPort6_ : listenPort4_;
  const std::size_t size = packet.size;
  std::shared_ptr<TcpFlow> flow;

  if (packet.dst.ip == peer) {
    // The listener's side of a connection, back to the application.
    if (packet.src.ip != address || packet.src.port != listenPort) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    {
      std::lock_guard<base::ShortMutex> lock(mutex_);
      auto it = tcpByPort_.find((v6 ? 1u << 16 : 0u) | packet.dst.port);
      if (it != tcpByPort_.end()) flow = it->second;
    }
    if (!flow) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // E.g. address:listenPort -> peer:40000 becomes target -> client, so the application sees its
    // destination answering.
    rewrite(packet, flow->target, flow->client, partialChecksum);
    flow->down.fetch_add(size, std::memory_order_relaxed);
    bytesIn_.fetch_add(size, std::memory_order_relaxed);
  } else {
    // Only a bare SYN may create a flow; later segments of an unknown connection are dropped.
    const bool opening = (packet.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    const std::string key = flowKey(packet.src, packet.dst);
    {
      std::lock_guard<base::ShortMutex> lock(mutex_);
      auto it = tcpByKey_.find(key);
      if (it != tcpByKey_.end() && opening && it->second->closed.load()) {
        // A new connection on the endpoints of one that has ended.
        tcpByPort_.erase((v6 ? 1u << 16 : 0u) | it->second->standInPort);
        tcpByKey_.erase(it);
        it = tcpByKey_.end();
      }
      if (it != tcpByKey_.end()) {
        flow = it->second;
      } else if (opening) {
        const std::uint16_t port = allocatePort(v6);
        if (port != 0) {
          flow = std::make_shared<TcpFlow>();
          flow->client = packet.src;
          flow->target = packet.dst;
          flow->standInPort = port;
          tcpByKey_.emplace(key, flow);
          tcpByPort_.emplace((v6 ? 1u << 16 : 0u) | port, flow);
        }
      }
    }
    if (!flow) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The system then delivers the segment to the listener as coming from peer:standInPort, the
    // port accept uses to find this flow.
    rewrite(packet, Endpoint{peer, flow->standInPort}, Endpoint{address, listenPort}, partialChecksum);
    flow->up.fetch_add(size, std::memory_order_relaxed);
    bytesOut_.fetch_add(size, std::memory_order_relaxed);
  }
  flow->lastSeen.store(nowTicks(), std::memory_order_relaxed);
  // The header is written in front of the packet too, so packet.data must still point into the
  // buffer right after it.
  if (::write(options_.tunFd, packet.data - options_.header, options_.header + packet.size) < 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs until its listener is closed; any other accept error is retried.
void Engine::accept(transport::TCPListener* listener, bool v6) {
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      if (base::Is(accepted.error(), base::ErrClosed)) return;
      continue;
    }
    // Only rewritten connections come from the stand-in peer (no local
    // address): a local program that connects to the listener itself
    // must not take over another one's flow.
    std::shared_ptr<TcpFlow> flow;
    auto remote = std::dynamic_pointer_cast<const transport::IPPortAddr>((*accepted)->RemoteAddr());
    const auto remoteIp = remote ? Ip::parse(remote->ip().String()) : std::nullopt;
    if (remoteIp && *remoteIp == (v6 ? options_.peer6 : options_.peer4)) {
      std::lock_guard<base::ShortMutex> lock(mutex_);
      auto it = tcpByPort_.find((v6 ? 1u << 16 : 0u) | remote->port());
      if (it != tcpByPort_.end()) flow = it->second;
    }
    // exchange lets only the first socket for a flow through; a duplicate, or a socket from any
    // other address, is closed.
    if (!flow || flow->accepted.exchange(true)) {
      (void)(*accepted)->Close();
      continue;
    }
    std::shared_ptr<transport::StreamConn> conn(std::move(*accepted));
    // When no task can start, the flow is marked closed, so sweep removes it after kClosedLinger.
    if (!base::Go([this, conn, flow] { serveTcp(conn, flow); })) {
      (void)conn->Close();
      flow->closed = true;
    }
  }
}

void Engine::serveTcp(std::shared_ptr<transport::StreamConn> conn, std::shared_ptr<TcpFlow> flow) {
  const std::string target = flow->target.str();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
  auto dialed = options_.streams->DialStream(ctx, target);
  cancel();
  if (!dialed) {
    noteDialError("tcp " + target, dialed.error().Message());
    // The application learns of the failure as a reset, as it would from
    // a destination that refused it. Disconnecting the socket resets it
    // at once; a plain close would first end the stream in order (FIN),
    // which reads as an empty answer.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(conn->SocketFd(), &unspecified, sizeof(unspecified));
    (void)conn->Close();
    flow->closed = true;
    return;
  }
  std::shared_ptr<transport::StreamConn> remote(std::move(*dialed));
  // Marking the flow closed when the relay ends starts its linger in sweep.
  transport::RelayAsync(conn, remote, [flow](const transport::RelayResult&) { flow->closed = true; });
}

void Engine::handleUdp(Packet& packet) {
  const bool v6 = packet.src.ip.v6;
  if ((v6 && !options_.ipv6) || packet.dst.ip == (v6 ? options_.address6 : options_.address4) ||
      packet.dst.ip == (v6 ? options_.peer6 : options_.peer4)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto payload = packet.payload();
  // Counted before any of the drops below.
  bytesOut_.fetch_add(packet.size, std::memory_order_relaxed);
  if (!options_.packets) {
    // Because || short-circuits, the counter is raised only for port 53, so only then is it
    // lowered again. E.g. with 64 in flight, fetch_add returns 64, the query is dropped and the
    // count returns to 64.
    if (packet.dst.port != 53 || dnsInFlight_.fetch_add(1) >= kMaxDnsInFlight) {
      if (packet.dst.port == 53) dnsInFlight_.fetch_sub(1);
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::vector<std::uint8_t> query(payload.begin(), payload.end());
    if (!base::Go([this, client = packet.src, server = packet.dst, query = std::move(query)]() mutable {
          dnsOverTcp(client, server, std::move(query));
          dnsInFlight_.fetch_sub(1);
        })) {
      dnsInFlight_.fetch_sub(1);
    }
    return;
  }

  const std::string key = flowKey(packet.src, packet.dst);
  std::shared_ptr<UdpFlow> flow;
  bool created = false;
  {
    std::lock_guard<base::ShortMutex> lock(mutex_);
    auto it = udp_.find(key);
    if (it != udp_.end()) {
      flow = it->second;
    } else if (udp_.size() < kMaxUdpFlows) {
      flow = std::make_shared<UdpFlow>();
      flow->client = packet.src;
      flow->target = packet.dst;
      flow->key = key;
      udp_.emplace(key, flow);
      created = true;
    }
  }
  if (!flow) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  flow->up.fetch_add(packet.size, std::memory_order_relaxed);
  flow->lastActive.store(nowTicks(), std::memory_order_relaxed);
  std::shared_ptr<transport::Conn> conn;
  {
    std::lock_guard<base::ShortMutex> lock(flow->mutex);
    // Once runUdp has set conn, the datagram is written directly, outside the lock; before that it
    // waits in pending.
    if (flow->conn && !flow->closed) {
      conn = flow->conn;
    } else if (!flow->closed && flow->pending.size() < kMaxPendingDatagrams) {
      flow->pending.emplace_back(payload.begin(), payload.end());
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (conn) (void)conn->Write(payload);
  // The dial task starts after the first datagram is queued, so it is sent with the others in
  // pending. If the task cannot start, the entry is erased and the next datagram creates a fresh
  // flow.
  if (created && !base::Go([this, flow] { runUdp(flow); })) {
    std::lock_guard<base::ShortMutex> lock(mutex_);
    udp_.erase(key);
  }
}

// Dials the target, flushes pending, copies answers back to the device until the flow falls idle
// or the connection fails, then removes the flow.
void Engine::runUdp(std::shared_ptr<UdpFlow> flow) {
  const std::string target = flow->target.str();
  // Erases only while udp_ still holds this very flow.
  auto forget = [&] {
    std::lock_guard<base::ShortMutex> lock(mutex_);
    auto it = udp_.find(flow->key);
    if (it != udp_.end() && it->second == flow) udp_.erase(it);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
  auto dialed = options_.packets->DialPacket(ctx, target);
  cancel();
  if (!dialed) {
    noteDialError("udp " + target, dialed.error().Message());
    {
      std::lock_guard<base::ShortMutex> lock(flow->mutex);
      flow->closed = true;
      flow->pending.clear();
    }
    forget();
    return;
  }
  std::shared_ptr<transport::Conn> conn(std::move(*dialed));
  std::deque<std::vector<std::uint8_t>> pending;
  {
    // conn is set and pending taken under one lock, so a concurrent datagram either lands in the
    // taken queue or is written to conn.
    std::lock_guard<base::ShortMutex> lock(flow->mutex);
    flow->conn = conn;
    pending.swap(flow->pending);
  }
  for (const auto& datagram : pending) (void)conn->Write(datagram);
  pending.clear();

  const auto idle = flow->target.port == 53 ? options_.dnsIdle : options_.udpIdle;
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    (void)conn->SetReadDeadline(Clock::now() + idle);
    auto got = conn->Read(buffer);
    if (got.n > 0) {
      sendToDevice(flow->target, flow->client, {buffer.data(), got.n});
      flow->down.fetch_add(got.n, std::memory_order_relaxed);
      flow->lastActive.store(nowTicks(), std::memory_order_relaxed);
    }
    if (!got.err) continue;
    // A timeout ends the flow only after nothing has moved in either direction for idle, since
    // handleUdp also refreshes lastActive. E.g. with an idle of 60 s and a datagram sent 50 s ago,
    // the loop goes on with a new deadline.
    const auto quiet = Clock::now() - Clock::time_point(Clock::duration(flow->lastActive.load()));
    if (base::IsTimeout(got.err) && quiet < idle) continue;
    break;
  }
  {
    std::lock_guard<base::ShortMutex> lock(flow->mutex);
    flow->closed = true;
  }
  forget();
  (void)conn->Close();
}

// Sends one query as DNS over TCP, with a two-byte big-endian length prefix, and returns one
// answer to the client as a UDP packet from the server. Any failure drops the query; only a failed
// dial is recorded.
void Engine::dnsOverTcp(Endpoint client, Endpoint server, std::vector<std::uint8_t> query) {
  // A larger query cannot be framed in two bytes.
  if (query.size() > 0xffff) return;
  const std::string target = server.str();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDnsTimeout);
  auto dialed = options_.streams->DialStream(ctx, target);
  cancel();
  if (!dialed) {
    noteDialError("dns over tcp " + target, dialed.error().Message());
    return;
  }
  auto& conn = **dialed;
  (void)conn.SetDeadline(Clock::now() + kDnsTimeout);
  std::vector<std::uint8_t> message(2 + query.size());
  // E.g. a 300-byte query starts with 0x01 0x2C.
  message[0] = static_cast<std::uint8_t>(query.size() >> 8);
  message[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), message.begin() + 2);
  std::uint8_t length[2];
  if (!conn.Write(message).err && !base::ReadFull(conn, length)) {
    std::vector<std::uint8_t> answer(static_cast<std::size_t>(length[0] << 8 | length[1]));
    if (!base::ReadFull(conn, answer)) sendToDevice(server, client, answer);
  }
  (void)conn.Close();
}

void Engine::sendToDevice(const Endpoint& src, const Endpoint& dst, std::span<const std::uint8_t> payload) {
  // A zero virtio-net header (if any): the checksum is complete.
  std::vector<std::uint8_t> packet(options_.header + payload.size() + 48);
  // buildUdp returns the packet's size, or 0 when it cannot build one, which counts as a drop.
  const std::size_t size = buildUdp(std::span(packet).subspan(options_.header), src, dst, payload);
  if (size == 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bytesIn_.fetch_add(size, std::memory_order_relaxed);
  if (::write(options_.tunFd, packet.data(), options_.header + size) < 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs on the reader thread. A closed TCP flow goes 60 s after its last packet, and a
// never-accepted one 30 s after it; both maps always lose the flow together.
void Engine::sweep() {
  const auto now = Clock::now();
  std::lock_guard<base::ShortMutex> lock(mutex_);
  for (auto it = tcpByKey_.begin(); it != tcpByKey_.end();) {
    const auto& flow = *it->second;
    const auto quiet = now - Clock::time_point(Clock::duration(flow.lastSeen.load()));
    const bool stale = (flow.closed && quiet > kClosedLinger) || (!flow.accepted && quiet > kUnacceptedLimit);
    if (stale) {
      // The client's family picks the tcpByPort_ key, as in handleTcp.
      tcpByPort_.erase((flow.client.ip.v6 ? 1u << 16 : 0u) | flow.standInPort);
      it = tcpByKey_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Engine::openTcp() const {
  std::lock_guard<base::ShortMutex> lock(mutex_);
  std::size_t open = 0;
  // Closed flows that are still lingering are not counted.
  for (const auto& [key, flow] : tcpByKey_) open += flow->closed ? 0 : 1;
  return open;
}

std::size_t Engine::openUdp() const {
  std::lock_guard<base::ShortMutex> lock(mutex_);
  return udp_.size();
}

// Returns at most limit reports, TCP before UDP, leaving out closed TCP flows that still linger.
std::vector<FlowReport> Engine::flows(std::size_t limit) const {
  std::vector<FlowReport> list;
  std::lock_guard<base::ShortMutex> lock(mutex_);
  for (const auto& [key, flow] : tcpByKey_) {
    if (list.size() >= limit) break;
    if (flow->closed) continue;
    list.push_back({"tcp", flow->client.str(), flow->target.str(), flow->up.load(), flow->down.load()});
  }
  for (const auto& [key, flow] : udp_) {
    if (list.size() >= limit) break;
    list.push_back({"udp", flow->client.str(), flow->target.str(), flow->up.load(), flow->down.load()});
  }
  return list;
}

void Engine::noteDialError(const std::string& target, const std::string& error) {
  std::lock_guard<base::ShortMutex> lock(mutex_);
  // Keeps only the latest failure.
  lastDialError_ = target + ": " + error;
}

std::string Engine::lastDialError() const {
  std::lock_guard<base::ShortMutex> lock(mutex_);
  return lastDialError_;
}

}  // namespace halvik::tunnel
