// What the stream and the datagram contract suites share: each case is a
// function of its test, run on a pair that the suite's factory makes fresh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/base/task.h"

namespace conntest::suite {

// Deterministic bytes, different per seed, so a transfer is checked byte
// for byte without keeping a copy.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

inline std::string ErrText(const base::Error& e) { return e ? e.Message() : "nil"; }

// Runs `fn` on a task and waits up to `limit`; on a hang, closes the pair so
// the task comes back, and fails the test.
template <class Pair>
void Within(Pair& p, std::chrono::milliseconds limit, const char* what, const std::function<void()>& fn) {
  base::Event done;
  base::Task t;
  ASSERT_TRUE(t.Start([&] {
    fn();
    done.Notify();
  }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  if (done.Wait(ctx)) {
    ADD_FAILURE() << what << ": still blocked after " << limit.count() << " ms";
    if (p.conn) (void)p.conn->Close();
    if (p.peer) (void)p.peer->Close();
  }
  cancel();
  t.Join();
}

// One case of a suite, with the suite's factory and options.
template <class Pair, class Options>
class Case : public ::testing::Test {
 public:
  using Factory = std::function<base::Result<Pair>(const base::Context& ctx)>;
  using Body = std::function<void(Case&)>;

  Case(Factory make, Options opts, Body body) : make_(std::move(make)), opts_(std::move(opts)), body_(std::move(body)) {}

  void TestBody() override { body_(*this); }

  // A fresh pair, or a failure (and false).
  bool Open(Pair& p) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto r = make_(ctx);
    cancel();
    if (!r) {
      ADD_FAILURE() << "making the pair: " << r.error().Message();
      return false;
    }
    p = std::move(*r);
    return true;
  }

  const Options& opts() const { return opts_; }

  // Registers every case as "<suite>.<case name>"; returns true so that it
  // can initialise a static.
  static bool Register(const std::string& suite, const std::vector<std::pair<const char*, Body>>& cases,
                       Factory make, Options opts) {
    for (const auto& [name, body] : cases) {
      ::testing::RegisterTest(suite.c_str(), name, nullptr, nullptr, __FILE__, __LINE__,
                              [make, opts, body = body]() -> ::testing::Test* { return new Case(make, opts, body); });
    }
    return true;
  }

 private:
  Factory make_;
  Options opts_;
  Body body_;
};

}  // namespace conntest::suite
