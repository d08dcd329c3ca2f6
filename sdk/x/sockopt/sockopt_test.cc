#include "sdk/x/sockopt/sockopt.h"

#include <gtest/gtest.h>

#include "sdk/transport/netaddr.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/tcp.h"

namespace sockopt {
namespace {

TEST(TCPOptionsTest, HopLimitByAddressFamily) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto ln = transport::TCPListener::Listen(transport::JoinHostPort(host, "0"));
    ASSERT_TRUE(ln) << ln.error().Message();
    auto conn = transport::TCPDialer().DialStream(base::Context::Background(), (*ln)->Addr()->String());
    ASSERT_TRUE(conn);
    transport::StreamConn* tcp = conn->get();
    auto opts = NewTCPOptions(*tcp);
    ASSERT_TRUE(opts) << opts.error().Message();
    auto before = (*opts)->HopLimit();
    ASSERT_TRUE(before);
    EXPECT_GT(*before, 0);
    ASSERT_FALSE((*opts)->SetHopLimit(9));
    EXPECT_EQ(*(*opts)->HopLimit(), 9);
    // The option of the other family is untouched: the right one was set.
    const bool v6 = std::string(host) == "::1";
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(tcp->SocketFd(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &v, &len), 0);
    EXPECT_EQ(v, 9);
    // Out of range values are the system's to refuse.
    EXPECT_TRUE((*opts)->SetHopLimit(1000));
    EXPECT_EQ(*(*opts)->HopLimit(), 9);
  }
}

// A stream with no kernel socket of its own has no options to offer.
TEST(TCPOptionsTest, StreamWithoutSocketIsRefused) {
  auto [a, b] = transport::Pipe();
  auto opts = NewTCPOptions(*a);
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().Message(), "connection has no socket of its own");
}

}  // namespace
}  // namespace sockopt
