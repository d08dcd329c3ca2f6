// The packet path of the tunnel.
//
// TCP is terminated by the kernel's own TCP, not by a stack of ours: every
// connection an application opens into the device is rewritten, packet by
// packet, to arrive at a listener on the device's address from a stand-in
// peer address, one stand-in port per connection. A flow table keeps each
// connection's original endpoints, so the accepted connection is dialed
// through the transport to the original destination, and the listener's
// replies are rewritten back before they go to the application.
//
// UDP is read from the device as datagrams: each flow (application address
// and port to destination) gets a datagram connection of the transport's
// packet side, closed after it has been idle. Without a packet side, DNS
// queries (port 53) are carried as DNS over TCP through the stream side;
// other datagrams are dropped. ICMP is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "packet.h"
#include "sdk/base/task.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/transport.h"

namespace halvik::tunnel {

struct EngineOptions {
  int tunFd = -1;
  std::size_t header = 0;  // virtio-net header before every packet (Device::header)
  Ip address4;             // the device's address; also where the TCP listener is
  Ip peer4;                // stand-in source of rewritten connections, on the device's subnet
  bool ipv6 = false;
  Ip address6;
  Ip peer6;
  transport::StreamDialerPtr streams;
  transport::PacketDialerPtr packets;  // null: the transport has no packet side
  std::chrono::seconds udpIdle{60};
  std::chrono::seconds dnsIdle{10};
};

struct FlowReport {
  std::string kind;  // "tcp" or "udp"
  std::string from;
  std::string to;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();

  // Listens and starts the device's reader; the error text when it cannot.
  std::optional<std::string> start();
  // Stops reading the device. Flows in progress are left to end with the
  // process.
  void stop();

  std::uint64_t bytesIn() const { return bytesIn_.load(std::memory_order_relaxed); }
  std::uint64_t bytesOut() const { return bytesOut_.load(std::memory_order_relaxed); }
  std::size_t openTcp() const;
  std::size_t openUdp() const;
  std::vector<FlowReport> flows(std::size_t limit) const;
  std::string lastDialError() const;
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  void noteDialError(const std::string& target, const std::string& error);

 private:
  struct TcpFlow;
  struct UdpFlow;

  void readDevice();
  void handleTcp(Packet& packet, bool partialChecksum);
  void handleUdp(Packet& packet);
  void accept(transport::TCPListener* listener, bool v6);
  void serveTcp(std::shared_ptr<transport::StreamConn> conn, std::shared_ptr<TcpFlow> flow);
  void runUdp(std::shared_ptr<UdpFlow> flow);
  void dnsOverTcp(Endpoint client, Endpoint server, std::vector<std::uint8_t> query);
  void sendToDevice(const Endpoint& src, const Endpoint& dst, std::span<const std::uint8_t> payload);
  void sweep();
  std::uint16_t allocatePort(bool v6);

  EngineOptions options_;
  std::unique_ptr<transport::TCPListener> listener4_;
  std::unique_ptr<transport::TCPListener> listener6_;
  std::uint16_t listenPort4_ = 0;
  std::uint16_t listenPort6_ = 0;
  int stopEvent_ = -1;
  // Set while the device reader runs; it tells when the reader has ended.
  std::shared_ptr<base::Event> readerDone_;

  mutable base::ShortMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TcpFlow>> tcpByKey_;
  std::unordered_map<std::uint32_t, std::shared_ptr<TcpFlow>> tcpByPort_;
  std::unordered_map<std::string, std::shared_ptr<UdpFlow>> udp_;
  std::uint16_t nextPort_[2] = {0, 0};
  std::string lastDialError_;
  std::atomic<int> dnsInFlight_{0};

  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace halvik::tunnel
