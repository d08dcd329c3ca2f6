// Test support for the writers that cut what they pass on (split, tlsfrag):
// a sink that records each write it gets, the same with a bulk copy as a TCP
// connection has one, a source read in chunks, and the steps a test takes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdk/base/io.h"

namespace conntest {

// Records each write; fails every write from the `failAt`-th (0-based) on
// when that is set.
class RecordingWriter : public base::Writer {
 public:
  base::IoResult Write(base::ConstBytes d) override {
    if (failAt >= 0 && static_cast<int>(writes.size()) >= failAt) return {0, base::ErrClosed};
    writes.emplace_back(d.begin(), d.end());
    return {d.size(), nullptr};
  }
  // The length of each write, in order.
  std::vector<size_t> Lengths() const {
    std::vector<size_t> v;
    for (const auto& w : writes) v.push_back(w.size());
    return v;
  }
  // Every write's bytes, joined.
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> v;
    for (const auto& w : writes) v.insert(v.end(), w.begin(), w.end());
    return v;
  }

  std::vector<std::vector<uint8_t>> writes;
  int failAt = -1;
};

// A RecordingWriter with a bulk copy that reads the source `readSize` bytes
// at a time and writes each read as one write, as a TCP connection's does.
class CopyingWriter : public RecordingWriter, public base::ReaderFrom {
 public:
  base::CopyResult ReadFrom(base::Reader& src) override {
    std::vector<uint8_t> buf(readSize);
    return base::CopyBuffer(static_cast<RecordingWriter&>(*this), src, buf);
  }

  size_t readSize = 32 * 1024;
};

// Hands out `data` in reads of at most `chunk` bytes.
class ChunkedReader final : public base::Reader {
 public:
  ChunkedReader(base::ConstBytes data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::IoResult Read(base::Bytes buf) override {
    if (data_.empty()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), chunk_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return {n, nullptr};
  }

 private:
  base::ConstBytes data_;
  size_t chunk_;
};

// One step on a writer under test: a plain write of `n` bytes, or (copy) a
// bulk copy from a source of `n` bytes read `chunk` bytes at a time.
struct WriteStep {
  size_t n;
  bool copy = false;
  size_t chunk = 32 * 1024;
};

// Takes `step` on `w` with `data` (its `n` bytes) and expects all of it to
// go in. A copy needs `w` to offer one; `sink`, below it, reads the copy's
// source in the step's chunks.
inline void TakeStep(base::Writer& w, CopyingWriter& sink, base::ConstBytes data, const WriteStep& step) {
  if (!step.copy) {
    base::IoResult r = w.Write(data);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, data.size());
    return;
  }
  auto* rf = dynamic_cast<base::ReaderFrom*>(&w);
  ASSERT_NE(rf, nullptr) << "the writer offers no bulk copy";
  sink.readSize = step.chunk;
  ChunkedReader src(data, step.chunk);
  base::CopyResult c = rf->ReadFrom(src);
  EXPECT_FALSE(c.err) << c.err.Message();
  EXPECT_EQ(c.n, static_cast<int64_t>(data.size()));
}

}  // namespace conntest
