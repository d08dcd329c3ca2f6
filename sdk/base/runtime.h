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
#include <functional>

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

// Runs `fn` on a helper thread, for calls that block the thread (getaddrinfo).
// Returns false (without running `fn`) when no thread could be started.
bool GoBlocking(std::function<void()> fn);

// Runs `fn` as a task on the caller's loop when the caller is a fiber or a
// loop (the two directions of a tunnel share a core); otherwise as Go does.
bool GoNear(std::function<void()> fn);

// Runs `fn` on a fiber and waits for it; runs it directly when the runtime is
// not running or the caller is a fiber already.
void RunInFiber(const std::function<void()>& fn);

// Counters for tests and diagnostics.
struct RuntimeStats {
  size_t fibers = 0;       // fibers alive
  size_t stacksCached = 0; // stacks kept for reuse
};
RuntimeStats GetRuntimeStats();

}  // namespace base
