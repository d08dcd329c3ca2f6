// halvik-proxy keeps its event loops free of calls that can block the
// thread: log lines and the TLS trust store. Each test makes
// the blocking call hang for as long as the test wants (a standard error
// nobody reads, a FIFO in place of a file) and checks that the program
// still answers others meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/internal/testutil/testutil.h"
#include "sdk/transport/tcp.h"
#include "vpn/macos/tessel-proxy/proxy_fixture.h"

namespace {

using proxytest::Bytes;
using proxytest::Proxy;
using proxytest::ScriptedOrigin;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Plain requests the program answers itself, each on a new connection:
// every loop gets some, since the program spreads connections over them.
// The guard is short: an answer that is merely slow comes well within it.
void ExpectAnswersMeanwhile(Proxy& proxy, int n = 6) {
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::string got =
        proxy.Exchange("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", std::chrono::seconds(5));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  }
}

// Opens the FIFO's writing end once a reader waits in it (a blocked open or
// read); -1 if none comes.
int OpenWhenRead(const std::string& fifo) {
  int fd = -1;
  (void)testutil::Eventually(
      [&] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;  // ENXIO while nobody has it open for reading
      },
      std::chrono::seconds(10));
  return fd;
}

// Fills the pipe behind the program's standard error, as a parent that
// stopped reading it would have.
void FillStandardError(pid_t pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string chunk(4096, '.');
  chunk.back() = '\n';
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, "\n", 1) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
}

// Whether a thread of `pid` waits in write(2) for room in a full pipe.
bool WaitsOnAFullPipe(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::ifstream f(it->path() / "wchan");
    std::string where;
    std::getline(f, where);
    if (where.find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

bool SignalPending(pid_t pid, int sig) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

TEST(HalvikProxyLoops, StalledStandardErrorHoldsUpNoLoopAndDropsAreCounted) {
  if (kSanitized) {
    // Runs the program out of descriptors, where the sanitizer's checker
    // fails for want of one of its own (see the origin limits test).
    GTEST_SKIP() << "needs every descriptor of the program";
  }
  // Origins that keep their connections: the program's idle pool towards
  // them fills its descriptors, until accepting a client fails and is logged
  // (by the accepting fiber, on a loop).
  constexpr int kOrigins = 60;
  std::vector<std::unique_ptr<ScriptedOrigin>> origins;
  for (int i = 0; i < kOrigins; ++i) {
    origins.push_back(std::make_unique<ScriptedOrigin>([](transport::StreamConn& conn, const std::string&) {
      (void)conn.Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"));
      proxytest::AwaitClose(conn);
    }));
  }
  Proxy proxy({"prlimit", "--nofile=64:64"});
  ASSERT_NE(proxy.port(), 0);
  pid_t pid = proxy.child().pid();
  FillStandardError(pid);

  for (int i = 0; i < kOrigins && proxytest::OpenFds(pid) < 52; ++i) {
    auto conn = proxy.Dial(std::chrono::seconds(10));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(Bytes("GET " + origins[i]->URL("/") + " HTTP/1.1\r\nHost: a\r\n\r\n")).err);
    std::string got = proxytest::ReadUntil(*conn, "yes");
    ASSERT_TRUE(got.ends_with("yes")) << got;
    // The client leaves; once the program has closed its side as well, the
    // count is what it keeps (its idle pool), not what is about to go.
    (void)conn->CloseWrite();
    proxytest::AwaitClose(*conn);
  }
  ASSERT_GE(proxytest::OpenFds(pid), 52);
  // Clients that say nothing take the rest, and one more is refused by
  // the system.
  std::vector<transport::StreamConnPtr> quiet;
  for (int i = 0; i < 15; ++i) quiet.push_back(proxy.Dial(std::chrono::seconds(10)));
  ExpectAnswersMeanwhile(proxy);
  quiet.clear();

  // The log writer has taken what was logged so far (the refused accepts)
  // and waits on the full pipe: from here on every line waits in the queue.
  // (It takes all that is queued at once, so a writer that had not yet
  // started would hold some of the lines below as well.)
  ASSERT_TRUE(testutil::Eventually([&] { return WaitsOnAFullPipe(pid); }, std::chrono::seconds(10)));
  // Lines past the queue's bound are counted, not kept. Each SIGUSR1 is
  // taken before the next is sent, so that none merge.
  constexpr int kLines = 6000;
  for (int i = 0; i < kLines; ++i) {
    proxy.child().Signal(SIGUSR1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SignalPending(pid, SIGUSR1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << i;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  ExpectAnswersMeanwhile(proxy, 2);

  std::string err = proxy.Stop();  // reads standard error again
  EXPECT_NE(err.find("http: Accept error: accept: too many open files"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(log: (\d+) lines dropped \(standard error was not read\))")))
      << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
  int dropped = std::stoi(m[1].str());
  size_t kept = 0;
  for (size_t at = err.find("runtime: "); at != std::string::npos; at = err.find("runtime: ", at + 1)) ++kept;
  EXPECT_GT(dropped, 0);
  EXPECT_LE(kept, 4096u + 1);
  EXPECT_LE(kept + static_cast<size_t>(dropped), static_cast<size_t>(kLines));
}

TEST(HalvikProxyLoops, TrustStoreLoadsOffTheLoop) {
  testutil::TempDir dir;
  std::string fifo = dir.path() + "/trust.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A TLS target whose certificate the program must verify.
  ASSERT_TRUE(testutil::MakeCerts(dir.path()));
  int port = testutil::FreePort();
  auto server = testutil::Child::Start({"stdbuf", "-oL", "openssl", "s_server", "-accept",
                                        "127.0.0.1:" + std::to_string(port), "-cert", dir.path() + "/server.pem",
                                        "-key", dir.path() + "/server.key", "-naccept", "1", "-www"});
  ASSERT_TRUE(server);
  for (;;) {
    auto line = server->ReadLine();
    ASSERT_TRUE(line) << server->Stderr();
    if (*line == "ACCEPT") break;
  }
  // Every dial goes through TLS; the system's trust store is read from the
  // FIFO when it is first needed.
  Proxy proxy({"env", "SSL_CERT_FILE=" + fifo, "sh", "-c", "exec \"$0\" --access-key tls"});
  ASSERT_NE(proxy.port(), 0) << proxy.child().Stderr();
  auto first = proxy.Dial(std::chrono::seconds(20));
  ASSERT_TRUE(first);
  std::string target = "127.0.0.1:" + std::to_string(port);
  ASSERT_FALSE(first->Write(Bytes("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")).err);
  int w = OpenWhenRead(fifo);
  ASSERT_GE(w, 0) << "the program never read the trust store";
  ExpectAnswersMeanwhile(proxy);
  close(w);  // an empty store: the target's certificate is not trusted
  std::string got;
  std::vector<uint8_t> b(4096);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = first->Read(b);
    got.append(reinterpret_cast<char*>(b.data()), r.n);
    if (r.err) break;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
}

}  // namespace
