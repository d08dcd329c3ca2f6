/*
 * Recycles byte buffers of one length: Pool hands out an idle buffer or allocates a new
 * zero-filled one, and keeps returned buffers up to kMaxIdle. LazySlice holds at most one buffer
 * from its pool, taken by Acquire and returned by Release.
 */
#include "sdk/internal/slicepool/slicepool.h"

#include <cstdio>
#include <cstdlib>

namespace slicepool {

namespace {

// Invariant violations, never caused by input: stop at once rather than
// hand the same buffer to two users.
[[noreturn]] void Abort(const char* msg) {
  std::fprintf(stderr, "slicepool: %s\n", msg);
  std::abort();
}

}  // namespace

size_t Pool::Idle() {
  std::lock_guard<base::ShortMutex> lk(mu_);
  return free_.size();
}

std::unique_ptr<uint8_t[]> Pool::get() {
  // Counts every buffer handed out, whether reused or new.
  outstanding_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<base::ShortMutex> lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Only new buffers are zero-filled; reused ones keep their old bytes.
  return std::make_unique<uint8_t[]>(len_);  // zero-filled
}

void Pool::put(std::unique_ptr<uint8_t[]> b) {
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard<base::ShortMutex> lk(mu_);
  // Past kMaxIdle, the buffer is freed when b goes out of scope.
  if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
}

base::Bytes LazySlice::Acquire() {
  if (slice_) Abort("buffer already acquired");
  slice_ = pool_->get();
  sliceLen_ = pool_->len();
  return base::Bytes(slice_.get(), sliceLen_);
}

void LazySlice::Release() {
  if (!slice_) return;
  if (sliceLen_ != pool_->len()) Abort("Buffer length mismatch");
  pool_->put(std::move(slice_));
  slice_ = nullptr;
}

}  // namespace slicepool
