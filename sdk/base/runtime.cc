#include "sdk/base/runtime.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "sdk/base/internal/park.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVIK_ASAN 1
#endif
#endif
#ifdef HALVIK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace base {

namespace internal {
// Operating-system threads from task.cc's pool.
bool StartThread(std::function<void()> fn);
}  // namespace internal

namespace internal {

namespace fc = boost::context::detail;

namespace {

constexpr size_t kPage = 4096;
#ifdef HALVIK_ASAN
// Instrumented frames are several times larger.
constexpr size_t kFiberStack = 256 * 1024;
#else
constexpr size_t kFiberStack = 64 * 1024;
#endif
// Stacks of finished fibers kept for the next ones (their touched pages stay
// resident, so only a few).
constexpr size_t kStackCache = 32;

struct Stack {
  char* map = nullptr;  // the mapping; its lowest page is the guard
  size_t size = 0;      // of the whole mapping
  char* Bottom() const { return map + kPage; }
  size_t Usable() const { return size - kPage; }
  char* Top() const { return map + size; }
};

Stack MapStack(size_t usable) {
  size_t total = ((usable + kPage - 1) / kPage) * kPage + kPage;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED) return {};
  if (mprotect(p, kPage, PROT_NONE) != 0) {
    munmap(p, total);
    return {};
  }
  return {static_cast<char*>(p), total};
}

class StackPool {
 public:
  Stack Get(size_t usable) {
    if (usable <= kFiberStack) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        Stack s = free_.back();
        free_.pop_back();
        return s;
      }
      usable = kFiberStack;
    }
    return MapStack(usable);
  }
  void Put(Stack s) {
#ifdef HALVIK_ASAN
    // Frames that never returned (the fiber's entry) leave poison behind.
    ASAN_UNPOISON_MEMORY_REGION(s.Bottom(), s.Usable());
#endif
    if (s.Usable() == kFiberStack) {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_.size() < kStackCache) {
        free_.push_back(s);
        return;
      }
    }
    munmap(s.map, s.size);
  }
  size_t Cached() {
    std::lock_guard<std::mutex> lk(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Stack> free_;
};

StackPool& Stacks() {
  static auto* p = new StackPool();
  return *p;
}

std::atomic<size_t> g_fibers{0};
std::atomic<size_t> g_fiberLimit{0};    // in force; 0 before the runtime starts
std::atomic<size_t> g_systemLimit{0};   // what the mapping limit allows

// Mappings are shared with everything else the process maps (libraries,
// heap arenas, thread stacks): a quarter of them, at least 4096, stay for that.
size_t SystemFiberLimit() {
  size_t maps = 65530;  // the kernel's default
  if (FILE* f = fopen("/proc/sys/vm/max_map_count", "re")) {
    unsigned long v = 0;
    if (fscanf(f, "%lu", &v) == 1 && v > 0) maps = v;
    fclose(f);
  }
  size_t reserve = std::max<size_t>(4096, maps / 4);
  if (maps <= reserve + 512) return 256;
  return (maps - reserve) / 2;
}

}  // namespace

struct Loop;

