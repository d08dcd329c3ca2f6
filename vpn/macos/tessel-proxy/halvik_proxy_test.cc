// halvik-proxy as a program: command line, ready line, signals, and real
// clients (curl, headless Chromium) through it to nginx on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"

namespace {

using testutil::Child;
using testutil::Peer;

// Runs the built proxy binary as a child process and checks it from outside. For bad command lines
// it checks the exit status and stderr; it also checks the JSON ready line on stdout, a clean exit
// on SIGTERM or SIGINT, and real traffic from curl and headless Chromium to a loopback nginx
// origin. StartProxy launches the binary and parses host and port from its first stdout line.
// StartOrigin starts the nginx helper and records its two ports and its CA file. The traffic tests
// start the origin, then the proxy, then the clients, and end by signalling the proxy and
// expecting exit status 0.
const std::string kBin = HALVIK_PROXY_BIN;

// Usage errors print this text after their error line, and -h and --help print it alone with
// status 0.
const std::string kUsage = "Usage of " + kBin +
                           ":\n"
                           "  -access-key string\n"
                           "    \tShadowsocks ss:// access key\n"
                           "  -listen string\n"
                           "    \tlocal proxy listen address (default \"127.0.0.1:0\")\n";

// The one log line of a fatal start: date, time, message.
void ExpectFatalLine(const std::string& err, const std::string& message) {
  // All of stderr must be exactly one newline-terminated line, so a second log line fails the
  // match. The timestamp is matched by shape only because its value varies.
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, line)) << err;
  EXPECT_EQ(m[1].str(), message);
}

TEST(HalvikProxyCommandLine, FailuresAndHelp) {
  // The listener holds a free port for the whole loop, so the case that passes -listen with that
  // address fails to bind.
  int busyPort = testutil::FreePort();
  auto busy = transport::TCPListener::Listen("127.0.0.1:" + std::to_string(busyPort));
  ASSERT_TRUE(busy.has_value());
  std::string busyAddr = "127.0.0.1:" + std::to_string(busyPort);

  // Status 1 marks a fatal start error logged as one timestamped line. Status 2 marks a parse
  // error followed by the usage text. A single-space key passes the missing-key check, so the
  // busy-port case gets as far as listening.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fatal;   // the fatal message, when the run ends with one
    std::string stderr;  // the whole standard error otherwise
  } cases[] = {
      {{}, 1, "missing --access-key", ""},
      {{"--access-key="}, 1, "missing --access-key", ""},
      {{"-access-key", "foo:1"}, 1, "create Tessel dialer: config type 'foo' is not registered", ""},
      {{"--access-key", " ", "-listen=" + busyAddr},
       1,
       "start local proxy: could not listen on address " + busyAddr + ": listen tcp " + busyAddr +
           ": bind: address already in use",
       ""},
      {{"-port", "1"}, 2, "", "flag provided but not defined: -port\n" + kUsage},
      {{"--access-key"}, 2, "", "flag needs an argument: -access-key\n" + kUsage},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n" + kUsage},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto res = testutil::Run(argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(res.status, c.status);
    // No case writes to stdout, not even help.
    EXPECT_EQ(res.out, "");
    if (!c.fatal.empty()) {
      ExpectFatalLine(res.err, c.fatal);
    } else {
      EXPECT_EQ(res.err, c.stderr);
    }
  }
}

// The port stays 0 when the ready line is missing or malformed, and callers check that with
// ASSERT_NE before using it.
struct Ready {
  std::string host;
  int port = 0;
};

