/*
 * Turns a proxy's REP byte into an error value and runs the handshake that every client operation
 * shares. connectAndRequest encodes the whole request first, then opens the proxy connection
 * through the endpoint, writes once and reads the replies under the caller's context. It closes
 * the connection on any failure. DialStream uses it for CONNECT and returns the connection itself,
 * while ListenPacket uses it for UDP ASSOCIATE and keeps the bound address as the relay.
 */
#include "sdk/transport/socks5/socks5.h"

#include "sdk/base/format.h"
#include "sdk/transport/handshake.h"
#include "sdk/transport/socks5/wire.h"

namespace socks5 {

// Codes 1 to 8 have names; any other code, 0 included, shows as its number, so REP 9 reads "reply
// code 9".
std::string ReplyCode::Message() const {
  switch (code_) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "reply code " + std::to_string(code_);
  }
}

// Matching goes by code, not by identity. A value built by ReplyError(5) and the shared
// ErrConnectionRefused match each other, and an error of another type never matches.
bool ReplyCode::Matches(const Error& target) const {
  auto* other = dynamic_cast<const ReplyCode*>(target.get());
  return other != nullptr && other->code_ == code_;
}

namespace {

Error newReply(uint8_t code) { return Error(std::make_shared<ReplyCode>(code)); }

}  // namespace

const Error ErrGeneralServerFailure = newReply(1);
const Error ErrConnectionNotAllowedByRuleset = newReply(2);
const Error ErrNetworkUnreachable = newReply(3);
const Error ErrHostUnreachable = newReply(4);
const Error ErrConnectionRefused = newReply(5);
const Error ErrTTLExpired = newReply(6);
const Error ErrCommandNotSupported = newReply(7);
const Error ErrAddressTypeNotSupported = newReply(8);

// Codes 1 to 8 return the shared constants. Any other code gets a fresh value on each call, which
// still matches another value of the same code through Matches.
Error ReplyError(uint8_t code) {
  switch (code) {
    case 1:
      return ErrGeneralServerFailure;
    case 2:
      return ErrConnectionNotAllowedByRuleset;
    case 3:
      return ErrNetworkUnreachable;
    case 4:
      return ErrHostUnreachable;
    case 5:
      return ErrConnectionRefused;
    case 6:
      return ErrTTLExpired;
    case 7:
      return ErrCommandNotSupported;
    case 8:
      return ErrAddressTypeNotSupported;
    default:
      return newReply(code);
  }
}

Error Client::SetCredentials(std::string_view username, std::string_view password) {
  // The bounds follow RFC 1929's one-byte length fields. On any failure the earlier credentials,
  // if set, stay in place.
  if (username.size() > 255) return base::New("username exceeds 255 bytes");
  if (username.empty()) return base::New("username must be at least 1 byte");
  if (password.size() > 255) return base::New("password exceeds 255 bytes");
  if (password.empty()) return base::New("password must be at least 1 byte");
  cred_ = credentials{std::string(username), std::string(password)};
  // A null Error means success, which callers test as false.
  return nullptr;
}

Result<transport::StreamConnPtr> Client::connectAndRequest(const base::Context& ctx, uint8_t cmd,
                                                           std::string_view dstAddr, address* bound) const {
  // Encoded first: a target that cannot be named costs no proxy connection.
  auto request = buildRequest(cred_ ? &cred_->username : nullptr, cred_ ? &cred_->password : nullptr, cmd, dstAddr);
  if (!request) return base::Fail(request.error());
  auto conn = se_->ConnectStream(ctx);
  if (!conn) return base::Fail(base::Errorf("could not connect to SOCKS5 proxy: %w", conn.error()));
  transport::StreamConn& c = **conn;
  // The replies are read under the dial's context: a proxy that stays
  // silent, or trickles its answer, must not hold the dial beyond it.
  Error err = transport::RunHandshake(ctx, c, [&]() -> Error {
    base::IoResult w = c.Write(*request);
    if (w.err) return base::Errorf("failed to write combined SOCKS5 request: %w", w.err);
    auto replied = readReplies(c);
    if (!replied) return replied.error();
    // Only ListenPacket asks for the bound address; DialStream passes null, and the address is
    // dropped.
    if (bound) *bound = std::move(*replied);
    return nullptr;
  });
  if (err) {
    (void)c.Close();
    return base::Fail(err);
  }
  return std::move(*conn);
}

Result<transport::StreamConnPtr> Client::DialStream(const base::Context& ctx, std::string_view dstAddr) {
  return connectAndRequest(ctx, CmdConnect, dstAddr, nullptr);
}

Result<std::shared_ptr<Client>> NewClient(transport::StreamEndpointPtr endpoint) {
  // The constructor takes any pointer, so this check keeps a null endpoint from reaching
  // ConnectStream at dial time.
  if (!endpoint) return base::Fail(base::New("argument endpoint must not be nil"));
  return std::make_shared<Client>(std::move(endpoint));
}

}  // namespace socks5