// A Clock timer kept by a loop. Stop (from any thread) only marks it and
// counts it stale; the loop drops it when it comes due, or sooner when stale
// records outnumber live ones.
class LoopTimer final : public Timer {
 public:
  LoopTimer(TimePoint at, std::function<void()> fn, std::atomic<size_t>* stale)
      : at_(at), fn_(std::move(fn)), stale_(stale) {}
  bool Stop() override {
    int pending = 0;
    if (!state_.compare_exchange_strong(pending, 2)) return false;
    fn_ = nullptr;  // what it holds goes now, not when it would have fired
    stale_->fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool Stopped() const { return state_.load() == 2; }
  // Takes the callback if the timer is still pending.
  std::function<void()> Fire() {
    int pending = 0;
    if (!state_.compare_exchange_strong(pending, 1)) return nullptr;
    return std::move(fn_);
  }
  TimePoint at() const { return at_; }

 private:
  const TimePoint at_;
  std::function<void()> fn_;
  std::atomic<size_t>* const stale_;  // the loop's count of stopped records
  std::atomic<int> state_{0};  // 0 pending, 1 fired, 2 stopped
};

// A priority queue whose records can be swept out.
template <class T, class Less>
struct SweepableHeap : std::priority_queue<T, std::vector<T>, Less> {
  // Drops the records `stale` picks; returns how many went.
  template <class Pred>
  size_t Sweep(Pred stale) {
    auto& v = this->c;
    size_t before = v.size();
    std::erase_if(v, stale);
    std::make_heap(v.begin(), v.end(), this->comp);
    return before - v.size();
  }
};

struct ClockTimerLater {
  bool operator()(const std::shared_ptr<LoopTimer>& a, const std::shared_ptr<LoopTimer>& b) const {
    return a->at() > b->at();
  }
};

struct TimerNode {
  TimePoint at;
  Fiber* f;
  bool live = true;
};

struct Fiber {
  fc::fcontext_t ctx = nullptr;
  Stack stack;
  Loop* loop = nullptr;
  std::function<void()> fn;
  std::atomic<bool> permit{false};
  std::atomic<bool> parked{false};
  TimerNode* timer = nullptr;
  void* fakeStack = nullptr;  // AddressSanitizer's record of this stack
  // Counted and stamped on every resume: a Budget measures its turn from it.
  uint64_t resumes = 0;
  TimePoint resumedAt;
};

struct ThreadParker {
  std::mutex mu;
  std::condition_variable cv;
  bool permit = false;
};

namespace {

thread_local Fiber* tl_fiber = nullptr;
thread_local Loop* tl_loop = nullptr;
thread_local ThreadParker tl_parker;

enum class Action { kPark, kYield, kMove, kExit };

inline void StartSwitch(void** save, const void* bottom, size_t size) {
#ifdef HALVIK_ASAN
  __sanitizer_start_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}

inline void FinishSwitch(void* save, const void** bottom, size_t* size) {
#ifdef HALVIK_ASAN
  __sanitizer_finish_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}

struct TimerLater {
  bool operator()(const TimerNode* a, const TimerNode* b) const { return a->at > b->at; }
};

}  // namespace

struct PollDesc {
  std::mutex mu;
  int fd = -1;
  Loop* loop = nullptr;
  bool ready[2] = {false, false};
  std::atomic<uint64_t> readEdges{0};  // read edges taken, for readers that drained the socket
  bool readEnd = false;                // the peer's end or an error was reported
  std::vector<Parker> waiters[2];
  std::function<void()> onReadable;
  std::atomic<int> lowat{1};  // the socket's receive low-water mark, as set here
  uint64_t lowatGen = 0;      // changes of the mark and of the callback, for its timer
  std::shared_ptr<Timer> lowatTimer;  // lowers a raised mark under a kept callback
  PollDesc* nextFree = nullptr;

  // The readiness callback goes (it runs, or is taken back or dropped);
  // its timer has nothing left to do.
  std::function<void()> TakeReadableLocked() {
    if (lowatTimer) {
      lowatTimer->Stop();
      lowatTimer.reset();
    }
    std::function<void()> cb = std::move(onReadable);
    onReadable = nullptr;
    return cb;
  }
};

struct Loop {
  int epfd = -1;
  int evfd = -1;
  fc::fcontext_t main = nullptr;  // the loop's own context while a fiber runs
  Action action = Action::kPark;
  bool yielded = false;  // a fiber yielded in this round
  std::deque<Fiber*> runq;  // loop thread only
  SweepableHeap<TimerNode*, TimerLater> timers;  // loop thread only
  size_t staleNodes = 0;  // records in `timers` whose wait ended early
  SweepableHeap<std::shared_ptr<LoopTimer>, ClockTimerLater> clockTimers;  // loop thread only
  std::atomic<size_t> staleClock{0};  // stopped records in `clockTimers`
  std::atomic<size_t> timerRecords{0};  // both heaps' sizes, for the statistics
  const void* stackBottom = nullptr;  // the loop thread's stack, for AddressSanitizer
  size_t stackSize = 0;
  void* fakeStack = nullptr;

