// halvik-proxy over HTTP/3: curl -> halvik-proxy -> the test HTTP/3 CONNECT
// proxy (QUIC on loopback) -> nginx.
#include <signal.h>

#include <gtest/gtest.h>

#include "sdk/internal/testutil/testutil.h"
#include "tests/e2e/proxy.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;

TEST(H3ConnectProxyTest, CarriesCurlsTunnelsAndRequests) {
  e2e::Origin origin;
  ASSERT_TRUE(origin.ok());
  const std::string certs = origin.CertDir();
  auto h3proxy = Child::Start({H3_CONNECT_PROXY_BIN, certs + "/server-chain.pem", certs + "/server.key"}, {});
  auto addr = h3proxy->ReadLine(20s);
  ASSERT_TRUE(addr.has_value()) << h3proxy->Stderr();
  e2e::Proxy proxy("h3connect://" + *addr, {"SSL_CERT_FILE=" + origin.CA()});
  ASSERT_NE(proxy.port(), 0);
  for (const std::string& url : {origin.HttpURL(), origin.HttpsURL()}) origin.ExpectHello(proxy, url);
  proxy.Stop();
  h3proxy->Signal(SIGTERM);
  (void)h3proxy->Wait(10s);
}

}  // namespace
