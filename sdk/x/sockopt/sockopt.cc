/*
 * Gives a connection's socket options by choosing, from the family of its local address, which
 * integer socket option holds the hop limit. The chosen option is then read and written directly
 * on the connection's descriptor with getsockopt and setsockopt.
 */
#include "sdk/x/sockopt/sockopt.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "sdk/base/format.h"
#include "sdk/transport/netaddr.h"

namespace sockopt {

namespace {

// The getter and setter that a tcpOptions forwards to, both bound to one socket level and option
// name.
struct hopLimitOption {
  std::function<base::Result<int>()> hopLimit;
  std::function<base::Error(int)> setHopLimit;
};

class tcpOptions final : public TCPOptions {
 public:
  explicit tcpOptions(hopLimitOption opt) : opt_(std::move(opt)) {}
  base::Result<int> HopLimit() override { return opt_.hopLimit(); }
  base::Error SetHopLimit(int value) override { return opt_.setHopLimit(value); }

 private:
  hopLimitOption opt_;
};

// Captures a raw pointer to conn rather than owning it, so the functions are valid only while conn
// lives; they call SocketFd on each use instead of caching it.
hopLimitOption intOption(transport::StreamConn& conn, int level, int name) {
  transport::StreamConn* c = &conn;
  return hopLimitOption{
      [c, level, name]() -> base::Result<int> {
        int v = 0;
        socklen_t len = sizeof v;
        if (::getsockopt(c->SocketFd(), level, name, &v, &len) != 0) return base::Fail(base::Errno("getsockopt"));
        return v;
      },
      [c, level, name](int v) -> base::Error {
        if (::setsockopt(c->SocketFd(), level, name, &v, sizeof v) != 0) return base::Errno("setsockopt");
        return nullptr;
      },
  };
}

}  // namespace

base::Result<std::shared_ptr<TCPOptions>> NewTCPOptions(transport::StreamConn& conn) {
  // A negative descriptor means the stream has no kernel socket, such as an in-memory pipe.
  if (conn.SocketFd() < 0) return base::Fail(base::New("connection has no socket of its own"));
  transport::AddrPtr local = conn.LocalAddr();
  if (!local) return base::Fail(base::New("connection has no local address"));
  const std::string text = local->String();
  // host:port, the host in brackets when it is IPv6.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("%s: missing port in address", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = transport::ParseIP(host);
  if (!ip) return base::Fail(base::Errorf("ParseAddr(%q): unable to parse IP", host));
  // An IPv4 local address selects IP_TTL; any other parsed IP selects IPV6_UNICAST_HOPS.
  if (ip->v4) return std::shared_ptr<TCPOptions>(std::make_shared<tcpOptions>(intOption(conn, IPPROTO_IP, IP_TTL)));
  return std::shared_ptr<TCPOptions>(
      std::make_shared<tcpOptions>(intOption(conn, IPPROTO_IPV6, IPV6_UNICAST_HOPS)));
}

}  // namespace sockopt
