/*
 * Helpers for tests that drive real processes and sockets: deadline polling, base64 text, free
 * loopback ports, a process's open descriptors, temporary directories and running programs. Spawn
 * forks a program in its own process group with pipes on its standard streams. Run feeds it input
 * and collects its output until both output pipes close or a deadline passes. Child keeps a
 * long-lived process whose output Drain buffers for ReadLine, Wait and Stderr, while Peer and
 * ProxyProcess build on Run and Child to start scripts and proxies.
 */
#include "sdk/internal/testutil/testutil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "sdk/base/context.h"
#include "sdk/base/task.h"

extern char** environ;

namespace testutil {

// Calls pred every 10 ms until it holds or the limit passes. One last call after the deadline lets
// a condition met just in time still count.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    (void)base::Sleep(base::Context::Background(), std::chrono::milliseconds(10));
  }
  return pred();
}

namespace {

// Shifts each byte into acc and emits a character for every full 6 bits; leftover bits are
// zero-filled on the right. For "M" (0x4D), 0x4D>>2 = 19 gives T, and the 2 leftover bits shifted
// left by 4 give 16, Q; padding then makes "TQ==". Only the low 14 bits of acc are ever read, so
// bits shifted out of the top do no harm.
std::string EncodeBase64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  while (pad && out.size() % 4) out += '=';
  return out;
}

}  // namespace

std::string Base64(std::string_view in) {
  return EncodeBase64(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view in) {
  return EncodeBase64(in, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// The source tree given at build time through HALVIK_SOURCE_DIR, or else the current directory.
std::string SourceDir() {
#ifdef HALVIK_SOURCE_DIR
  return HALVIK_SOURCE_DIR;
#else
  return ".";
#endif
}

std::string PeersDir() { return SourceDir() + "/tests/peers"; }

namespace {

// Whether a TCP and a UDP socket can both bind 127.0.0.1:port now.
bool Bindable(int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = true;
  // After a failure ok short-circuits, so no later bind is tried, but every socket that was opened
  // is still closed.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ok = ok && fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    if (fd >= 0) close(fd);
  }
  return ok;
}

// The lowest port the kernel hands out to connect() and bind(port 0).
int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  f >> low;
  return low;
}

}  // namespace

int FreePort() {
  static base::Mutex mu;
  static std::set<int> given;
  static std::mt19937 rng(std::random_device{}());
  // Ports come from 10000 up to the start of the ephemeral range, so the kernel does not give the
  // same port to an outgoing connection. If that leaves fewer than 1024 ports, or the range file
  // could not be read (low 0), any port from 10000 to 65535 is used.
  constexpr int kFirst = 10000;
  int end = EphemeralLow();
  base::Lock lock(mu);
  if (end < kFirst + 1024) end = 65536;  // no room below the range: take any
  std::uniform_int_distribution<int> pick(kFirst, end - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    // given holds every port already returned in this process, so two callers never get the same
    // one even before the first binds it. A port that cannot be bound right now is skipped too.
    // After 200 failed draws the result is 0.
    if (given.contains(port) || !Bindable(port)) continue;
    given.insert(port);
    return port;
  }
  return 0;
}

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  // With ec, a process that is gone or cannot be read gives an empty map instead of throwing. Keys
  // are descriptor numbers and values are link targets.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // closed since it was listed
    std::string target = std::filesystem::read_symlink(e.path(), gone).string();
    if (!gone) out[std::atoi(e.path().filename().c_str())] = target;
  }
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvik-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty and the destructor removes
  // nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
  if (!path_.empty()) chmod(path_.c_str(), 0755);  // peers that drop privileges read it
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool want_stdin) {
  std::vector<std::string> envs;
  // The child gets our environment, except that each KEY=VALUE of env replaces any entry with the
  // same key; a later entry for a key wins.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    std::string key = kv.substr(0, kv.find('='));
    std::erase_if(envs, [&](const std::string& s) { return s.compare(0, key.size() + 1, key + "=") == 0; });
    envs.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int pin[2], pout[2], perr[2];
  // A failed pipe gives a default Spawned with pid -1, which callers treat as failure.
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child gets its own process group, so kill(-pid) also reaches what it starts. The pipe
    // ends become stdin, stdout and stderr (the originals are close-on-exec, the duplicates are
    // not). The signal mask inherited from the forking thread is cleared, because exec keeps it.
    setpgid(0, 0);
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so the output pipes reach EOF once the child side has
  // closed them.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (!want_stdin) {
    close(pin[1]);
    pin[1] = -1;
  }
  return {pid, pin[1], pout[0], perr[0]};
}

