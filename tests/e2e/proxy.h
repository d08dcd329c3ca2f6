// The program under test, halvik-proxy (HALVIK_PROXY_BIN), and the origin
// behind it, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/internal/testutil/testutil.h"

namespace e2e {

// halvik-proxy running with one access key; `env` entries ("K=V") are added
// to its environment. Stopped, expecting a clean exit, when destroyed.
struct Proxy : testutil::ProxyProcess {
  explicit Proxy(const std::string& key, const std::vector<std::string>& env = {})
      : ProxyProcess(Args(HALVIK_PROXY_BIN, key), env) {}
};

// curl fetching /hello.txt from host:port over plain HTTP through `proxy`,
// which resolves the name: as a forwarded request, or (`tunnel`) through a
// CONNECT tunnel.
inline testutil::CommandResult CurlByName(const testutil::ProxyProcess& proxy, const std::string& host, int port,
                                          bool tunnel) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-x", proxy.Url()};
  if (tunnel) argv.push_back("-p");
  argv.push_back("http://" + host + ":" + std::to_string(port) + "/hello.txt");
  return testutil::Run(argv);
}

using testutil::Base64URL;

// nginx on loopback serving /hello.txt ("hello\n") over HTTP and HTTPS under
// a throwaway CA of its own, and /big.bin: `bigSize` random bytes.
// Construction fails the current test when nginx does not start.
class Origin {
 public:
  explicit Origin(long bigSize = 4096) : bigSize_(bigSize) {
    if (!testutil::MakeCerts(certs_.path())) {
      ADD_FAILURE() << "cannot make the test CA";
      return;
    }
    peer_ = testutil::Peer::Start("nginx-origin.sh", {testutil::Peer::Port(0), testutil::Peer::Port(1)},
                                  {"CERT_DIR=" + certs_.path(), "BIG_SIZE=" + std::to_string(bigSize),
                                   "BIG_FILL=random", "BIG_DIR=" + certs_.path()});
    if (peer_) {
      port_ = peer_->port(0);
      tlsPort_ = peer_->port(1);
    }
  }

  bool ok() const { return peer_ != nullptr; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // The CA certificate the origin's certificate chains to (PEM).
  std::string CA() const { return certs_.path() + "/ca.pem"; }
  const std::string& CertDir() const { return certs_.path(); }
  std::string HttpURL(const std::string& path = "/hello.txt") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string HttpsURL(const std::string& path = "/hello.txt") const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
  }

  // curl fetching `url` through `proxy`, trusting the origin's CA, given 30
  // seconds unless `extra` (added before the URL) says otherwise.
  std::vector<std::string> Curl(const testutil::ProxyProcess& proxy, const std::string& url,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", CA(), "-x", proxy.Url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return argv;
  }

  // Fetches `url` (one of the hello URLs) through `proxy`: "hello\n".
  void ExpectHello(const testutil::ProxyProcess& proxy, const std::string& url) const {
    auto r = testutil::Run(Curl(proxy, url));
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "hello\n") << url;
  }

  // Downloads /big.bin through `proxy` over HTTPS and compares it with what
  // the origin serves, byte for byte (by digest).
  void ExpectBigDownload(const testutil::ProxyProcess& proxy) const {
    testutil::TempDir out;
    const std::string file = out.path() + "/big.bin";
    auto r = testutil::Run(Curl(proxy, HttpsURL("/big.bin"), {"--max-time", "300", "-o", file}), "",
                           std::chrono::seconds(400));
    ASSERT_EQ(r.status, 0) << r.err;
    auto want = testutil::Run({"sha256sum", BigFile()});
    auto got = testutil::Run({"sha256sum", file});
    ASSERT_EQ(want.status, 0) << want.err;
    EXPECT_EQ(got.out.substr(0, 64), want.out.substr(0, 64));
  }

  // The file served as /big.bin.
  std::string BigFile() const {
    return certs_.path() + "/peers-big-" + std::to_string(bigSize_) + "-random.bin";
  }

 private:
  long bigSize_;
  testutil::TempDir certs_;
  int port_ = 0, tlsPort_ = 0;
  std::unique_ptr<testutil::Peer> peer_;
};

}  // namespace e2e