  std::mutex mu;
  std::vector<Fiber*> remote;  // scheduled from other threads
  bool sleeping = false;

  void Schedule(Fiber* f) {
    if (tl_loop == this) {
      runq.push_back(f);
      return;
    }
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu);
      remote.push_back(f);
      wake = sleeping;
      sleeping = false;
    }
    if (wake) {
      uint64_t one = 1;
      ssize_t r = write(evfd, &one, sizeof one);
      (void)r;  // a full counter already wakes the loop
    }
  }

  void Resume(Fiber* f);
  void Run();
  void Rounds();
  void FireTimers();
  void SweepTimers();
  int NextTimeoutMs();
  void HandleEvent(PollDesc* pd, uint32_t events);
};

namespace {

std::vector<Loop*>& Loops() {
  static auto* v = new std::vector<Loop*>();
  return *v;
}
std::atomic<bool> g_running{false};
std::atomic<unsigned> g_next{0};
std::once_flag g_start;

Loop* PickLoop() {
  auto& ls = Loops();
  return ls[g_next.fetch_add(1, std::memory_order_relaxed) % ls.size()];
}

void Entry(fc::transfer_t t) {
  Loop* l = static_cast<Loop*>(t.data);
  l->main = t.fctx;
  FinishSwitch(nullptr, &l->stackBottom, &l->stackSize);
  Fiber* f = tl_fiber;
  std::string thrown;
  try {
    f->fn();
  } catch (...) {
    // A task's exception ends the task, never the loop. Reported outside
    // the handler: the hook may park, and a fiber that switches while it
    // handles an exception would tangle the thread's record of them.
    thrown = CurrentExceptionText();
  }
  if (!thrown.empty()) ReportUncaught("task ended by an exception: " + thrown);
  f->fn = nullptr;
  l = f->loop;
  l->action = Action::kExit;
  StartSwitch(nullptr, l->stackBottom, l->stackSize);
  fc::jump_fcontext(l->main, nullptr);
  __builtin_unreachable();
}

void SwitchToLoop(Action a) {
  Fiber* f = tl_fiber;
  Loop* l = f->loop;
  l->action = a;
  StartSwitch(&f->fakeStack, l->stackBottom, l->stackSize);
  fc::transfer_t t = fc::jump_fcontext(l->main, nullptr);
  l = f->loop;
  l->main = t.fctx;
  FinishSwitch(f->fakeStack, &l->stackBottom, &l->stackSize);
}

}  // namespace

