/*
 * Cuts the bytes written to a stream into separate inner writes, at lengths drawn from an iterator
 * that each connection gets for itself. splitWriter counts down, across writes, the bytes left
 * before the next split point. splitWriterReaderFrom does the same for bulk copies, passing the
 * inner copy a LimitedReader capped at that count. NewWriter picks the variant by the inner
 * writer's type, and splitDialer makes one writer per dialed connection.
 */
#include "sdk/transport/split/split.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "sdk/base/task.h"

namespace split {

namespace {

// At most `remaining` bytes of `src`, then end of stream.
class LimitedReader final : public base::Reader {
 public:
  LimitedReader(base::Reader& src, int64_t remaining) : src_(src), remaining_(remaining) {}
  base::IoResult Read(base::Bytes buf) override {
    // Once the cap is spent the source is not read again, so the inner copy sees end of stream at
    // the segment's end even when the source holds more.
    if (remaining_ <= 0) return {0, base::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    base::IoResult r = src_.Read(buf);
    remaining_ -= static_cast<int64_t>(r.n);
    return r;
  }

 private:
  base::Reader& src_;
  int64_t remaining_;
};

class splitWriter : public base::Writer {
 public:
  // A null iterator acts as an empty plan, and a negative first length is clamped, so that 0 alone
  // means no split point.
  splitWriter(base::Writer& writer, SplitIterator next) : writer_(writer), nextSegmentLength_(std::move(next)) {
    if (!nextSegmentLength_) nextSegmentLength_ = [] { return int64_t{0}; };
    nextSplitBytes_ = std::max<int64_t>(0, nextSegmentLength_());
  }

  base::IoResult Write(base::ConstBytes data) override {
    size_t total = 0;
    // The test is strict: data exactly as long as the remaining count goes out in the single write
    // below and still reaches the split point. With the plan 2,3*5, writes of 3 and then 100 bytes
    // give inner writes of 2, 1 and then 4, 5, 5, 86.
    while (nextSplitBytes_ > 0 && static_cast<uint64_t>(nextSplitBytes_) < data.size()) {
      auto segment = data.first(static_cast<size_t>(nextSplitBytes_));
      base::IoResult r = writer_.Write(segment);
      advance(static_cast<int64_t>(r.n));
      total += r.n;
      if (r.err) return {total, r.err};
      // The loop stops at a short write, because the next segment would start at the wrong byte.
      if (r.n != segment.size()) return {total, base::ErrShortWrite};
      data = data.subspan(r.n);
    }
    // Reached with no split point left, or with data no longer than the remaining count. The count
    // is therefore never overshot, and a zero-length write is still passed on.
    base::IoResult r = writer_.Write(data);
    advance(static_cast<int64_t>(r.n));
    return {total + r.n, r.err};
  }

 protected:
  void advance(int64_t n) {
    if (nextSplitBytes_ == 0) return;
    nextSplitBytes_ -= n;
    // Callers never pass more than the remaining count, so this fires exactly at a split point and
    // draws the next length at once.
    if (nextSplitBytes_ <= 0) nextSplitBytes_ = std::max<int64_t>(0, nextSegmentLength_());
  }

  base::Writer& writer_;
  // Bytes still to go before the next split point; 0 once none remains.
  int64_t nextSplitBytes_ = 0;
  SplitIterator nextSegmentLength_;
};

// The bulk-copy variant: the inner connection's own copy path, limited to
// one segment at a time while split points remain.
class splitWriterReaderFrom final : public splitWriter, public base::ReaderFrom {
 public:
  splitWriterReaderFrom(base::Writer& writer, base::ReaderFrom& rf, SplitIterator next)
      : splitWriter(writer, std::move(next)), rf_(rf) {}

  base::CopyResult ReadFrom(base::Reader& src) override {
    base::CopyResult res;
    while (nextSplitBytes_ > 0) {
      const int64_t limit = nextSplitBytes_;
      LimitedReader segment(src, limit);
      base::CopyResult c = rf_.ReadFrom(segment);
      advance(c.n);
      res.n += c.n;
      if (c.err) {
        res.err = c.err;
        return res;
      }
      // A segment shorter than its limit means the source reached end of stream, so the unlimited
      // copy below is skipped.
      if (c.n < limit) return res;  // the source has ended
    }
    base::CopyResult c = rf_.ReadFrom(src);
    advance(c.n);
    res.n += c.n;
    res.err = c.err;
    return res;
  }

 private:
  base::ReaderFrom& rf_;
};

// Held by a shared_ptr, so every copy of the iterator's function draws from the same counts.
struct RepeatedSplitState {
  base::Mutex mu;
  std::deque<RepeatedSplit> splits;
};

class splitDialer final : public transport::StreamDialer {
 public:
  splitDialer(transport::StreamDialerPtr dialer, SplitIteratorFactory nextSplit)
      : dialer_(std::move(dialer)), nextSplit_(std::move(nextSplit)) {}

  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view addr) override {
    auto conn = dialer_->DialStream(ctx, addr);
    if (!conn) return conn;
    // Each connection gets a fresh iterator and is cut from its own first byte. No iterator is
    // made for a failed dial.
    SplitIterator it = nextSplit_();
    if (!it) it = [] { return int64_t{0}; };
    // The writer keeps a reference to the connection object, which stays in place when its owning
    // pointer moves into WrapConn.
    auto writer = NewWriter(**conn, std::move(it));
    return transport::WrapConn(std::move(*conn), nullptr, std::move(writer));
  }

 private:
  const transport::StreamDialerPtr dialer_;
  const SplitIteratorFactory nextSplit_;
};

}  // namespace

SplitIterator NewRepeatedSplitIterator(std::vector<RepeatedSplit> splits) {
  auto state = std::make_shared<RepeatedSplitState>();
  for (const RepeatedSplit& s : splits) {
    if (s.Count > 0 && s.Bytes > 0) state->splits.push_back(s);
  }
  return [state]() -> int64_t {
    std::lock_guard<base::Mutex> lk(state->mu);
    if (state->splits.empty()) return 0;
    RepeatedSplit& first = state->splits.front();
    int64_t n = first.Bytes;
    if (--first.Count == 0) state->splits.pop_front();
    return n;
  };
}

SplitIteratorFactory RepeatedSplitPlan(std::vector<RepeatedSplit> splits) {
  return [splits = std::move(splits)] { return NewRepeatedSplitIterator(splits); };
}

base::Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                         SplitIteratorFactory nextSplit) {
  if (!dialer) return base::Fail(base::New("argument dialer must not be nil"));
  if (!nextSplit) return base::Fail(base::New("argument nextSplit must not be nil"));
  return std::make_shared<splitDialer>(std::move(dialer), std::move(nextSplit));
}

std::shared_ptr<base::Writer> NewWriter(base::Writer& writer, SplitIterator nextSegmentLength) {
  if (auto* rf = dynamic_cast<base::ReaderFrom*>(&writer)) {
    return std::make_shared<splitWriterReaderFrom>(writer, *rf, std::move(nextSegmentLength));
  }
  return std::make_shared<splitWriter>(writer, std::move(nextSegmentLength));
}

}  // namespace split