int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A death by signal maps to 128 plus the signal number, as shells report it; SIGKILL gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
                  const std::vector<std::string>& env) {
  CommandResult res;
  Spawned s = Spawn(argv, env, true);
  if (s.pid <= 0) return res;
  // Ignored so that writing to a child that closed its stdin fails with an error, which closes
  // s.in, instead of killing this process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(s.in);
    s.in = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s.out >= 0 || s.err >= 0) {
    pollfd pfds[3];
    int n = 0;
    if (s.out >= 0) pfds[n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) pfds[n++] = {s.err, POLLIN, 0};
    if (s.in >= 0) pfds[n++] = {s.in, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the whole process group is killed, and the status below becomes -1.
    if (left.count() <= 0) {
      kill(-s.pid, SIGKILL);
      break;
    }
    poll(pfds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    for (int i = 0; i < n; ++i) {
      if (!pfds[i].revents) continue;
      int fd = pfds[i].fd;
      if (fd == s.in) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(s.in);
          s.in = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fd, buf, sizeof buf);
      // EOF or a read error closes that pipe. The loop ends once both output pipes are closed.
      if (r <= 0) {
        close(fd);
        (fd == s.out ? s.out : s.err) = -1;
      } else {
        (fd == s.out ? res.out : res.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (s.in >= 0) close(s.in);
  if (s.out >= 0) close(s.out);
  if (s.err >= 0) close(s.err);
  int st = 0;
  waitpid(s.pid, &st, 0);
  // waitpid reaps the child either way, but a run that reached the deadline reports -1.
  res.status = std::chrono::steady_clock::now() >= deadline ? -1 : DecodeStatus(st);
  return res;
}

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Spawned s = Spawn(argv, env, false);
  if (s.pid <= 0) return nullptr;
  auto c = std::unique_ptr<Child>(new Child());
  c->pid_ = s.pid;
  c->out_ = s.out;
  c->err_ = s.err;
  return c;
}

Child::~Child() {
  if (!exited_) {
    // Both the group and the pid itself are killed, because the group exists only after the child
    // has run setpgid, which may not have happened yet.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void Child::Drain(int timeout_ms) {
  pollfd pfds[2];
  int n = 0;
  if (out_ >= 0) pfds[n++] = {out_, POLLIN, 0};
  if (err_ >= 0) pfds[n++] = {err_, POLLIN, 0};
  if (n == 0) return;
  // One poll, then at most one read from each ready pipe. A timeout or a poll error leaves the
  // buffers unchanged.
  if (poll(pfds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!pfds[i].revents) continue;
    char buf[65536];
    ssize_t r = read(pfds[i].fd, buf, sizeof buf);
    bool is_out = pfds[i].fd == out_;
    if (r <= 0) {
      close(pfds[i].fd);
      (is_out ? out_ : err_) = -1;
    } else {
      (is_out ? outbuf_ : errbuf_).append(buf, static_cast<size_t>(r));
    }
  }
}

// Returns the next line without its newline and keeps the rest buffered. Gives nullopt when stdout
// has closed with no full line left, or when the deadline passes.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = outbuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outbuf_.substr(0, nl);
      outbuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Drain(static_cast<int>(left.count()));
  }
}

void Child::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

// Retries a non-blocking waitpid between short drains (50 ms, or a 20 ms sleep once both pipes are
// closed) until the child exits. If the deadline passes first, it returns -1 and leaves the child
// running. After the exit both pipes are read to EOF so the buffered output is complete, and later
// calls return the saved status.
int Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = DecodeStatus(st);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // Reading the pipes doubles as the wait: they close when the child exits.
    if (out_ >= 0 || err_ >= 0) {
      Drain(static_cast<int>(std::min<long>(left.count(), 50)));
    } else {
      poll(nullptr, 0, static_cast<int>(std::min<long>(left.count(), 20)));
    }
  }
  while (out_ >= 0 || err_ >= 0) Drain(1000);
  return status_;
}

// Only output already buffered by earlier drains, minus the lines ReadLine took; it reads nothing
// itself.
std::string Child::Stdout() { return outbuf_; }