void Loop::Resume(Fiber* f) {
  tl_fiber = f;
  ++f->resumes;
  f->resumedAt = std::chrono::steady_clock::now();
  StartSwitch(&fakeStack, f->stack.Bottom(), f->stack.Usable());
  fc::transfer_t t = fc::jump_fcontext(f->ctx, this);
  FinishSwitch(fakeStack, nullptr, nullptr);
  tl_fiber = nullptr;
  if (action == Action::kExit) {
    Stacks().Put(f->stack);
    delete f;
    g_fibers.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  f->ctx = t.fctx;
  if (action == Action::kYield) {
    yielded = true;
    runq.push_back(f);
    return;
  }
  if (action == Action::kMove) {
    Loop* to = PickLoop();
    if (to == this) {
      runq.push_back(f);
    } else {
      f->loop = to;
      to->Schedule(f);
    }
    return;
  }
  // Parked: an Unpark that came while the fiber was still switching out
  // saw parked == false and left the scheduling to us.
  f->parked.store(true, std::memory_order_seq_cst);
  if (f->permit.load(std::memory_order_seq_cst) && f->parked.exchange(false, std::memory_order_seq_cst)) {
    runq.push_back(f);
  }
}

bool SpawnOn(std::function<void()> fn, Loop* l);

// How long a timer callback that found no fiber waits before it tries again.
constexpr Duration kRetryLater = std::chrono::milliseconds(10);

void Loop::FireTimers() {
  if (timers.empty() && clockTimers.empty()) return;
  TimePoint now = std::chrono::steady_clock::now();
  while (!clockTimers.empty() && clockTimers.top()->at() <= now) {
    std::shared_ptr<LoopTimer> t = clockTimers.top();
    clockTimers.pop();
    std::function<void()> fn = t->Fire();
    if (!fn && t->Stopped()) staleClock.fetch_sub(1, std::memory_order_relaxed);
    if (fn) {
      // On a fiber of its own: a callback may take a lock, and a loop must
      // never block. At the fiber ceiling it waits a little and tries again
      // (never inline: what it does could block the loop).
      auto shared = std::make_shared<std::function<void()>>(std::move(fn));
      if (!SpawnOn([shared] { (*shared)(); }, this)) {
        clockTimers.push(std::make_shared<LoopTimer>(now + kRetryLater, std::move(*shared), &staleClock));
      }
    }
  }
  while (!timers.empty() && timers.top()->at <= now) {
    TimerNode* n = timers.top();
    timers.pop();
    if (n->live) {
      n->f->timer = nullptr;
      Fiber* f = n->f;
      f->permit.store(true, std::memory_order_seq_cst);
      if (f->parked.exchange(false, std::memory_order_seq_cst)) runq.push_back(f);
    } else {
      --staleNodes;
    }
    delete n;
  }
}

// Waits woken early and stopped timers would otherwise stay until their due
// time (a minute or two for header and keep-alive limits): at a high request
// rate the heaps would grow with rate times limit.
void Loop::SweepTimers() {
  constexpr size_t kFloor = 64;
  if (staleNodes > kFloor && staleNodes * 2 > timers.size()) {
    staleNodes -= timers.Sweep([](TimerNode* n) {
      if (n->live) return false;
      delete n;
      return true;
    });
  }
  size_t stale = staleClock.load(std::memory_order_relaxed);
  if (stale > kFloor && stale * 2 > clockTimers.size()) {
    size_t gone = clockTimers.Sweep([](const std::shared_ptr<LoopTimer>& t) { return t->Stopped(); });
    staleClock.fetch_sub(gone, std::memory_order_relaxed);
  }
  timerRecords.store(timers.size() + clockTimers.size(), std::memory_order_relaxed);
}

int Loop::NextTimeoutMs() {
  while (!timers.empty() && !timers.top()->live) {
    delete timers.top();
    timers.pop();
    --staleNodes;
  }
  if (timers.empty() && clockTimers.empty()) return -1;
  TimePoint next = TimePoint::max();
  if (!timers.empty()) next = timers.top()->at;
  if (!clockTimers.empty()) next = std::min(next, clockTimers.top()->at());
  auto left = next - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

void Loop::HandleEvent(PollDesc* pd, uint32_t events) {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> lk(pd->mu);
    if (pd->fd < 0) return;  // closed while the event was on its way
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      pd->ready[kPollRead] = true;
      pd->readEdges.fetch_add(1, std::memory_order_relaxed);
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) pd->readEnd = true;
      for (const Parker& p : pd->waiters[kPollRead]) p.Unpark();
      cb = pd->TakeReadableLocked();
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
      pd->ready[kPollWrite] = true;
      for (const Parker& p : pd->waiters[kPollWrite]) p.Unpark();
    }
  }
  if (cb) cb();
}

