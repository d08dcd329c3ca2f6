/*
 * Tests the disorder writer and dialer. A shared contract suite runs a disorder dialer over plain
 * TCP. The writer tests replace hop-limit control with a fake and the connection with a sink, both
 * appending to one journal. Their exact order of get, set and write calls, and the hop limit in
 * force at each write, is then compared with expected lists. The dialer test covers argument
 * errors and the refusal and closing of a wrapped base connection.
 */
#include "sdk/x/disorder/disorder.h"

#include <gtest/gtest.h>

#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/tcp.h"

#include <string>
#include <vector>

#include "sdk/x/configurl/config.h"

namespace disorder {
namespace {

using base::ConstBytes;
using base::IoResult;

// Registering at static initialisation runs the suite; the bool only forces the call.
const bool kDisorderContract = conntest::RegisterContractTests(
    "Disorder", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
      // Built once and shared by every contract dial; index 0 lowers the first write of each
      // connection. The arguments are valid, so the result holds a dialer.
      static const auto dialer = *NewStreamDialer(std::make_shared<transport::TCPDialer>(), 0);
      return dialer->DialStream(ctx, addr);
    }));

// Hop-limit calls and writes in the order they happen.
struct journal {
  std::vector<std::string> events;
};

// Starts at hop limit 64. failGet makes HopLimit fail. failSetTo makes a set to that one value
// fail and leaves the value unchanged; no test asks for -1.
class fakeOptions final : public sockopt::TCPOptions {
 public:
  explicit fakeOptions(journal& j) : j_(j) {}
  base::Result<int> HopLimit() override {
    j_.events.push_back("get");
    if (failGet) return base::Fail(base::New("get failed"));
    return value;
  }
  base::Error SetHopLimit(int v) override {
    j_.events.push_back("set " + std::to_string(v));
    if (failSetTo == v) return base::New("set failed");
    value = v;
    return nullptr;
  }
  int value = 64;
  bool failGet = false;
  int failSetTo = -1;

 private:
  journal& j_;
};

// Each write is logged with its size and the fake's current hop limit, so "write 3 at 1" means a
// 3-byte write left while lowered; fail returns ErrClosed with 0 bytes written.
class sink final : public base::Writer {
 public:
  sink(journal& j, fakeOptions& o) : j_(j), o_(o) {}
  IoResult Write(ConstBytes d) override {
    j_.events.push_back("write " + std::to_string(d.size()) + " at " + std::to_string(o_.value));
    if (fail) return {0, base::ErrClosed};
    return {d.size(), nullptr};
  }
  bool fail = false;

 private:
  journal& j_;
  fakeOptions& o_;
};

// Write i has i bytes, so each journal entry tells which write it was. Index 2 lowers the third
// write (3 bytes). Index 5 lies past the 3 writes, so no hop-limit calls happen at all.
TEST(DisorderWriterTest, OneWriteLeavesWithHopLimitOne) {
  struct Case {
    int64_t index;
    int writes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 3, {"get", "set 1", "write 1 at 1", "set 64", "write 2 at 64", "write 3 at 64"}},
      {2, 4, {"write 1 at 64", "write 2 at 64", "get", "set 1", "write 3 at 1", "set 64", "write 4 at 64"}},
      {5, 3, {"write 1 at 64", "write 2 at 64", "write 3 at 64"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.index);
    journal j;
    auto opts = std::make_shared<fakeOptions>(j);
    sink s(j, *opts);
    auto w = NewWriter(s, opts, tc.index);
    std::vector<uint8_t> data(10);
    for (int i = 1; i <= tc.writes; ++i) {
      auto r = w->Write(ConstBytes(data.data(), i));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, static_cast<size_t>(i));
    }
    EXPECT_EQ(j.events, tc.want);
  }
}

TEST(DisorderWriterTest, Failures) {
  std::vector<uint8_t> data(4);
  {
    // Reading the hop limit fails: nothing is written, and the next write
    // tries again.
    journal j;
    auto opts = std::make_shared<fakeOptions>(j);
    sink s(j, *opts);
    auto w = NewWriter(s, opts, 0);
    // Set after the writer is made but before its first write, so only the first attempt fails.
    opts->failGet = true;
    auto r = w->Write(data);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), "failed to get the hop limit: get failed");
    opts->failGet = false;
    EXPECT_FALSE(w->Write(data).err);
    // Two "get" entries show the failed attempt did not use up the index; the second write was the
    // lowered one.
    EXPECT_EQ(j.events, (std::vector<std::string>{"get", "get", "set 1", "write 4 at 1", "set 64"}));
  }
  {
    journal j;
    auto opts = std::make_shared<fakeOptions>(j);
    sink s(j, *opts);
    auto w = NewWriter(s, opts, 0);
    opts->failSetTo = 1;
    auto r = w->Write(data);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), "failed to set the hop limit to 1: set failed");
    // Setting hop limit 1 failed, so nothing was written and no restore was tried.
    EXPECT_EQ(j.events, (std::vector<std::string>{"get", "set 1"}));
  }
  {
    // Restoring fails after a good write: the count stands, with the error.
    journal j;
    auto opts = std::make_shared<fakeOptions>(j);
    sink s(j, *opts);
    auto w = NewWriter(s, opts, 0);
    opts->failSetTo = 64;
    auto r = w->Write(data);
    // The 4 written bytes are reported along with the restore error.
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(r.err.Message(), "failed to set the hop limit 64: set failed");
  }
  {
    // A failed write while the hop limit is 1 still moves the counter.
    journal j;
    auto opts = std::make_shared<fakeOptions>(j);
    sink s(j, *opts);
    auto w = NewWriter(s, opts, 0);
    s.fail = true;
    // The write error comes back after the restore succeeds, and the next write goes out at 64.
    EXPECT_EQ(w->Write(data).err, base::ErrClosed);
    s.fail = false;
    EXPECT_FALSE(w->Write(data).err);
    EXPECT_EQ(j.events, (std::vector<std::string>{"get", "set 1", "write 4 at 1", "set 64", "write 4 at 64"}));
  }
}

TEST(DisorderDialerTest, ArgumentsAndWrappedConnections) {
  auto a = NewStreamDialer(nullptr, 0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "argument dialer must not be nil");
  auto b = NewStreamDialer(std::make_shared<transport::TCPDialer>(), -1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "disorder argument must be >= 0, got -1");

  // Above a transport that wraps the TCP connection every dial fails, and
  // the connection is closed, not leaked.
  auto ln = transport::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto providers = configurl::NewDefaultProviders();
  // The split layer's connection is not the socket itself, so disorder refuses it on every dial.
  auto d = providers->NewStreamDialer(base::Context::Background(), "split:5|disorder:0");
  ASSERT_TRUE(d) << d.error().Message();
  auto c = (*d)->DialStream(base::Context::Background(), (*ln)->Addr()->String());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "disorder strategy: expected base dialer to return TCPConn");
  // Accepting the connection the dial opened shows the TCP dial itself succeeded.
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer);
  uint8_t one;
  // A one-byte read gets EOF, showing the dialer closed its socket instead of keeping it open.
  EXPECT_EQ((*peer)->Read(base::Bytes(&one, 1)).err, base::ErrEOF);
}

}  // namespace
}  // namespace disorder
