// Pools of fixed-size byte buffers, so that hot paths borrow a buffer for
// the time data moves instead of allocating (or holding) one per operation.
//
// A `Pool` hands out buffers of exactly one length and is safe for
// concurrent use. A `LazySlice` is a handle that holds at most one borrowed
// buffer; it belongs to one thread at a time. Buffers come back with
// whatever their previous user left in them.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/base/io.h"
#include "sdk/base/task.h"

namespace slicepool {

class Pool {
 public:
  explicit Pool(size_t sliceLen) : len_(sliceLen) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The length of every buffer of this pool.
  size_t len() const { return len_; }
  // Buffers currently idle on the free list (for tests and diagnostics).
  size_t Idle();
  // Buffers handed out and not given back yet (for tests and diagnostics).
  size_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

 private:
  friend class LazySlice;
  std::unique_ptr<uint8_t[]> get();
  void put(std::unique_ptr<uint8_t[]> b);

  // Idle buffers beyond this many are freed rather than kept: a burst of
  // traffic must not pin its peak memory for the life of the process.
  static constexpr size_t kMaxIdle = 64;

  base::ShortMutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  std::atomic<size_t> outstanding_{0};
  const size_t len_;
};

// A pool whose buffers are `sliceLen` bytes long.
inline Pool MakePool(size_t sliceLen) { return Pool(sliceLen); }

class LazySlice {
 public:
  explicit LazySlice(Pool& pool) : pool_(&pool) {}
  ~LazySlice() { Release(); }
  LazySlice(const LazySlice&) = delete;
  LazySlice& operator=(const LazySlice&) = delete;

  // Borrows a buffer of the pool's length. Acquiring while a buffer is held
  // is a programming error and aborts ("buffer already acquired").
  base::Bytes Acquire();
  // Gives the buffer back; nothing happens when none is held.
  void Release();
  bool Held() const { return slice_ != nullptr; }

 private:
  Pool* pool_;
  std::unique_ptr<uint8_t[]> slice_;
  size_t sliceLen_ = 0;
};

}  // namespace slicepool
