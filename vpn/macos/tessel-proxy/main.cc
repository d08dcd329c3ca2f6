// halvik-proxy: a local HTTP proxy whose outgoing connections go through a
// transport built from a configuration text (in practice an ss:// access
// key). Announces its address as one JSON line on standard output and runs
// until SIGINT or SIGTERM.
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/base/task.h"
#include "sdk/x/mobileproxy/mobileproxy.h"

namespace {

// "2026/12/16 09:59:38 message": the one log line format of the program.
std::string Stamped(const std::string& msg) {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &t);
  std::string line = stamp + msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(STDERR_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Log lines are queued and written by a thread of their own: a parent that
// stops reading standard error then stalls that thread only, never a loop.
// The queue is bounded; lines past the limit are counted and the count is
// logged once there is room again.
class LogQueue {
 public:
  static LogQueue& Get() {
    static auto* q = new LogQueue();  // never destroyed: the writer outlives main
    return *q;
  }

  // Called from fibers, from loop threads outside them (a failed round)
  // and from plain threads: the lock is the short one and nothing waits.
  void Push(const std::string& msg) {
    std::string line = Stamped(msg);
    bool start = false;
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      if (lines_.size() >= kMaxLines) {
        ++dropped_;
        return;
      }
      lines_.push_back(std::move(line));
      start = !started_;
      started_ = true;
      cv_.NotifyOne();
    }
    // The writer blocks in write(2) when the parent stops reading: a
    // helper thread, never a fiber. Without one the next line tries again.
    if (start && !base::GoBlocking([this] { Run(); })) {
      std::lock_guard<base::ShortMutex> lk(mu_);
      started_ = false;
    }
  }

  // Before the process ends: waits (up to `limit`) until what was queued is
  // written.
  void Flush(std::chrono::milliseconds limit) {
    base::ShortLock lk(mu_);
    (void)idle_.WaitUntil(lk, std::chrono::steady_clock::now() + limit,
                          [&] { return lines_.empty() && dropped_ == 0 && !writing_; });
  }

  // For a fatal end: what is queued, then `msg`, written by the caller.
  void Drain(const std::string& msg) {
    std::deque<std::string> lines;
    {
      std::lock_guard<base::ShortMutex> lk(mu_);
      lines.swap(lines_);
    }
    for (const auto& l : lines) WriteAll(l);
    WriteAll(Stamped(msg));
  }

 private:
  static constexpr size_t kMaxLines = 4096;

  void Run() {
    base::ShortLock lk(mu_);
    for (;;) {
      cv_.Wait(lk, [&] { return !lines_.empty() || dropped_ > 0; });
      std::deque<std::string> lines;
      lines.swap(lines_);
      uint64_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      lk.unlock();
      for (const auto& l : lines) WriteAll(l);
      if (dropped > 0)
        WriteAll(Stamped("log: " + std::to_string(dropped) + " lines dropped (standard error was not read)"));
      lk.lock();
      writing_ = false;
      idle_.NotifyAll();
    }
  }

  base::ShortMutex mu_;
  base::CondVar cv_;
  base::CondVar idle_;
  bool writing_ = false;
  std::deque<std::string> lines_;
  uint64_t dropped_ = 0;
  bool started_ = false;
};

void LogLine(const std::string& msg) { LogQueue::Get().Push(msg); }

[[noreturn]] void Fatal(const std::string& msg) {
  LogQueue::Get().Drain(msg);
  _exit(1);
}

struct Flag {
  std::string name;
  std::string usage;
  std::string def;
  std::string value;
};

void PrintUsage(const std::string& prog, const std::map<std::string, Flag>& flags) {
  std::string out = "Usage of " + prog + ":\n";
  for (const auto& [name, f] : flags) {
    out += "  -" + name + " string\n    \t" + f.usage;
    if (!f.def.empty()) out += " (default " + base::Quote(f.def) + ")";
    out += "\n";
  }
  (void)!write(STDERR_FILENO, out.data(), out.size());
}

// Parses options the way the usual flag syntax goes: -name value,
// --name value, -name=value; parsing stops at the first non-option or
// after a lone "--". Exits 2 on an error and 0 on -h/-help.
void ParseFlags(const std::string& prog, std::vector<std::string> args, std::map<std::string, Flag>& flags) {
  auto fail = [&](const std::string& msg) {
    std::string line = msg + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    PrintUsage(prog, flags);
    exit(2);
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    for (size_t k = 1; k < name.size(); ++k) {
      if (name[k] == '=') {
        value = name.substr(k + 1);
        has_value = true;
        name = name.substr(0, k);
        break;
      }
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "help" || name == "h") {
        PrintUsage(prog, flags);
        exit(0);
      }
      fail("flag provided but not defined: -" + name);
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) fail("flag needs an argument: -" + name);
    it->second.value = value;
  }
}