void Loop::Run() {
  tl_loop = this;
  for (;;) {
    // Nothing that fails in a round (an allocation, say) ends the loop: its
    // fibers and descriptors would be stranded for good.
    std::string failed;
    try {
      Rounds();
    } catch (...) {
      failed = CurrentExceptionText();
    }
    ReportUncaught("event loop: round failed: " + failed);
    // Out of memory, most likely: give the rest of the process a moment.
    timespec pause{0, 10 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

void Loop::Rounds() {
  epoll_event evs[256];
  int busyRounds = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu);
      for (Fiber* f : remote) runq.push_back(f);
      remote.clear();
    }
    FireTimers();
    SweepTimers();
    // A snapshot: fibers made ready meanwhile wait for the next round, after
    // the descriptors have been looked at.
    yielded = false;
    for (size_t n = runq.size(); n > 0 && !runq.empty(); --n) {
      Fiber* f = runq.front();
      runq.pop_front();
      Resume(f);
    }
    // Fibers that only woke each other (a lock handed on, a task joined)
    // look at the descriptors every few rounds: such a round then costs no
    // system call. A fiber that yielded has spent its budget on bulk work,
    // and what became ready meanwhile goes ahead of its next turn.
    if (!runq.empty() && !yielded && ++busyRounds < 16) continue;
    busyRounds = 0;
    int timeout = 0;
    if (runq.empty()) {
      std::lock_guard<std::mutex> lk(mu);
      if (remote.empty()) {
        timeout = NextTimeoutMs();
        sleeping = timeout != 0;
      }
    }
    int n = epoll_wait(epfd, evs, 256, timeout);
    if (timeout != 0) {
      std::lock_guard<std::mutex> lk(mu);
      sleeping = false;
    }
    for (int i = 0; i < n; ++i) {
      auto* pd = static_cast<PollDesc*>(evs[i].data.ptr);
      if (pd == nullptr) {
        uint64_t v;
        ssize_t r = read(evfd, &v, sizeof v);
        (void)r;
        continue;
      }
      HandleEvent(pd, evs[i].events);
    }
  }
}

