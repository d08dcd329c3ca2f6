/*
 * Checks split writers, iterators and dialers against recording sinks. Each case writes or
 * bulk-copies patterned bytes through NewWriter, then compares the lengths of the inner writes
 * with the expected cuts and the bytes received with those sent. Contract suites run the split
 * dialer over TCP and a split writer over an in-memory pipe. Concurrent tests check that a shared
 * iterator hands out each length once and that every dialed connection is cut by the whole plan.
 */
#include "sdk/transport/split/split.h"

#include <gtest/gtest.h>

#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/conntest/fake.h"
#include "sdk/transport/conntest/writer.h"
#include "sdk/transport/pipe.h"

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/tcp.h"

namespace split {
namespace {

using base::ConstBytes;
using base::IoResult;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  // The seed makes each op's bytes differ, and the i/251 term keeps the pattern from repeating
  // every 256 bytes, so a lost or reordered byte shows in the comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

using conntest::CopyingWriter;
using conntest::RecordingWriter;
using Op = conntest::WriteStep;

// Over TCP (bulk-copy variant) and over an in-memory pipe (plain writer).
const bool kSplitContract = conntest::RegisterContractTests(
    "Split", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
      // One static dialer serves every dial of the suite; RepeatedSplitPlan still gives each
      // connection its own iterator.
      static const auto dialer = *NewStreamDialer(std::make_shared<transport::TCPDialer>(),
                                                  RepeatedSplitPlan({{1, 1}, {3, 2}, {2, 1000}}));
      return dialer->DialStream(ctx, addr);
    }));
const bool kSplitPipeContract = conntest::RegisterContractTests(
    "SplitOverPipe", [](const base::Context&) -> base::Result<conntest::Pair> {
      auto [a, b] = transport::Pipe();
      // One iterator for the single writer of this pair.
      auto w = NewWriter(*a, NewRepeatedSplitIterator({{1, 1}, {3, 2}}));
      return conntest::Pair{transport::WrapConn(std::move(a), nullptr, std::move(w)), std::move(b)};
    });

TEST(SplitWriterTest, WritesAndCopiesAreCutAtThePlan) {
  // The plan `2,3*5`: 2 bytes, then three segments of 5.
  const std::vector<RepeatedSplit> plan = {{1, 2}, {3, 5}};
  struct Case {
    const char* name;
    std::vector<RepeatedSplit> plan;
    std::vector<Op> ops;
    std::vector<size_t> want;
  };
  // Traced for "bulk copy then write": the copy of 9 gives 2 and 5, then a segment limited to 5
  // ends after 2 as the source ends. The write of 20 continues the count with 3, then 5, then 12
  // once the plan is used up.
  const Case cases[] = {
      {"one large write", plan, {{100}}, {2, 5, 5, 5, 83}},
      {"split points count across writes", plan, {{3}, {100}}, {2, 1, 4, 5, 5, 86}},
      {"a write that ends at a split point draws the next at once", plan, {{2}, {5}, {1}}, {2, 5, 1}},
      {"writes shorter than a segment are never merged", plan, {{1}, {1}, {1}}, {1, 1, 1}},
      {"after the plan everything passes", plan, {{17}, {40}, {1}}, {2, 5, 5, 5, 40, 1}},
      {"bulk copy", plan, {{100, true}}, {2, 5, 5, 5, 83}},
      {"bulk copy from a short source", {{1, 10}}, {{4, true}, {10}}, {4, 6, 4}},
      {"bulk copy reading in small pieces", {{1, 10}}, {{12, true, 3}}, {3, 3, 3, 1, 2}},
      {"write then bulk copy", plan, {{3}, {20, true}}, {2, 1, 4, 5, 5, 6}},
      {"bulk copy then write", plan, {{9, true}, {20}}, {2, 5, 2, 3, 5, 12}},
      {"non-positive entries are dropped", {{0, 5}, {3, 0}, {-1, 4}, {1, -3}, {2, 3}}, {{10}}, {3, 3, 4}},
      {"no plan", {}, {{100}, {3, true}}, {100, 3}},
      {"empty write", plan, {{0}, {3}}, {0, 2, 1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CopyingWriter sink;
    auto w = NewWriter(sink, NewRepeatedSplitIterator(tc.plan));
    // CopyingWriter offers the bulk-copy path, so every case runs through splitWriterReaderFrom.
    ASSERT_NE(dynamic_cast<base::ReaderFrom*>(w.get()), nullptr);
    std::vector<uint8_t> sent;
    uint8_t seed = 0;
    for (const Op& op : tc.ops) {
      auto data = Pattern(op.n, seed++);
      sent.insert(sent.end(), data.begin(), data.end());
      ASSERT_NO_FATAL_FAILURE(conntest::TakeStep(*w, sink, data, op));
    }
    EXPECT_EQ(sink.Lengths(), tc.want);
    // Whatever the cuts, every byte arrives once and in order.
    EXPECT_EQ(sink.All(), sent);
  }
}

TEST(SplitWriterTest, PlainSinkGetsPlainWriter) {
  RecordingWriter sink;
  auto w = NewWriter(sink, NewRepeatedSplitIterator({{2, 3}}));
  EXPECT_EQ(dynamic_cast<base::ReaderFrom*>(w.get()), nullptr);
  auto data = Pattern(10);
  EXPECT_EQ(w->Write(data).n, 10u);
  EXPECT_EQ(sink.Lengths(), (std::vector<size_t>{3, 3, 4}));
}

TEST(SplitWriterTest, InnerWriteErrorReturnsWhatWentOut) {
  RecordingWriter sink;
  sink.failAt = 2;  // the third inner write fails
  auto w = NewWriter(sink, NewRepeatedSplitIterator({{1, 2}, {3, 5}}));
  auto r = w->Write(Pattern(100));
  EXPECT_EQ(r.err, base::ErrClosed);
  // The writes of 2 and 5 went out, so 7 bytes are reported along with the third write's error.
  // The failed write is not among the recorded lengths.
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(sink.Lengths(), (std::vector<size_t>{2, 5}));
}

TEST(SplitIteratorTest, YieldsThePlanThenZeroForEver) {
  auto it = NewRepeatedSplitIterator({{1, 2}, {3, 5}});
  std::vector<int64_t> got;
  for (int i = 0; i < 7; ++i) got.push_back(it());
  EXPECT_EQ(got, (std::vector<int64_t>{2, 5, 5, 5, 0, 0, 0}));
}

TEST(SplitIteratorTest, SharedIteratorHandsOutEveryLengthOnce) {
  // Four tasks draw 8000 lengths at once; a length lost or handed out twice would change the count
  // or the sum of 12000.
  auto it = NewRepeatedSplitIterator({{4000, 1}, {4000, 2}});
  std::atomic<int64_t> sum{0}, count{0};
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(std::make_unique<base::Task>());
      tasks.back()->Start([&] {
        for (int64_t n; (n = it()) != 0;) {
          sum += n;
          ++count;
        }
      });
    }
  }
  // The counts are read only after the block holding the tasks has ended.
  EXPECT_EQ(count.load(), 8000);
  EXPECT_EQ(sum.load(), 4000 * 1 + 4000 * 2);
}

