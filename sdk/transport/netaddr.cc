/*
 * Parses, formats and converts IP addresses and host:port text without resolving host names.
 * SplitHostPort and LookupPort feed MakeNetAddr, which gives an IPPortAddr for an IP literal on
 * "tcp" or "udp" and a domainAddr otherwise. ToSockaddr and AddrFromSockaddr convert an IPPortAddr
 * to and from socket addresses. Port names are read from the system service table through
 * lookupService, whose process-wide cache is shared by all callers under one mutex.
 */
#include "sdk/transport/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"

namespace transport {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), which To4 compares against.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error AddrError(std::string_view addr, std::string_view msg) {
  return base::New("address " + std::string(addr) + ": " + std::string(msg));
}
// Sentinels returned by lookupService beside real ports 0-65535: no such service in the table, and
// no helper thread could be started.
constexpr int kUnknownService = -1;
constexpr int kLookupFailed = -2;

// The service table is a file: reading it blocks, so a fiber has it read on
// a helper thread, once per name. What was found is kept (a few names in
// practice; the cache has a limit all the same, since names come from
// requests).
int lookupService(const std::string& svc, const char* proto) {
  static base::ShortMutex mu;
  static auto* cache = new std::map<std::string, int>();
  constexpr size_t kCacheMax = 256;
  // Keyed by protocol and name, e.g. "tcp/http", so the same name on tcp and udp is cached
  // separately.
  const std::string key = std::string(proto) + "/" + svc;
  {
    std::lock_guard<base::ShortMutex> lk(mu);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
  }
  // The lambda holds svc by reference; that stays valid because the fiber path waits on done
  // before returning. s_port arrives in network byte order.
  auto read = [&svc, proto] {
    servent se{};
    servent* res = nullptr;
    char buf[1024];
    if (getservbyname_r(svc.c_str(), proto, &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
      return static_cast<int>(ntohs(static_cast<uint16_t>(res->s_port)));
    }
    return kUnknownService;
  };
  int port = kUnknownService;
  if (base::InFiber()) {
    base::Event done;
    if (!base::GoBlocking([&] {
          port = read();
          done.Notify();
        })) {
      // A failed start returns before the cache is touched, so the next call tries again.
      return kLookupFailed;
    }
    done.Wait();
  } else {
    port = read();
  }
  std::lock_guard<base::ShortMutex> lk(mu);
  // Unknown names are cached too, as -1; once 256 keys are stored, further names are looked up
  // every time and never kept.
  if (cache->size() < kCacheMax) cache->emplace(key, port);
  return port;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  std::array<uint8_t, 4> out;
  if (v4) {
    std::memcpy(out.data(), bytes.data(), 4);
    return out;
  }
  if (std::memcmp(bytes.data(), kV4InV6Prefix, 12) == 0) {
    std::memcpy(out.data(), bytes.data() + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  // A mapped v6 address prints as dotted IPv4, while ToSockaddr still builds it as sockaddr_in6
  // because that goes by the v4 flag.
  if (auto v = To4()) {
    inet_ntop(AF_INET, v->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view s) {
  // Longer text cannot be a valid literal and is rejected before copying; the copy gives inet_pton
  // a NUL-terminated string.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(s);
  IP ip;
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string IPPortAddr::String() const { return JoinHostPort(ip_.String(), std::to_string(port_)); }

socklen_t IPPortAddr::ToSockaddr(sockaddr_storage* ss) const {
  // Zeroing the whole storage leaves padding, flow info and scope id at 0; the returned length is
  // what the socket calls need alongside it.
  std::memset(ss, 0, sizeof *ss);
  if (ip_.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    std::memcpy(&sin->sin_addr, ip_.bytes.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port_);
  std::memcpy(&sin6->sin6_addr, ip_.bytes.data(), 16);
  return sizeof *sin6;
}

AddrPtr AddrFromSockaddr(const std::string& network, const sockaddr* sa, socklen_t len) {
  IP ip;
  // The length check rejects a truncated sockaddr; any other family or too short a length gives
  // nullptr.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    return std::make_shared<IPPortAddr>(network, ip, ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    return std::make_shared<IPPortAddr>(network, ip, ntohs(sin6->sin6_port));
  }
  return nullptr;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  // The port follows the last colon, so "[::1]:80" splits at index 5.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddrError(hp, "missing port in address"));
  std::string_view host;
  size_t j = 0, k = 0;
  // Trace for "[::1]:80": end is 4 and end+1 equals i, so host is "::1"; the later bracket
  // searches start after the opening '[' and after the ']'. "[::1]x:80" fails with missing port,
  // and "[::1]::80" with too many colons.
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return base::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return base::Fail(AddrError(hp, "missing port in address"));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return base::Fail(AddrError(hp, "too many colons in address"));
      return base::Fail(AddrError(hp, "missing port in address"));
    }
    host = hp.substr(1, end - 1);
    j = 1, k = end + 1;
  } else {
    // Unbracketed, the host may hold no colon: "a:b:80" fails because host "a:b" has one.
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return base::Fail(AddrError(hp, "too many colons in address"));
  }
  if (hp.find('[', j) != std::string_view::npos) return base::Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos) return base::Fail(AddrError(hp, "unexpected ']' in address"));
  // The port text is returned unchecked and may be empty, as in "host:".
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 literal, so ("::1", "80") gives "[::1]:80"; the reserve counts the two
  // brackets and the colon.
  bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<uint16_t> LookupPort(std::string_view network, std::string_view port) {
  std::string svc(port);
  // All-digit text is a number. The check after each digit stops before overflow, so "00080" gives
  // 80 and "70000" fails at its last digit.
  if (!svc.empty() && svc.find_first_not_of("0123456789") == std::string::npos) {
    // Leading zeros and any length are fine as long as the value fits.
    uint64_t v = 0;
    for (char c : svc) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 65535) return base::Fail(AddrError(svc, "invalid port"));
    }
    return static_cast<uint16_t>(v);
  }
  std::string net(network);
  // Family-specific names map to the base protocol for the service table; an empty network is
  // allowed and looked up as tcp.
  if (net == "tcp4" || net == "tcp6") net = "tcp";
  if (net == "udp4" || net == "udp6") net = "udp";
  if (net != "tcp" && net != "udp" && !net.empty()) {
    return base::Fail(base::New("lookup " + net + "/" + svc + ": unknown network"));
  }
  if (svc.empty()) return base::Fail(base::New("lookup " + net + "/" + svc + ": unknown port"));
  const char* proto = net.empty() ? "tcp" : net.c_str();
  int found = lookupService(svc, proto);
  if (found == kLookupFailed) {
    return base::Fail(base::New("lookup " + net + "/" + svc + ": cannot start a lookup thread"));
  }
  if (found >= 0) return static_cast<uint16_t>(found);
  return base::Fail(base::New("lookup " + net + "/" + svc + ": unknown port"));
}

Result<AddrPtr> MakeNetAddr(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  auto port = LookupPort(network, hp->port);
  if (!port) return base::Fail(port.error());
  // The port is resolved before the host is examined, so a bad port fails even for a name host. An
  // IP literal is accepted only on exactly "tcp" or "udp", so "tcp4" with a literal fails.
  if (auto ip = ParseIP(hp->host)) {
    if (network == "tcp" || network == "udp") {
      return AddrPtr(std::make_shared<IPPortAddr>(std::string(network), *ip, *port));
    }
    return base::Fail(base::New("unknown network " + std::string(network)));
  }
  // Name hosts keep their text but carry the numeric port, so "host:0080" becomes "host:80".
  return AddrPtr(std::make_shared<domainAddr>(std::string(network), JoinHostPort(hp->host, std::to_string(*port))));
}

}  // namespace transport
