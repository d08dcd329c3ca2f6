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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/x/mobileproxy/mobileproxy.h"

namespace {

// "2026/12/16 09:59:38 message": the one log line format of the program.
void LogLine(const std::string& msg) {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &t);
  std::string line = stamp + msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void Fatal(const std::string& msg) {
  LogLine(msg);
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
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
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

sem_t g_signalled;

void OnSignal(int) { sem_post(&g_signalled); }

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

  std::string ready = "{\"type\":\"ready\",\"host\":" + JSONString((*proxy)->Host()) +
                      ",\"port\":" + std::to_string((*proxy)->Port()) + "}\n";
  size_t done = 0;
  while (done < ready.size()) {
    ssize_t n = write(STDOUT_FILENO, ready.data() + done, ready.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fatal(base::Format("announce proxy: %v", base::Errno("write /dev/stdout", errno)));
    done += static_cast<size_t>(n);
  }

  while (sem_wait(&g_signalled) != 0 && errno == EINTR) {
  }

  (*proxy)->Stop(5);
  // Connection threads may still be unwinding; ending the process here
  // keeps them from racing the destruction of static objects.
  _exit(0);
}
