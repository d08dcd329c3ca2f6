// Pieces of the dns package shared between its files and its tests.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/dns/dns.h"
#include "sdk/transport/netaddr.h"
#include "sdk/transport/tls/tls.h"

namespace dns {

// A failure of category `is` (one of the Err* values) with the detailed
// cause `wrapped`. Is() matches the category; the chain continues with the
// cause.
class nestedError final : public base::ErrorValue {
 public:
  // The text is made once, here: a message built on demand would recurse
  // through the whole chain each time it is asked for.
  nestedError(base::Error is, base::Error wrapped)
      : is_(std::move(is)), wrapped_(std::move(wrapped)), text_(is_.Message() + ": " + wrapped_.Message()) {}
  std::string Message() const override { return text_; }
  std::vector<base::Error> Causes() const override { return {wrapped_}; }
  bool Matches(const base::Error& target) const override { return target == is_; }

 private:
  base::Error is_;
  base::Error wrapped_;
  std::string text_;
};

base::Error nested(base::Error is, base::Error wrapped);

// The reply checks shared by every transport.
base::Error checkResponse(uint16_t reqID, const Question& reqQ, const Header& respHdr,
                          const std::vector<Question>& respQs);

// A random query ID (from the system's random source: IDs are the only
// defence against off-path forged replies over UDP).
uint16_t newQueryID();

// `address` with `defaultPort` joined when it has no port.
std::string ensurePort(std::string_view address, std::string_view defaultPort);

// The UDP and TCP exchanges over connections already open. `ctx` only
// decides how an interrupted read is reported.
base::Result<Message> queryDatagram(const base::Context& ctx, transport::Conn& conn, const Question& q);
base::Result<Message> queryStream(const base::Context& ctx, transport::StreamConn& conn, const Question& q);

// The addresses of `hostname` for `rrType` (kTypeA or kTypeAAAA).
base::Result<std::vector<transport::IP>> resolveIP(const base::Context& ctx, Resolver& resolver, uint16_t rrType,
                                                   std::string_view hostname);

// The HTTPS resolver with a TLS configuration of the caller's (tests use
// their own roots). `tlsOptions` are applied after the defaults.
ResolverPtr newHTTPSResolverWithTLS(transport::StreamDialerPtr sd, std::string_view resolverAddr,
                                    std::string_view url, std::vector<tls::ClientOption> tlsOptions);

}  // namespace dns