namespace {

bool Spawn(std::function<void()> fn, size_t stack, Loop* l) {
  // Counted before the stack is mapped, so that racing spawns cannot pass
  // the ceiling together.
  if (g_fibers.fetch_add(1, std::memory_order_relaxed) >= g_fiberLimit.load(std::memory_order_relaxed)) {
    g_fibers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Stack s = Stacks().Get(stack);
  if (s.map == nullptr) {
    g_fibers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Fiber* f;
  try {
    f = new Fiber();
    f->fn = std::move(fn);
  } catch (...) {
    Stacks().Put(s);
    g_fibers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  f->stack = s;
  f->loop = l;
  f->ctx = fc::make_fcontext(s.Top(), s.Usable(), &Entry);
  l->Schedule(f);
  return true;
}

}  // namespace

bool SpawnOn(std::function<void()> fn, Loop* l) { return Spawn(std::move(fn), 0, l); }

std::shared_ptr<Timer> LoopAfterFunc(Duration d, std::function<void()>& fn) {
  Loop* l = tl_loop;
  if (l == nullptr) return nullptr;
  auto t = std::make_shared<LoopTimer>(std::chrono::steady_clock::now() + d, std::move(fn), &l->staleClock);
  l->clockTimers.push(t);
  return t;
}

namespace {

// Descriptor records are never freed: an event the loop has already taken
// may still name one.
std::mutex g_pdMu;
PollDesc* g_pdFree = nullptr;

}  // namespace

// ---- parking ----

void Parker::Unpark() const {
  if (f_ != nullptr) {
    f_->permit.store(true, std::memory_order_seq_cst);
    if (f_->parked.exchange(false, std::memory_order_seq_cst)) f_->loop->Schedule(f_);
    return;
  }
  std::lock_guard<std::mutex> lk(t_->mu);
  t_->permit = true;
  t_->cv.notify_one();
}

Parker Self() {
  Parker p;
  if (tl_fiber != nullptr) {
    p.f_ = tl_fiber;
  } else {
    p.t_ = &tl_parker;
  }
  return p;
}

void Park() {
  if (Fiber* f = tl_fiber) {
    if (f->permit.exchange(false, std::memory_order_seq_cst)) return;
    SwitchToLoop(Action::kPark);
    f->permit.store(false, std::memory_order_seq_cst);
    return;
  }
  std::unique_lock<std::mutex> lk(tl_parker.mu);
  tl_parker.cv.wait(lk, [] { return tl_parker.permit; });
  tl_parker.permit = false;
}

void ParkUntil(TimePoint t) {
  if (Fiber* f = tl_fiber) {
    if (f->permit.exchange(false, std::memory_order_seq_cst)) return;
    if (t <= std::chrono::steady_clock::now()) return;
    auto* n = new TimerNode{t, f};
    f->timer = n;
    f->loop->timers.push(n);
    SwitchToLoop(Action::kPark);
    f->permit.store(false, std::memory_order_seq_cst);
    if (f->timer != nullptr) {
      f->timer->live = false;  // freed by the loop when it comes up or is swept
      f->timer = nullptr;
      ++f->loop->staleNodes;
    }
    return;
  }
  std::unique_lock<std::mutex> lk(tl_parker.mu);
  tl_parker.cv.wait_until(lk, t, [] { return tl_parker.permit; });
  tl_parker.permit = false;
}

// ---- descriptors ----

PollDesc* PollOpen(int fd) {
  if (!g_running.load(std::memory_order_acquire)) return nullptr;
  PollDesc* pd = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_pdMu);
    if (g_pdFree != nullptr) {
      pd = g_pdFree;
      g_pdFree = pd->nextFree;
    }
  }
  if (pd == nullptr) pd = new PollDesc();
  Loop* l = tl_loop != nullptr ? tl_loop : PickLoop();
  {
    std::lock_guard<std::mutex> lk(pd->mu);
    pd->fd = fd;
    pd->loop = l;
    pd->ready[0] = pd->ready[1] = false;
    pd->readEnd = false;
    (void)pd->TakeReadableLocked();
    pd->lowat.store(1, std::memory_order_relaxed);  // a new socket's default
    ++pd->lowatGen;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = pd;
  if (epoll_ctl(l->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    PollClose(pd);
    return nullptr;
  }
  return pd;
}

void PollFollow(PollDesc* pd) {
  Loop* to = tl_loop;
  if (to == nullptr || tl_fiber == nullptr) return;
  std::lock_guard<std::mutex> lk(pd->mu);
  if (pd->fd < 0 || pd->loop == to) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = pd;
  // Added to the new set first: readiness now is reported there at once,
  // and an event the old loop has already taken only wakes spuriously.
  if (epoll_ctl(to->epfd, EPOLL_CTL_ADD, pd->fd, &ev) != 0) return;
  epoll_ctl(pd->loop->epfd, EPOLL_CTL_DEL, pd->fd, nullptr);
  pd->loop = to;
}

void PollClose(PollDesc* pd) {
  {
    std::lock_guard<std::mutex> lk(pd->mu);
    if (pd->fd >= 0) epoll_ctl(pd->loop->epfd, EPOLL_CTL_DEL, pd->fd, nullptr);
    pd->fd = -1;
    for (auto& w : pd->waiters) {
      for (const Parker& p : w) p.Unpark();
      w.clear();
    }
    (void)pd->TakeReadableLocked();
    ++pd->lowatGen;
  }
  std::lock_guard<std::mutex> lk(g_pdMu);
  pd->nextFree = g_pdFree;
  g_pdFree = pd;
}

void PollWait(PollDesc* pd, PollDir dir, TimePoint deadline, const std::function<void()>& armed) {
  Parker me = Self();
  {
    std::lock_guard<std::mutex> lk(pd->mu);
    if (pd->ready[dir]) {
      pd->ready[dir] = false;
      armed();
      return;
    }
    pd->waiters[dir].push_back(me);
  }
  armed();
  if (deadline == TimePoint{}) {
    Park();
  } else {
    ParkUntil(deadline);
  }
  std::lock_guard<std::mutex> lk(pd->mu);
  auto& w = pd->waiters[dir];
  auto it = std::find(w.begin(), w.end(), me);
  if (it != w.end()) w.erase(it);
  // The caller tries its call again now; only an edge after that counts.
  pd->ready[dir] = false;
}

std::function<void()> PollWake(PollDesc* pd) {
  std::lock_guard<std::mutex> lk(pd->mu);
  for (auto& w : pd->waiters) {
    for (const Parker& p : w) p.Unpark();
  }
  return pd->TakeReadableLocked();
}

namespace {

void LowatExpired(PollDesc* pd, uint64_t gen);

// Keeps the readiness callback; under a raised mark, with a timer that
// lowers it (see kLowatWait).
void KeepReadableLocked(PollDesc* pd, std::function<void()>& fn) {
  (void)pd->TakeReadableLocked();
  pd->onReadable = std::move(fn);
  if (pd->lowat.load(std::memory_order_relaxed) <= 1) return;
  uint64_t gen = ++pd->lowatGen;
  pd->lowatTimer = SystemClock().AfterFunc(kLowatWait, [pd, gen] { LowatExpired(pd, gen); });
}

void SetLowatLocked(PollDesc* pd, int bytes) {
  if (pd->fd < 0 || pd->lowat.load(std::memory_order_relaxed) == bytes) return;
  // A refusal leaves the kernel's mark as it was, and so the record's.
  if (::setsockopt(pd->fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) return;
  pd->lowat.store(bytes, std::memory_order_relaxed);
  ++pd->lowatGen;
}

void LowatExpired(PollDesc* pd, uint64_t gen) {
  // The record outlives its descriptor (records are never freed), and a
  // close or a new callback changes the generation.
  std::lock_guard<std::mutex> lk(pd->mu);
  if (pd->lowatGen != gen || !pd->onReadable) return;
  pd->lowatTimer.reset();
  SetLowatLocked(pd, 1);
}

}  // namespace

void PollSetLowat(PollDesc* pd, int bytes) {
  std::lock_guard<std::mutex> lk(pd->mu);
  SetLowatLocked(pd, std::max(bytes, 1));
}

int PollLowat(PollDesc* pd) { return pd->lowat.load(std::memory_order_relaxed); }

bool PollSetReadable(PollDesc* pd, std::function<void()>& fn, bool takeEdge) {
  std::lock_guard<std::mutex> lk(pd->mu);
  bool edge = pd->ready[kPollRead];
  pd->ready[kPollRead] = false;
  if (takeEdge && edge) return true;
  KeepReadableLocked(pd, fn);
  return false;
}

uint64_t PollReadEdges(PollDesc* pd) { return pd->readEdges.load(std::memory_order_acquire); }

bool PollSetReadableAfterDrain(PollDesc* pd, std::function<void()>& fn, uint64_t edges) {
  std::lock_guard<std::mutex> lk(pd->mu);
  pd->ready[kPollRead] = false;
  if (pd->readEnd || pd->readEdges.load(std::memory_order_relaxed) != edges) return true;
  KeepReadableLocked(pd, fn);
  return false;
}

std::function<void()> PollTakeReadable(PollDesc* pd) {
  std::lock_guard<std::mutex> lk(pd->mu);
  return pd->TakeReadableLocked();
}

Loop* CurrentLoop() { return tl_loop; }

}  // namespace internal

using internal::Loop;

void StartRuntime(int loops) {
  std::call_once(internal::g_start, [loops] {
    size_t limit = internal::SystemFiberLimit();
    internal::g_systemLimit.store(limit, std::memory_order_relaxed);
    size_t want = internal::g_fiberLimit.load(std::memory_order_relaxed);  // set before the start
    internal::g_fiberLimit.store(want == 0 ? limit : std::min(want, limit), std::memory_order_relaxed);
    int n = loops;
    if (n <= 0) {
      cpu_set_t set;
      n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
      n = std::max(1, n);
    }
    for (int i = 0; i < n; ++i) {
      auto* l = new Loop();
      l->epfd = epoll_create1(EPOLL_CLOEXEC);
      l->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (l->epfd < 0 || l->evfd < 0) break;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->evfd, &ev);
      pthread_t t;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      int rc = pthread_create(
          &t, &attr,
          [](void* a) -> void* {
            static_cast<Loop*>(a)->Run();
            return nullptr;
          },
          l);
      pthread_attr_destroy(&attr);
      if (rc != 0) break;
      internal::Loops().push_back(l);
    }
    if (!internal::Loops().empty()) internal::g_running.store(true, std::memory_order_release);
  });
}

bool RuntimeRunning() { return internal::g_running.load(std::memory_order_acquire); }

bool InFiber() { return internal::tl_fiber != nullptr; }

void TrimStack() {
  internal::Fiber* f = internal::tl_fiber;
  if (f == nullptr) return;
  // Keep room below this frame for the calls that park (a page that they
  // reach after all is simply faulted back in).
  auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t keep = (sp - 1024) & ~(internal::kPage - 1);
  auto bottom = reinterpret_cast<uintptr_t>(f->stack.Bottom());
  if (keep > bottom) (void)madvise(f->stack.Bottom(), keep - bottom, MADV_DONTNEED);
}

void MoveToNextLoop() {
  if (internal::tl_fiber != nullptr && internal::Loops().size() > 1) internal::SwitchToLoop(internal::Action::kMove);
}

namespace {
std::mutex g_hookMu;
std::shared_ptr<const std::function<void(const std::string&)>> g_hook;
}  // namespace

void SetUncaughtHook(std::function<void(const std::string& msg)> hook) {
  auto h = hook ? std::make_shared<const std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lk(g_hookMu);
  g_hook = std::move(h);
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what()[0] != '\0' ? std::string(e.what()) : std::string("exception");
  } catch (...) {
    return "exception of unknown type";
  }
}

void ReportUncaught(const std::string& msg) {
  std::shared_ptr<const std::function<void(const std::string&)>> h;
  {
    std::lock_guard<std::mutex> lk(g_hookMu);
    h = g_hook;
  }
  if (h) (*h)(msg);
}

void Yield() {
  if (internal::tl_fiber != nullptr) internal::SwitchToLoop(internal::Action::kYield);
}

bool Budget::Spend(size_t n) {
  internal::Fiber* f = internal::tl_fiber;
  if (f == nullptr) return false;
  if (turn_ != f->resumes) {
    // Resumed since the last step (it parked or yielded): a new turn.
    turn_ = f->resumes;
    used_ = 0;
  }
  used_ += n;
  if (used_ < bytes_ && std::chrono::steady_clock::now() - f->resumedAt < time_) return false;
  internal::SwitchToLoop(internal::Action::kYield);
  return true;
}

int RuntimeLoops() { return RuntimeRunning() ? static_cast<int>(internal::Loops().size()) : 0; }

size_t FiberLimit() { return RuntimeRunning() ? internal::g_fiberLimit.load(std::memory_order_relaxed) : 0; }

size_t MaxConnsForFibers() {
  size_t limit = FiberLimit();
  if (limit == 0) return SIZE_MAX;
  return std::max<size_t>(limit - limit / 4, 1);
}

void SetFiberLimit(size_t n) {
  size_t sys = internal::g_systemLimit.load(std::memory_order_relaxed);
  if (sys == 0) sys = internal::SystemFiberLimit();
  internal::g_fiberLimit.store(n == 0 ? sys : std::min(n, sys), std::memory_order_relaxed);
}

bool GoBlocking(std::function<void()> fn) { return internal::StartThread(std::move(fn)); }

namespace internal {

// Starts a fiber: on `near`'s loop when given, else on the next loop in turn.
bool SpawnFiber(std::function<void()> fn, size_t stack, bool near) {
  Loop* l = near && tl_loop != nullptr ? tl_loop : PickLoop();
  return Spawn(std::move(fn), stack, l);
}

}  // namespace internal

RuntimeStats GetRuntimeStats() {
  RuntimeStats s;
  s.fibers = internal::g_fibers.load(std::memory_order_relaxed);
  s.stacksCached = internal::Stacks().Cached();
  if (RuntimeRunning()) {
    for (internal::Loop* l : internal::Loops()) s.timers += l->timerRecords.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace base
