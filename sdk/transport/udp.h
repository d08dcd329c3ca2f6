// Direct UDP: connected datagram connections, unconnected datagram sockets,
// and the adapter that turns a PacketListener into a PacketDialer.
#pragma once

#include <string>

#include "sdk/transport/internal/socket.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/transport.h"

namespace transport {

// A connected UDP socket: one datagram per Read or Write.
class UDPConn final : public Conn {
 public:
  explicit UDPConn(int fd);
  IoResult Read(Bytes buf) override;
  IoResult Write(ConstBytes data) override;
  Error Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  int fd() const { return sock_.fd(); }

 private:
  internal::Socket sock_;
  AddrPtr local_;
  AddrPtr remote_;
};

// An unconnected UDP socket.
class UDPPacketConn final : public PacketConn {
 public:
  explicit UDPPacketConn(int fd);
  ReadFromResult ReadFrom(Bytes buf) override;
  // `addr` must be an IP address (IPPortAddr) or its text form "ip:port".
  IoResult WriteTo(ConstBytes data, const Addr& addr) override;
  Error Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  int fd() const { return sock_.fd(); }

 private:
  internal::Socket sock_;
  AddrPtr local_;
};

// The system's UDP dialer with default settings.
class UDPDialer final : public PacketDialer {
 public:
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view addr) override;
};

// The system's UDP listener: binds `Address` ("host:port"; empty: any
// address, a port chosen by the system).
class UDPListener final : public PacketListener {
 public:
  UDPListener() = default;
  explicit UDPListener(std::string address) : Address(std::move(address)) {}
  Result<PacketConnPtr> ListenPacket(const Context& ctx) override;

  std::string Address;
};

// A datagram connection to `remote` over the datagram socket `pc`: Write
// sends to `remote`; Read keeps only datagrams whose sender's text form is
// `remote`'s and drops the rest. The connection owns the socket: Close
// closes it.
ConnPtr NewBoundPacketConn(PacketConnPtr pc, AddrPtr remote);

// The same over a socket shared with other users, one reader at a time:
// Close ends this connection's reads and writes (a blocked Read is
// interrupted through the socket's read deadline) but leaves the socket
// open, and a new connection clears a read deadline a previous one left.
ConnPtr NewSharedBoundPacketConn(std::shared_ptr<PacketConn> pc, AddrPtr remote);

// A PacketDialer over a PacketListener: each dial opens a new datagram
// socket and binds it to the destination.
class PacketListenerDialer final : public PacketDialer {
 public:
  explicit PacketListenerDialer(PacketListenerPtr listener) : Listener(std::move(listener)) {}
  Result<ConnPtr> DialPacket(const Context& ctx, std::string_view addr) override;

  const PacketListenerPtr Listener;
};

}  // namespace transport