TEST(SplitDialerTest, EveryConnectionIsCutByTheWholePlan) {
  std::atomic<int> dials{0};
  base::Mutex mu;
  std::vector<conntest::FakeConn*> conns;
  auto inner = std::make_shared<transport::FuncStreamDialer>(
      [&](const base::Context&, std::string_view addr) -> base::Result<transport::StreamConnPtr> {
        ++dials;
        // A failing address; DialStream returns the inner error as it is.
        if (addr == "fail:1") return base::Fail(base::New("refused"));
        auto c = std::make_unique<conntest::FakeConn>();
        // Dials run concurrently, so the list of made connections is locked.
        std::lock_guard<base::Mutex> lk(mu);
        conns.push_back(c.get());
        return transport::StreamConnPtr(std::move(c));
      });
  auto d = NewStreamDialer(inner, RepeatedSplitPlan({{1, 2}, {3, 5}}));
  ASSERT_TRUE(d);
  // A failed dial changes nothing for later connections.
  auto failed = (*d)->DialStream(base::Context::Background(), "fail:1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "refused");

  // Many connections at once, long after the first ones used up "their"
  // lengths: each is cut the same way.
  constexpr int kConns = 16;
  // Holds the wrapped connections, so the FakeConn pointers in conns stay valid until they are
  // checked.
  std::vector<transport::StreamConnPtr> opened(kConns);
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < kConns; ++i) {
      tasks.push_back(std::make_unique<base::Task>());
      tasks.back()->Start([&, i] {
        auto c = (*d)->DialStream(base::Context::Background(), "example.com:443");
        ASSERT_TRUE(c);
        auto data = Pattern(100);
        EXPECT_EQ((*c)->Write(data).n, 100u);
        opened[i] = std::move(*c);
      });
    }
  }
  ASSERT_EQ(conns.size(), static_cast<size_t>(kConns));
  for (conntest::FakeConn* c : conns) {
    std::vector<size_t> lengths;
    for (const auto& w : c->Writes()) lengths.push_back(w.size());
    // Each connection has a fresh iterator, so it gets 2, 5, 5, 5 and then the remaining 83 bytes
    // in one write.
    EXPECT_EQ(lengths, (std::vector<size_t>{2, 5, 5, 5, 83}));
  }
}

TEST(SplitDialerTest, ArgumentErrors) {
  auto inner = std::make_shared<transport::TCPDialer>();
  auto a = NewStreamDialer(nullptr, RepeatedSplitPlan({}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "argument dialer must not be nil");
  auto b = NewStreamDialer(inner, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "argument nextSplit must not be nil");
}

}  // namespace
}  // namespace split
