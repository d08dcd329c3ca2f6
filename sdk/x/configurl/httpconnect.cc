// The "httpconnect", "h2connect" and "h3connect" stream-dialer types:
// `httpconnect://[user[:password]@]host:port[?sni=..&certname=..&plain=true&auth=..]`.
#include <utility>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/udp.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace configurl {

namespace {

// Base64 with = padding. Each group of 3 input bytes gives 4 characters, and a tail of 1 or 2
// bytes gives 2 or 3 characters padded to 4. Example: 5 bytes give one full group of 4 characters,
// then 3 characters and one =, 8 in all.
std::string Base64(std::string_view in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The condition i + 2 < size limits the loop to whole groups of three, leaving the tail for the
  // step below.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The transport options shape the connection to the proxy (plain HTTP, TLS settings). The client
// options add headers to the CONNECT requests.
struct ConnectOptions {
  std::vector<httpconnect::TransportOption> transport;
  std::vector<httpconnect::ClientOption> client;
};

// User info becomes a Basic Proxy-Authorization header, and an auth value adds a header that is
// used verbatim. Since auth is pushed later, the tests show it winning. Option names match in any
// letter case, and each may appear only once. For plain, only the exact value true has any effect.
base::Result<ConnectOptions> parseConnectOptions(const URL& u) {
  ConnectOptions out;
  if (u.User) {
    // A colon is always added, so user info with no password encodes as user followed by a colon.
    std::string cred = u.User->Username() + ":" + u.User->Password().first;
    out.client.push_back(httpconnect::WithHeaders({{"Proxy-Authorization", {"Basic " + Base64(cred)}}}));
  }
  auto groups = ParseOptions(u.RawQuery);
  if (!groups) return base::Fail(groups.error());
  std::vector<tls::ClientOption> tlsOptions;
  for (const auto& [lower, key, values] : *groups) {
    if (lower != "sni" && lower != "certname" && lower != "plain" && lower != "auth") {
      return base::Fail(base::Errorf("unsupported option %v", key));
    }
    if (values.size() != 1) {
      return base::Fail(base::Errorf("%s option must have one value, found %v", lower, values.size()));
    }
    const std::string& v = values[0];
    if (lower == "sni") {
      tlsOptions.push_back(tls::WithSNI(v));
    } else if (lower == "certname") {
      tlsOptions.push_back(tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>(v)));
    } else if (lower == "plain") {
      if (v == "true") out.transport.push_back(httpconnect::WithPlainHTTP());
    } else {
      out.client.push_back(httpconnect::WithHeaders({{"Proxy-Authorization", {v}}}));
    }
  }
  // TLS options go last, so that they win over plain=true.
  if (!tlsOptions.empty()) out.transport.push_back(httpconnect::WithTLSOptions(std::move(tlsOptions)));
  return out;
}

using NewTransport = base::Result<httpconnect::ProxyRoundTripperPtr> (*)(
    transport::StreamDialerPtr, std::string_view, const std::vector<httpconnect::TransportOption>&);

// Registers a type whose proxy transport runs over the stream base built from the parts to the
// left. Base errors come before option errors. The proxy address is the URL's Host, so a Host
// without a port fails when the transport is created.
void registerOverStream(ProviderContainer& c, const std::string& type, NewTransport newTransport) {
  c.StreamDialers.RegisterType(
      type, [&c, newTransport](const base::Context& ctx,
                               const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto base = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!base) return base::Fail(base.error());
        auto opts = parseConnectOptions(config->URL);
        if (!opts) return base::Fail(opts.error());
        auto rt = newTransport(std::move(*base), config->URL.Host, opts->transport);
        if (!rt) return base::Fail(rt.error());
        auto client = httpconnect::NewConnectClient(std::move(*rt), opts->client);
        if (!client) return base::Fail(client.error());
        return transport::StreamDialerPtr(std::move(*client));
      });
}

}  // namespace

void RegisterHTTPConnect(ProviderContainer& c) {
  registerOverStream(c, "h2connect", httpconnect::NewH2ProxyTransport);
  // Builds no base: QUIC runs on a UDP socket of its own, which lives as
  // long as the dialer.
  c.StreamDialers.RegisterType(
      "h3connect", [](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto opts = parseConnectOptions(config->URL);
        if (!opts) return base::Fail(opts.error());
        auto sock = transport::UDPListener().ListenPacket(ctx);
        if (!sock) return base::Fail(base::Errorf("failed to create UDP socket: %w", sock.error()));
        std::shared_ptr<transport::PacketConn> shared = std::move(*sock);
        auto rt = httpconnect::NewH3ProxyTransport(shared, config->URL.Host, opts->transport);
        // Without a transport nothing else holds the socket, so it is closed here before the error
        // is returned.
        if (!rt) {
          (void)shared->Close();
          return base::Fail(rt.error());
        }
        auto client = httpconnect::NewConnectClient(std::move(*rt), opts->client);
        if (!client) return base::Fail(client.error());
        return transport::StreamDialerPtr(std::move(*client));
      });
  registerOverStream(c, "httpconnect", httpconnect::NewHTTPProxyTransport);
}

}  // namespace configurl
