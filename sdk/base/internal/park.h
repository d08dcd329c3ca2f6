// Parking and descriptor readiness: the pieces under base's locks and the
// sockets' blocking calls. Whoever calls them, a fiber of the runtime or a
// plain thread, waits the way that suits it: a fiber gives its loop back, a
// thread blocks.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/base/clock.h"

namespace base::internal {

struct Fiber;
struct ThreadParker;

// A handle on whoever is waiting. Unpark may come from any thread, before
// or during the wait; Park then returns (at once if it came first).
class Parker {
 public:
  void Unpark() const;
  bool operator==(const Parker& o) const { return f_ == o.f_ && t_ == o.t_; }
  // Whether the waiter is a fiber (else a thread, which may be a loop's).
  bool IsFiber() const { return f_ != nullptr; }

 private:
  friend Parker Self();
  Fiber* f_ = nullptr;
  ThreadParker* t_ = nullptr;
};

// The caller's parker.
Parker Self();
// Waits until unparked. May return early: callers re-check their condition.
void Park();
// As Park, or until `t` (steady clock) passes.
void ParkUntil(TimePoint t);

// Readiness of a non-blocking descriptor for fibers. A descriptor is
// registered once (edge-triggered) with one loop; waiters on any loop are
// woken from there.
struct PollDesc;
enum PollDir { kPollRead = 0, kPollWrite = 1 };

// nullptr when the runtime is not running.
PollDesc* PollOpen(int fd);
// Unregisters before the descriptor is closed. The record is kept for reuse,
// so an event already taken by the loop only causes a spurious wake-up.
void PollClose(PollDesc* pd);

// Moves the registration to the calling fiber's loop (no-op on a thread
// or when it is there already), so that its wake-ups come from there.
void PollFollow(PollDesc* pd);

// One wait on `dir`: returns at once when an edge came since the last wait,
// otherwise parks until readiness, PollWake, or `deadline` (zero: none).
// `armed` is called once the waiter is registered (so a wake-up from now on
// reaches it) and before the caller parks; the socket uses it to drop its own
// lock.
void PollWait(PollDesc* pd, PollDir dir, TimePoint deadline, const std::function<void()>& armed);
// Wakes every waiter and takes the readiness callback, which the caller
// runs after dropping its locks (close or a deadline change).
std::function<void()> PollWake(PollDesc* pd);
// Keeps `fn` until the descriptor becomes readable (or PollWake). Clears the
// read edge first, so the caller must check readability itself afterwards
// (PollTakeReadable) for data that came before. With `takeEdge`, an edge
// seen since the last wait is taken instead (returns true, `fn` not kept):
// right after PollOpen an edge can only be the registration's own report.
bool PollSetReadable(PollDesc* pd, std::function<void()>& fn, bool takeEdge = false);
// Takes the pending readiness callback back (empty if it already ran).
std::function<void()> PollTakeReadable(PollDesc* pd);

// Read edges the loop has taken for the descriptor so far. A reader notes
// the count before a read that drains the socket (a short read); any data
// that comes later makes a new edge.
uint64_t PollReadEdges(PollDesc* pd);
// As PollSetReadable for a socket drained right after `edges` was noted:
// keeps `fn` without a look at the socket, unless an edge came since or the
// peer's end (or an error) was reported once, which stays pending without
// another edge; then returns true and keeps nothing.
bool PollSetReadableAfterDrain(PollDesc* pd, std::function<void()>& fn, uint64_t edges);

// The stream socket's receive low-water mark (SO_RCVLOWAT), which its
// readiness follows: above one byte, the kernel reports the socket readable
// only once that many bytes wait (or its end, or an error), so a reader of
// a bulk stream is woken once per large batch instead of per arriving
// segment. The reader sets it; a readiness callback kept while the mark is
// raised also lowers it back to one byte after kLowatWait (which the kernel
// reports as readiness if anything waits), so bytes below the mark, as at
// the end of a burst, wait no longer than that.
inline constexpr Duration kLowatWait = std::chrono::milliseconds(1);
void PollSetLowat(PollDesc* pd, int bytes);
int PollLowat(PollDesc* pd);

}  // namespace base::internal