std::string Child::Stderr() {
  // After the exit stderr is read to EOF; before it there is a single drain that does not wait.
  if (exited_) {
    while (err_ >= 0) Drain(1000);
  } else {
    Drain(0);
  }
  return errbuf_;
}

std::unique_ptr<Peer> Peer::Start(const std::string& script, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  // A script exits with this status when its peer lost a port to another
  // process (tests/peers/lib.sh).
  constexpr int kPortBusy = 75;
  constexpr int kAttempts = 5;
  auto p = std::unique_ptr<Peer>(new Peer());
  int ports = 0;
  // ports becomes one more than the highest index below 16 whose Port(i) text appears in any
  // argument or environment entry. Only entries that contain "{port" are searched.
  for (const auto& list : {args, env}) {
    for (const auto& s : list) {
      if (s.find("{port") == std::string::npos) continue;
      for (int i = 0; i < 16; ++i) {
        if (s.find(Port(i)) != std::string::npos) ports = std::max(ports, i + 1);
      }
    }
  }
  for (int attempt = 1;; ++attempt) {
    p->ports_.clear();
    for (int i = 0; i < ports; ++i) p->ports_.push_back(FreePort());
    auto fill = [&](std::string s) {
      for (int i = 0; i < ports; ++i) {
        const std::string token = Port(i), value = std::to_string(p->ports_[i]);
        for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + value.size())) {
          s.replace(at, token.size(), value);
        }
      }
      return s;
    };
    std::vector<std::string> argv = {"bash", PeersDir() + "/" + script};
    for (const auto& a : args) argv.push_back(fill(a));
    std::vector<std::string> full_env;
    for (const auto& e : env) full_env.push_back(fill(e));
    full_env.push_back("PEER_DIR=" + p->dir_.path());
    CommandResult r = Run(argv, "", std::chrono::seconds(120), full_env);
    // On kPortBusy the ports are drawn afresh and the script runs again, for up to 5 attempts. On
    // the last attempt that status is reported as a failure.
    if (r.status == kPortBusy && attempt < kAttempts) {
      std::fprintf(stderr, "%s: another process took a port; starting it again on new ports\n", script.c_str());
      continue;
    }
    if (r.status != 0) {
      ADD_FAILURE() << script << " failed to start (status " << r.status << ", attempt " << attempt << "):\n" << r.err;
      return nullptr;
    }
    // The script's stdout must start with the peer's PID; the destructor passes it to
    // stop-peer.sh.
    p->pid_ = static_cast<pid_t>(std::atoi(r.out.c_str()));
    if (p->pid_ <= 0) {
      ADD_FAILURE() << script << " printed no PID: " << r.out << r.err;
      return nullptr;
    }
    return p;
  }
}

Peer::~Peer() {
  if (pid_ > 0) Run({"bash", PeersDir() + "/stop-peer.sh", std::to_string(pid_)}, "", std::chrono::seconds(30));
}

std::string Peer::ReadFile(const std::string& name) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream f(dir() + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool MakeCerts(const std::string& dir) {
  return Run({"bash", PeersDir() + "/mkcerts.sh", dir}).status == 0;
}

ProxyProcess::ProxyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : child_(Child::Start(argv, env)) {
  // {"type":"ready","host":"127.0.0.1","port":N}
  auto line = child_->ReadLine(std::chrono::seconds(20));
  if (!line) {
    ADD_FAILURE() << "no ready line from " << argv.front() << "; stderr: " << child_->Stderr();
    return;
  }
  const std::string key = "\"port\":";
  size_t at = line->find(key);
  // atoi reads the digits after the key and stops at the next non-digit, so ...,"port":8080} gives
  // 8080.
  if (at != std::string::npos) port_ = std::atoi(line->c_str() + at + key.size());
  if (port_ <= 0) ADD_FAILURE() << "no port in the ready line: " << *line;
}

ProxyProcess::~ProxyProcess() {
  if (!stopped_) (void)Stop();
}

std::string ProxyProcess::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Sends SIGTERM and requires exit status 0. It returns the collected stderr, which is also shown
// on failure; stopped_ keeps the destructor from stopping the process a second time.
std::string ProxyProcess::Stop(std::chrono::milliseconds timeout) {
  stopped_ = true;
  child_->Signal(SIGTERM);
  int status = child_->Wait(timeout);
  std::string err = child_->Stderr();
  EXPECT_EQ(status, 0) << err;
  return err;
}

}  // namespace testutil
