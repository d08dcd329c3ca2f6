/*
 * Runs the `ip` program as a child, captures its output and turns a non-zero exit into a readable
 * message. It also opens and configures the TUN device, reads the route the system uses today
 * toward an address and checks whether IPv6 is on for a device. Guardian forks a child that
 * collects undo commands over a pipe and, once every write end of that pipe is closed, runs them
 * in reverse order unless the line "done" arrived first. Call start() first, undoLater() after
 * each change that must be reversed, and release() only once everything has been undone here.
 */
#include "netconf.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

extern char** environ;

namespace halvik::tunnel {
namespace {

// Takes the first of these paths that is executable; otherwise returns the bare name, which
// posix_spawnp then searches for on PATH.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// Runs `ip`; collects its standard output and error.
int runCapture(const std::vector<std::string>& arguments, std::string& out, std::string& err) {
  // Both pipes are close-on-exec; the child keeps only the write ends that the file actions below
  // duplicate onto descriptors 1 and 2.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) < 0) return -1;
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return -1;
  }
  // argv points into the strings held by args, so args must stay alive until the spawn has
  // returned.
  std::vector<std::string> args = {ipProgram()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's copies of the write ends are already closed here, which is what lets the reads
  // below reach end of file once ip exits.
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // posix_spawnp returns the error number itself rather than setting errno.
    err = "cannot run ip: " + std::string(std::strerror(spawned));
    return -1;
  }
  // ip writes little; reading one pipe to its end and then the other
  // cannot fill the second one's buffer.
  for (auto [fd, text] : {std::pair{outPipe[0], &out}, std::pair{errPipe[0], &err}}) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Past 65536 bytes the output is still read, so the child never blocks, but no longer kept;
      // one read can overshoot the limit by at most 4095 bytes.
      if (text->size() < 65536) text->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  // A child ended by a signal reports 128, which is non-zero and so counts as a failure; err has
  // already had its trailing newlines and blanks trimmed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

std::optional<std::string> runIp(const std::vector<std::string>& arguments) {
  std::string out;
  std::string err;
  if (runCapture(arguments, out, err) == 0) return std::nullopt;
  std::string command = "ip";
  for (const auto& a : arguments) command += " " + a;
  return command + ": " + (err.empty() ? "failed" : err);
}

// If pipe2 or fork fails, the returned Guardian has no pipe, and undoLater() and release() then do
// nothing.
Guardian Guardian::start() {
  Guardian guardian;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return guardian;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return guardian;
  }
  if (pid == 0) {
    // Outlives a kill of the extension's process group by a polite
    // signal; only the pipe's end tells it to act.
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    const int reader = fds[0];
    // This loop also closes the child's copy of the write end fds[1]; if that copy stayed open,
    // the read below would never see end of file.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != reader) ::close(fd);
    }
    std::string text;
    char buffer[4096];
    // Reading reaches end of file when release() or the destructor closes the parent's end, or
    // when the extension's process ends for any reason.
    for (;;) {
      const ssize_t got = ::read(reader, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    // One command per line, words separated by single blanks; "done"
    // alone means everything was undone already.
    std::vector<std::vector<std::string>> commands;
    std::istringstream lines(text);
    std::string line;
    bool released = false;
    while (std::getline(lines, line)) {
      if (line == "done") released = true;
      std::vector<std::string> words;
      std::istringstream split(line);
      for (std::string word; split >> word;) words.push_back(word);
      if (!words.empty() && line != "done") commands.push_back(std::move(words));
    }
    if (!released) {
      // Commands run newest first, so later changes are undone before earlier ones; each failure
      // is ignored and the next command still runs.
      for (auto it = commands.rbegin(); it != commands.rend(); ++it) (void)runIp(*it);
    }
    // _Exit skips the atexit handlers and static destructors inherited from the parent.
    std::_Exit(0);
  }
  ::close(fds[0]);
  guardian.pipe_ = fds[1];
  guardian.pid_ = pid;
  return guardian;
}

Guardian::Guardian(Guardian&& other) noexcept
    : pipe_(std::exchange(other.pipe_, -1)), pid_(std::exchange(other.pid_, -1)) {}

// Closing the current pipe here, without first sending "done", makes that guardian run its
// recorded commands.
Guardian& Guardian::operator=(Guardian&& other) noexcept {
  if (this != &other) {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = std::exchange(other.pipe_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Closing the pipe without "done" makes the guardian run everything recorded; only release()
// prevents that.
Guardian::~Guardian() {
  if (pipe_ >= 0) ::close(pipe_);
}

// Arguments are joined by single blanks and split again on whitespace by the guardian, so each
// argument must be a single word.
void Guardian::undoLater(const std::vector<std::string>& arguments) {
  if (pipe_ < 0) return;
  std::string line;
  for (const auto& a : arguments) line += (line.empty() ? "" : " ") + a;
  line += "\n";
  (void)!::write(pipe_, line.data(), line.size());
}

void Guardian::release() {
  if (pipe_ < 0) return;
  (void)!::write(pipe_, "done\n", 5);
  ::close(pipe_);
  pipe_ = -1;
  // Waited for, so that a tunnel started right after this one ends never
  // races a guardian that is still at work.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// IFF_NO_PI drops the packet-info prefix, and IFF_VNET_HDR prefixes every packet with the
// virtio-net header; the descriptor is non-blocking.
std::optional<std::string> openTun(const std::string& pattern, Device& device) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENXIO || error == ENODEV) {
      return "No TUN device support: /dev/net/tun is missing (load the tun module or create the device node)";
    }
    if (error == EACCES || error == EPERM) {
      return "No permission to create a TUN device (run as root or with CAP_NET_ADMIN)";
    }
    return "Cannot open /dev/net/tun: " + std::string(std::strerror(error));
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The request is zero-initialised, so the copied name stays terminated even when the pattern is
  // cut to IFNAMSIZ-1 bytes.
  std::strncpy(request.ifr_name, pattern.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int error = errno;
    ::close(fd);
    if (error == EPERM || error == EACCES) {
      return "No permission to create a TUN device (run as root or with CAP_NET_ADMIN)";
    }
    return "Cannot create a TUN device: " + std::string(std::strerror(error));
  }
  device.fd = fd;
  // The kernel writes the actual name back, for example "hvk0" for the pattern "hvk%d".
  device.name = request.ifr_name;
  device.header = kVirtioHeaderSize;
  (void)::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM));
  return std::nullopt;
}

std::optional<std::vector<std::string>> currentRouteTo(const Ip& ip) {
  std::string out;
  std::string err;
  // "-o" puts the whole answer on one line; a failing ip run yields no route.
  if (runCapture({ip.v6 ? "-6" : "-4", "-o", "route", "get", ip.str()}, out, err) != 0) return std::nullopt;
  std::istringstream words(out);
  std::vector<std::string> list;
  for (std::string word; words >> word;) list.push_back(word);
  if (list.empty() || list[0] == "local" || list[0] == "unreachable" || list[0] == "prohibit" ||
      list[0] == "blackhole") {
    return std::nullopt;
  }
  std::string via;
  std::string dev;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == "via") via = list[i + 1];
    if (list[i] == "dev") dev = list[i + 1];
  }
  if (dev.empty() || dev == "lo") return std::nullopt;
  std::vector<std::string> add = {ip.v6 ? "-6" : "-4", "route", "add", ip.str() + (ip.v6 ? "/128" : "/32")};
  if (!via.empty()) {
    add.push_back("via");
    add.push_back(via);
  }
  add.push_back("dev");
  add.push_back(dev);
  return add;
}

// Reports false when the file cannot be opened, for example when there is no such device, or when
// it cannot be read; only a first character of '0' means enabled.
bool ipv6Enabled(const std::string& device) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = '1';
  const bool read = ::read(fd, &c, 1) == 1;
  ::close(fd);
  return read && c == '0';
}

}  // namespace halvik::tunnel