// JSON text of a string, escaped as an HTML-safe encoder does.
std::string JSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some readers.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out += "\"";
  return out;
}

// The announcement that the proxy listens: one compact JSON object, its
// members in this order, on a line of its own.
struct readyMessage {
  std::string Type;
  std::string Host;
  int64_t Port = 0;

  std::string JSONLine() const {
    return "{\"type\":" + JSONString(Type) + ",\"host\":" + JSONString(Host) + ",\"port\":" + std::to_string(Port) +
           "}\n";
  }
};

sem_t g_signalled;
volatile sig_atomic_t g_stop = 0;

void OnSignal(int sig) {
  if (sig != SIGUSR1) g_stop = 1;
  sem_post(&g_signalled);
}

// SIGUSR1 logs the runtime's counters (for soak tests and operators).
void LogRuntimeStats() {
  base::RuntimeStats s = base::GetRuntimeStats();
  LogLine(base::Format("runtime: fibers %d, stacks cached %d, timer records %d, fiber limit %d",
                       static_cast<int64_t>(s.fibers), static_cast<int64_t>(s.stacksCached),
                       static_cast<int64_t>(s.timers), static_cast<int64_t>(base::FiberLimit())));
}

}  // namespace

int main(int argc, char** argv) {
  std::string prog = argc > 0 ? argv[0] : "halvik-proxy";
  // Sockets report a closed peer as an error; the signal is of no use.
  signal(SIGPIPE, SIG_IGN);
  // Every tunnel holds two descriptors: take all the system allows us.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &nofile);
  }
  mobileproxy::SetLogger(LogLine);
  base::SetUncaughtHook(LogLine);
  // Connections and tunnels run as fibers on one event loop per core.
  base::StartRuntime();

  std::map<std::string, Flag> flags;
  flags["access-key"] = Flag{"access-key", "Shadowsocks ss:// access key", "", ""};
  flags["listen"] = Flag{"listen", "local proxy listen address", "127.0.0.1:0", "127.0.0.1:0"};
  ParseFlags(prog, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), flags);
  const std::string& accessKey = flags["access-key"].value;
  const std::string& listen = flags["listen"].value;

  if (accessKey.empty()) Fatal("missing --access-key");
  auto dialer = mobileproxy::NewStreamDialerFromConfig(accessKey);
  if (!dialer) Fatal(base::Format("create Tessel dialer: %v", dialer.error()));
  auto proxy = mobileproxy::RunProxy(listen, *dialer);
  if (!proxy) Fatal(base::Format("start local proxy: %v", proxy.error()));

  // Caught from before the ready line on: whoever starts us may signal as
  // soon as it has read it.
  sem_init(&g_signalled, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);

  std::string ready = readyMessage{"ready", (*proxy)->Host(), (*proxy)->Port()}.JSONLine();
  size_t done = 0;
  while (done < ready.size()) {
    ssize_t n = write(STDOUT_FILENO, ready.data() + done, ready.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fatal(base::Format("announce proxy: %v", base::Errno("write /dev/stdout", errno)));
    done += static_cast<size_t>(n);
  }

  for (;;) {
    while (sem_wait(&g_signalled) != 0 && errno == EINTR) {
    }
    if (g_stop) break;
    LogRuntimeStats();
  }

  (*proxy)->Stop(5);
  LogQueue::Get().Flush(std::chrono::seconds(1));
  // Connection threads may still be unwinding; ending the process here
  // keeps them from racing the destruction of static objects.
  _exit(0);
}
