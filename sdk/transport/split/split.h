// Stream splitting: the bytes written on a connection reach the inner
// connection in separate writes, cut at chosen byte counts. Over a direct TCP
// connection (write coalescing off) each such write of up to one segment's
// size leaves as a TCP segment of its own, so the first bytes of a stream can
// be spread over several small segments. Reading is not affected.
//
// A plan such as `2,3*5` cuts 2 bytes, then three segments of 5 bytes, and
// lets everything after that pass unchanged. Every connection of a dialer is
// cut by the whole plan from its own first byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/transport.h"

namespace split {

// One entry of a plan: Count segments of Bytes bytes each.
struct RepeatedSplit {
  int64_t Count = 0;
  int64_t Bytes = 0;
};

// Yields the length of the next segment; 0 means no further split point
// (and stays 0). Never negative.
using SplitIterator = std::function<int64_t()>;

// Makes the iterator of one connection; called once per dialed connection.
using SplitIteratorFactory = std::function<SplitIterator()>;

// An iterator over `splits` in order; entries whose Count or Bytes is not
// positive are dropped. `2, 3*5` yields 2, 5, 5, 5, 0, 0, ... Safe to call
// from several threads (lengths are handed out under a lock).
SplitIterator NewRepeatedSplitIterator(std::vector<RepeatedSplit> splits);

// A factory that gives every connection a fresh iterator over `splits`.
SplitIteratorFactory RepeatedSplitPlan(std::vector<RepeatedSplit> splits);

// A dialer whose connections write through NewWriter with an iterator of
// their own from `nextSplit`. Fails with "argument dialer must not be nil"
// and "argument nextSplit must not be nil".
base::Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer,
                                                         SplitIteratorFactory nextSplit);

// Wraps `writer` (which must outlive the result): writes are cut at the
// lengths drawn from `nextSegmentLength`, the first drawn at once. Split
// points count across writes; two writes are never merged, and no byte is
// copied. When `writer` offers the bulk-copy fast path (base::ReaderFrom),
// so does the result, one segment at a time while split points remain.
// Used by one writing thread at a time.
std::shared_ptr<base::Writer> NewWriter(base::Writer& writer, SplitIterator nextSegmentLength);

}  // namespace split
