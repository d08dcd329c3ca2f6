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
  testutil::TempDir certs;
  ASSERT_TRUE(testutil::MakeCerts(certs.path()));
  int origin = testutil::FreePort(), originTLS = testutil::FreePort();
  auto nginx = testutil::Peer::Start("nginx-origin.sh", {std::to_string(origin), std::to_string(originTLS)},
                                     {"CERT_DIR=" + certs.path()});
  ASSERT_TRUE(nginx);
  auto h3proxy = Child::Start({H3_CONNECT_PROXY_BIN, certs.path() + "/server-chain.pem", certs.path() + "/server.key"}, {});
  auto addr = h3proxy->ReadLine(20s);
  ASSERT_TRUE(addr.has_value()) << h3proxy->Stderr();
  e2e::Proxy proxy("h3connect://" + *addr, {"SSL_CERT_FILE=" + certs.path() + "/ca.pem"});
  ASSERT_NE(proxy.port(), 0);
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(origin) + "/hello.txt",
                                "https://127.0.0.1:" + std::to_string(originTLS) + "/hello.txt"}) {
    auto r = testutil::Run({"curl", "-sS", "--max-time", "30", "--cacert", certs.path() + "/ca.pem", "-x",
                            proxy.Url(), url});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err << proxy.child().Stderr();
    EXPECT_EQ(r.out, "hello\n") << url;
  }
  proxy.Stop();
  h3proxy->Signal(SIGTERM);
  (void)h3proxy->Wait(10s);
}

}  // namespace
