// Test support: child processes (halvik-proxy among them), free ports,
// temporary directories and the loopback protocol peers of tests/peers (real
// servers from Debian packages). Linked into test binaries only. The rest of
// the test support: the StreamConn and datagram contract suites and the
// scriptable FakeConn in sdk/transport/conntest, wire captures in
// sdk/internal/wirecap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Checks `pred` every 10 ms until it holds or `limit` passes, then returns
// whether it held: for state a test can only observe (counters that change
// after the events it can wait for), never in place of waiting on an event.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Base64 of `in` in the standard alphabet with padding (HTTP Basic
// credentials), and in the URL-safe one without padding (the user
// information of access keys).
std::string Base64(std::string_view in);
std::string Base64URL(std::string_view in);

// Root of the source tree, and its tests/peers directory.
std::string SourceDir();
std::string PeersDir();

// A TCP (and UDP) port that was free on 127.0.0.1 a moment ago, below the
// kernel's ephemeral range so that no outgoing connection and no port-0
// listener takes it before the caller binds it; never the same one twice in
// a process.
int FreePort();

// The descriptors process `pid` has open, each with what it refers to
// ("socket:[123]", "pipe:[45]", "/dev/null", ...).
std::map<int, std::string> OpenDescriptors(pid_t pid);

// A directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128+signal, or -1 when it timed out
  std::string out;
  std::string err;
};

// Runs a command to completion, feeding `input` on its standard input.
// `env` entries ("K=V") are added to the environment.
CommandResult Run(const std::vector<std::string>& argv, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(120),
                  const std::vector<std::string>& env = {});

// A running child with pipes on its standard output and error.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();  // kills the child if it is still running
  // One line of standard output (without the line feed), or nullopt on
  // end of output or timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for exit; the status as in CommandResult, -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far from standard output after the lines returned by
  // ReadLine, and all of standard error (drained after exit).
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  void Drain(int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outbuf_, errbuf_;
  bool exited_ = false;
  int status_ = -1;
};

// A peer started by a script of tests/peers; stopped (with its whole
// process group) when destroyed.
class Peer {
 public:
  // Runs `script args...` with PEER_DIR set to a fresh directory and `env`
  // added. Fails the current test (and returns null) when the peer does not
  // start. Port(i) in the arguments or in the environment's values stands
  // for a port that Start chooses with FreePort; when another process takes
  // a port before the peer binds it, Start tries again with new ports.
  static std::unique_ptr<Peer> Start(const std::string& script, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {});
  static std::string Port(int i = 0) { return "{port" + std::to_string(i) + "}"; }
  ~Peer();
  pid_t pid() const { return pid_; }
  // The port chosen for Port(i).
  int port(int i = 0) const { return i < static_cast<int>(ports_.size()) ? ports_[i] : 0; }
  // The peer's directory (configuration, logs, certificates).
  const std::string& dir() const { return dir_.path(); }
  // Contents of a file in the peer's directory.
  std::string ReadFile(const std::string& name) const;

 private:
  Peer() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

// A running halvik-proxy: `argv` (the program and its arguments, after
// anything that wraps it such as prlimit) started with `env` added; the port
// comes from the ready line it prints on standard output. A proxy that
// prints none fails the current test and keeps port 0. Destroying a running
// one stops it as Stop does.
class ProxyProcess {
 public:
  ProxyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // The usual start: `bin --access-key key`.
  static std::vector<std::string> Args(const std::string& bin, const std::string& key) {
    return {bin, "--access-key", key};
  }
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the proxy URL for clients.
  std::string Url() const;
  Child& child() const { return *child_; }
  // SIGTERM; fails the current test unless the program exits with status 0
  // in time. Returns all of its standard error.
  std::string Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
  bool stopped_ = false;
};

// Makes a throwaway CA and a server certificate for localhost, 127.0.0.1
// and ::1 in `dir` (ca.pem, server.pem, server.key, server-chain.pem).
bool MakeCerts(const std::string& dir);

}  // namespace testutil
