// The fiber runtime: tasks as stackful fibers on one epoll loop per core.
//
// Until StartRuntime is called every task is an operating-system thread and
// nothing here changes that. Once it runs, Go and Task start fibers; a fiber
// whose read or write would block gives its loop to the next fiber and is
// resumed when its descriptor is ready, its deadline passes, or Close or a
// deadline change wakes it through its loop's queue. Locks and conditions
// of task.h park fibers the same way. Threads that are not fibers (main,
// tests, helper threads) may call everything and simply block.
//
// A fiber runs on one loop for its whole life. Its stack is small (64 KiB
// of address space behind a guard page, of which only touched pages are
// resident), so library code keeps large buffers off the stack, and calls
// that block the thread itself (name lookups, file I/O) go to GoBlocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sdk/base/clock.h"

namespace base {

// Starts `loops` event loops (0: one per available core). Called once, early,
// by a program; later calls do nothing. The loops run until the process ends.
void StartRuntime(int loops = 0);
bool RuntimeRunning();
// Whether the caller runs on a fiber.
bool InFiber();
// Lets the other fibers of the caller's loop run before going on (a long
// copy between fast peers would otherwise keep its loop to itself). Does
// nothing on a thread that is not a fiber.
void Yield();
// A long-running fiber's share of its loop. A copy loop, a protocol pump or
// a message reader counts the bytes each step moved; once it has moved
// `bytes`, or has run for `time`, since its fiber was last resumed
// (whichever comes first), Spend yields the loop, so that the loop's other
// fibers, new readiness and due timers are served while bulk data moves.
// Small reads count by the time they take: a source that always has a
// little data cannot keep the loop to itself either. Outside a fiber it
// never yields.
class Budget {
 public:
  static constexpr size_t kBytes = 128 * 1024;
  static constexpr Duration kTime = std::chrono::milliseconds(1);

  explicit Budget(size_t bytes = kBytes, Duration time = kTime) : bytes_(bytes), time_(time) {}
  // Counts `n` bytes of work just done (0 for a step that moved nothing);
  // returns whether it yielded.
  bool Spend(size_t n);

 private:
  const size_t bytes_;
  const Duration time_;
  size_t used_ = 0;
  uint64_t turn_ = 0;  // the fiber's resume count when used_ was counted from 0
};

// Moves the calling fiber to the next loop in turn (an accept loop that
// serves each connection on its own loop spreads them this way). The
// descriptors it waits on next follow it there. Does nothing on a thread
// that is not a fiber, or with one loop.
void MoveToNextLoop();
// Gives back the resident pages of the caller's fiber stack below the
// current frame (deeper calls made earlier left them behind), before a long
// wait. Does nothing on a thread that is not a fiber.
void TrimStack();
// Number of loops (0 when the runtime is not running).
int RuntimeLoops();

// The most fibers that may live at once (0 when the runtime is not
// running). Every stack costs the kernel two memory mappings (the stack and
// its guard page), so the ceiling follows from the system's limit on
// mappings per process (vm.max_map_count), less a share for everything
// else. Past it, starting a task fails cleanly: servers derive their
// connection caps from it as from the descriptor limit.
size_t FiberLimit();
// Lowers (or restores) the ceiling; 0 goes back to the one the system
// allows. For tests that show behaviour at the ceiling without exhausting
// the machine, and for programs with a stack budget of their own.
void SetFiberLimit(size_t n);
// The connections a server may hold under that ceiling: one fiber each
// while a connection waits for or serves a request, and a quarter of the
// ceiling kept for the second direction of busy tunnels, protocol pumps and
// timer callbacks. No limit (SIZE_MAX) when the runtime is not running.
size_t MaxConnsForFibers();

// Runs `fn` on a helper thread, for calls that block the thread (getaddrinfo).
// Returns false (without running `fn`) when no thread could be started.
bool GoBlocking(std::function<void()> fn);

// Runs `fn` as a task on the caller's loop when the caller is a fiber or a
// loop (the two directions of a tunnel share a core); otherwise as Go does.
bool GoNear(std::function<void()> fn);

// Runs `fn` on a fiber and waits for it; runs it directly when the runtime is
// not running or the caller is a fiber already.
void RunInFiber(const std::function<void()>& fn);

// An exception that escapes a task ends that task, never its loop or the
// process. Its text goes to the hook a program sets (its logger); the
// library itself writes nothing. Set once, early; the hook must not block.
void SetUncaughtHook(std::function<void(const std::string& msg)> hook);
// The text of the exception being handled; call only in a catch block, and
// report it after the block (a fiber must not switch inside one).
std::string CurrentExceptionText();
// Passes `msg` to the hook, if any.
void ReportUncaught(const std::string& msg);

// Counters for tests and diagnostics.
struct RuntimeStats {
  size_t fibers = 0;       // fibers alive
  size_t stacksCached = 0; // stacks kept for reuse
  size_t timers = 0;       // records in the loops' timer heaps (live and not yet swept)
};
RuntimeStats GetRuntimeStats();

}  // namespace base