// Starts the program and reads its ready line.
std::unique_ptr<Child> StartProxy(const std::vector<std::string>& args, Ready* ready) {
  std::vector<std::string> argv = {kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::Start(argv);
  // A missing first line is reported together with the child's stderr.
  auto line = child->ReadLine();
  if (!line) {
    ADD_FAILURE() << "no ready line; stderr: " << child->Stderr();
    // The child is returned even on failure so the caller still owns it, while ready keeps its
    // defaults.
    return child;
  }
  // The ready line must be exactly this JSON, with these keys in this order and no spaces. Any
  // other layout counts as a failure.
  std::regex re(R"re(^\{"type":"ready","host":"([^"]*)","port":(\d+)\}$)re");
  std::smatch m;
  if (!std::regex_match(*line, m, re)) {
    ADD_FAILURE() << "ready line: " << *line;
    return child;
  }
  ready->host = m[1].str();
  ready->port = std::stoi(m[2].str());
  return child;
}

struct Origin {
  std::unique_ptr<Peer> nginx;
  int httpPort = 0;
  int httpsPort = 0;
  std::string ca;
};

// Helper ports 0 and 1 become the HTTP and HTTPS ports, and the two variables go to the script. If
// start fails, nginx is null and the ports stay 0, which is why tests check nginx first.
Origin StartOrigin() {
  Origin o;
  o.nginx = Peer::Start("nginx-origin.sh", {Peer::Port(0), Peer::Port(1)}, {"BIG_SIZE=4096", "BIG_FILL=zero"});
  if (!o.nginx) return o;
  o.ca = o.nginx->dir() + "/certs/ca.pem";
  o.httpPort = o.nginx->port(0);
  o.httpsPort = o.nginx->port(1);
  return o;
}

TEST(HalvikProxyProgram, ServesCurlAndStopsOnSigtermWithOpenTunnel) {
  Origin origin = StartOrigin();
  ASSERT_TRUE(origin.nginx);
  Ready ready;
  // A single-space key is enough for traffic to the loopback origin here.
  auto proxy = StartProxy({"--access-key", " "}, &ready);
  ASSERT_NE(ready.port, 0);
  EXPECT_EQ(ready.host, "127.0.0.1");
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ready.port);

  // HTTPS through CONNECT, and plain HTTP through absolute-URL forwarding.
  auto tls = testutil::Run({"curl", "-sS", "-x", proxyUrl, "--cacert", origin.ca,
                            "https://127.0.0.1:" + std::to_string(origin.httpsPort) + "/hello.txt"});
  EXPECT_EQ(tls.status, 0) << tls.err;
  EXPECT_EQ(tls.out, "hello\n");
  auto plain =
      testutil::Run({"curl", "-sS", "-x", proxyUrl, "http://127.0.0.1:" + std::to_string(origin.httpPort) + "/"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "origin ok\n");

  // An open tunnel to nginx's plain port, idle.
  transport::TCPDialer dialer;
  // The CONNECT is sent by hand so that the tunnel stays open and idle while the proxy is stopped.
  auto c = dialer.DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(ready.port));
  ASSERT_TRUE(c.has_value());
  std::string head = "CONNECT 127.0.0.1:" + std::to_string(origin.httpPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_FALSE((*c)->Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size())).err);
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::vector<uint8_t> got(established.size());
  // Exactly the length of the expected 200 reply is read, so no tunnelled data is consumed.
  ASSERT_FALSE(base::ReadFull(**c, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), established);

  // Even with the idle tunnel still open, the program must exit with status 0 within 20 seconds.
  proxy->Signal(SIGTERM);
  EXPECT_EQ(proxy->Wait(std::chrono::seconds(20)), 0) << proxy->Stderr();
  // The stop closed the tunnel's client side.
  uint8_t b[16];
  EXPECT_TRUE((*c)->Read(b).err);
  EXPECT_EQ(proxy->Stdout(), "");
}

// A supervisor may signal the moment it has read the ready line: the
// signal must already be caught then, and the stop be a clean one.
TEST(HalvikProxyProgram, SignalRightAfterTheReadyLineStopsCleanly) {
  // Twenty rounds alternate SIGTERM and SIGINT, which makes a gap between printing the ready line
  // and installing the handlers likely to show up.
  for (int i = 0; i < 20; ++i) {
    auto child = Child::Start({kBin, "--access-key", " "});
    ASSERT_TRUE(child->ReadLine().has_value()) << child->Stderr();
    child->Signal(i % 2 ? SIGINT : SIGTERM);
    ASSERT_EQ(child->Wait(), 0) << "round " << i;
  }
}

TEST(HalvikProxyProgram, HeadlessChromiumLoadsHTTPSPageThroughShadowsocksKey) {
  Origin origin = StartOrigin();
  ASSERT_TRUE(origin.nginx);
  // The server helper gets a free port, the cipher and the password, and the key built below must
  // carry the same pair.
  auto ss = Peer::Start("ss-server.sh", {Peer::Port(), "chacha20-ietf-poly1305", "chrome-test"});
  ASSERT_TRUE(ss);
  int ssPort = ss->port();
  // ss://BASE64("chacha20-ietf-poly1305:chrome-test")@127.0.0.1:PORT
  std::string key = "ss://" + testutil::Base64("chacha20-ietf-poly1305:chrome-test") + "@127.0.0.1:" + std::to_string(ssPort);
  Ready ready;
  auto proxy = StartProxy({"-access-key=" + key}, &ready);
  ASSERT_NE(ready.port, 0);

  testutil::TempDir profile;
  std::string url = "https://127.0.0.1:" + std::to_string(origin.httpsPort) + "/";
  // Chromium gets a throwaway profile and QUIC is turned off so the page goes over TCP through the
  // HTTP proxy. Certificate errors are ignored because the origin's CA is not given to it, and
  // --dump-dom prints the loaded page. The run has 90 seconds.
  auto res = testutil::Run(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.path(), "--proxy-server=http://127.0.0.1:" + std::to_string(ready.port),
       // Loopback targets bypass a proxy unless told otherwise.
       "--proxy-bypass-list=<-loopback>", "--ignore-certificate-errors", "--dump-dom", url},
      "", std::chrono::seconds(90));
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("origin ok"), std::string::npos) << res.out;
  // The page came through the proxy's Shadowsocks transport.
  std::string log = ss->ReadFile("ss-server.log");
  // The origin's HTTPS port appearing in the server log ties this page load to the server.
  EXPECT_NE(log.find("connect to 127.0.0.1:" + std::to_string(origin.httpsPort)), std::string::npos) << log;
  // SIGINT here and SIGTERM in the curl test mean both signals get a full stop with traffic behind
  // them.
  proxy->Signal(SIGINT);
  EXPECT_EQ(proxy->Wait(), 0);
}

}  // namespace
