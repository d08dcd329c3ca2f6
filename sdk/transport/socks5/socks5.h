// A SOCKS version 5 client (RFC 1928) with optional user name and password
// authentication (RFC 1929): streams through CONNECT, datagrams through the
// proxy's UDP relay (UDP ASSOCIATE).
//
// The client sends its greeting, the authentication request and the command
// in one write and then reads each reply with its exact length, so the
// relayed stream starts right after the bound address with nothing read
// ahead. Proxies that read the handshake one step at a time and drop what
// else arrived with a step (microsocks is one) stall on this: they are not
// supported.
//
// The handshake is bounded by the dial's context: a proxy that says nothing,
// or trickles its replies, holds a dial only as long as the context lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/transport/transport.h"

namespace socksaddr {
struct Address;
}

namespace socks5 {

using address = socksaddr::Address;  // a decoded SOCKS address
using base::Error;
using base::Result;

// Commands of a request.
inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;  // defined for completeness, never sent
inline constexpr uint8_t CmdUDPAssociate = 3;

// A proxy's refusal: the REP byte of its reply, as an error value. Find it
// in a chain with base::As<socks5::ReplyCode>, or test for one reason with
// base::Is(err, socks5::ErrConnectionRefused): any ReplyCode with the same
// code matches.
class ReplyCode final : public base::ErrorValue {
 public:
  explicit ReplyCode(uint8_t code) : code_(code) {}
  uint8_t Code() const { return code_; }
  // "connection refused" and the like; "reply code N" for codes without a name.
  std::string Message() const override;
  bool Matches(const Error& target) const override;

 private:
  uint8_t code_;
};

// The error value of REP `code` (the constants below for codes 1 to 8).
Error ReplyError(uint8_t code);

extern const Error ErrGeneralServerFailure;           // 1
extern const Error ErrConnectionNotAllowedByRuleset;  // 2
extern const Error ErrNetworkUnreachable;             // 3
extern const Error ErrHostUnreachable;                // 4
extern const Error ErrConnectionRefused;              // 5
extern const Error ErrTTLExpired;                     // 6
extern const Error ErrCommandNotSupported;            // 7
extern const Error ErrAddressTypeNotSupported;        // 8

// Streams and datagram sockets through one SOCKS5 proxy. Configure it
// (SetCredentials, EnablePacket) before sharing it; afterwards it is only
// read and safe for concurrent use.
class Client final : public transport::StreamDialer, public transport::PacketListener {
 public:
  explicit Client(transport::StreamEndpointPtr endpoint) : se_(std::move(endpoint)) {}

  // Authenticates with user name and password from now on. Each must be 1
  // to 255 bytes: "username exceeds 255 bytes", "username must be at least
  // 1 byte", "password exceeds 255 bytes", "password must be at least 1
  // byte", checked in that order.
  Error SetCredentials(std::string_view username, std::string_view password);

  // The dialer that reaches the proxy's UDP relay; without one ListenPacket
  // fails.
  void EnablePacket(transport::PacketDialerPtr packetDialer) { pd_ = std::move(packetDialer); }

  // A stream to `dstAddr` (`host:port`) through the proxy: the proxy
  // connection itself once the proxy has accepted the CONNECT request. A
  // refusal is the ReplyCode; the proxy connection is closed on any failure.
  Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view dstAddr) override;

  // A datagram socket whose datagrams travel through the proxy's UDP relay.
  // The association lasts until the socket is closed.
  Result<transport::PacketConnPtr> ListenPacket(const base::Context& ctx) override;

 private:
  // Connects to the proxy and runs the handshake for `cmd`; the proxy
  // connection and the bound address of the reply.
  Result<transport::StreamConnPtr> connectAndRequest(const base::Context& ctx, uint8_t cmd, std::string_view dstAddr,
                                                     address* bound) const;

  struct credentials {
    std::string username;
    std::string password;
  };

  transport::StreamEndpointPtr se_;
  transport::PacketDialerPtr pd_;
  std::optional<credentials> cred_;
};

// "argument endpoint must not be nil" when `endpoint` is null.
Result<std::shared_ptr<Client>> NewClient(transport::StreamEndpointPtr endpoint);

}  // namespace socks5
