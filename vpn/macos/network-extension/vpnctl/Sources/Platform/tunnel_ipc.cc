/*
 * Implements the framed Unix-socket control channel. A client opens the socket name through an
 * O_PATH descriptor and connects via that descriptor's /proc/self/fd path. A server binds the name
 * through the directory descriptor's /proc/self/fd path. Both sides then exchange length-prefixed
 * frames through writeAll and readAll, which poll before each send or recv, so a timeout applies
 * to each wait and not to the whole transfer. roundTrip chains connectTo, one writeFrame and one
 * readFrame on a fresh connection, which closes when its UniqueFd leaves scope.
 */
#include "tunnel_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvik::tunnelipc {

// Self-assignment is skipped because closing fd_ first would close the very descriptor about to be
// taken over. Otherwise the old descriptor is closed before the new one is taken, and other is
// left at -1 so its destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A path of sun_path's size or more is refused with ENAMETOOLONG, because it and its terminating
// NUL would not fit. Any shorter path fits, so memcpy copies size + 1 bytes, NUL included.
std::expected<sockaddr_un, int> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The address of `name` inside the directory open as `directoryFd`; the
// magic link keeps it short whatever the directory's own path.
std::expected<sockaddr_un, int> addressIn(int directoryFd, const std::string& name) {
  // An empty name or one holding a slash is refused with EINVAL, so the name is always a single
  // entry directly inside the directory. For example, directoryFd 7 and "tunnel-c1.sock" give
  // "/proc/self/fd/7/tunnel-c1.sock".
  if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  return addressOf("/proc/self/fd/" + std::to_string(directoryFd) + "/" + name);
}

// Waits until `fd` is ready for `events`; ETIMEDOUT when `timeoutMs` passes.
std::expected<void, int> waitFor(int fd, short events, int timeoutMs) {
  // Each retry after EINTR starts a fresh timeoutMs. A negative timeoutMs makes poll wait without
  // limit.
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    // A positive count also covers POLLHUP or POLLERR in revents; the send or recv that follows
    // then reports the actual error.
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> writeAll(int fd, const std::uint8_t* data, std::size_t size, int timeoutMs) {
  while (size > 0) {
    if (auto ready = waitFor(fd, POLLOUT, timeoutMs); !ready) return ready;
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE in this process.
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0) {
      // EAGAIN after a POLLOUT readiness sends the loop back to poll instead of failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno);
    }
    // A partial send advances data and shrinks size, so the next round sends only the remainder.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, int> readAll(int fd, std::uint8_t* data, std::size_t size, int timeoutMs) {
  while (size > 0) {
    if (auto ready = waitFor(fd, POLLIN, timeoutMs); !ready) return ready;
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno);
    }
    // recv returning 0 means the peer closed before size bytes arrived. It is reported as
    // ECONNRESET, so a short frame is never returned as complete.
    if (got == 0) return std::unexpected(ECONNRESET);
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

std::expected<UniqueFd, int> connectTo(int directoryFd, const std::string& name) {
  // Opened without following a symbolic link, checked to be a socket, and
  // connected to through that very descriptor.
  UniqueFd target(::openat(directoryFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!target.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(target.get(), &info) < 0) return std::unexpected(errno);
  // With O_PATH and O_NOFOLLOW, a symbolic link is opened as the link itself. fstat then reports a
  // link, and this check refuses it with ENOTSOCK, just as it refuses regular files and
  // directories.
  if (!S_ISSOCK(info.st_mode)) return std::unexpected(ENOTSOCK);
  // /proc/self/fd/N names the inode checked above even if the name is replaced in between, and the
  // short path fits sun_path whatever the directory's length.
  auto address = addressOf("/proc/self/fd/" + std::to_string(target.get()));
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(errno);
  // Ownership of the connected socket moves to the caller; target closes its O_PATH descriptor on
  // return.
  return fd;
}

std::expected<UniqueFd, int> listenAt(int directoryFd, const std::string& name) {
  // The address is built before any file is touched, so a bad name fails with EINVAL and leaves
  // the directory unchanged.
  auto address = addressIn(directoryFd, name);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  // Removes a link itself, never what it points at.
  if (::unlinkat(directoryFd, name.c_str(), 0) < 0 && errno != ENOENT) return std::unexpected(errno);
  // bind() creates a new file and fails on any existing name, links included.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) < 0) {
    return std::unexpected(errno);
  }
  // The state directory is owner-only already; this keeps the socket so
  // even if the directory is opened up later.
  if (::fchmodat(directoryFd, name.c_str(), S_IRUSR | S_IWUSR, AT_SYMLINK_NOFOLLOW) < 0 || ::listen(fd.get(), 16) < 0) {
    // errno is saved before unlinkat can overwrite it. The just-bound socket file is then removed,
    // so a failed chmod or listen leaves no name behind.
    const int error = errno;
    ::unlinkat(directoryFd, name.c_str(), 0);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<void, int> writeFrame(int fd, const Bytes& payload, int timeoutMs) {
  // kMaxFrame is 1 << 20, that is 1 048 576 bytes. A larger payload is refused with EMSGSIZE
  // before any byte is sent.
  if (payload.size() > kMaxFrame) return std::unexpected(EMSGSIZE);
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length goes most significant byte first: a 300-byte payload has the header 00 00 01 2C.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Header and payload are written in separate calls, and each wait gets its own timeoutMs, so one
  // frame can take longer than a single timeout.
  if (auto written = writeAll(fd, header, sizeof(header), timeoutMs); !written) return written;
  return writeAll(fd, payload.data(), payload.size(), timeoutMs);
}

std::expected<Bytes, int> readFrame(int fd, int timeoutMs) {
  std::uint8_t header[4];
  if (auto got = readAll(fd, header, sizeof(header), timeoutMs); !got) return std::unexpected(got.error());
  // The big-endian length is reassembled here. For example, header 00 10 00 01 gives 1 048 577,
  // one over kMaxFrame, which is refused below before any allocation.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n > kMaxFrame) return std::unexpected(EMSGSIZE);
  // The check above bounds this allocation at 1 MiB. A zero length gives an empty payload, and
  // readAll returns at once because its loop never runs.
  Bytes payload(n);
  if (auto got = readAll(fd, payload.data(), n, timeoutMs); !got) return std::unexpected(got.error());
  return payload;
}

std::expected<Bytes, int> roundTrip(int directoryFd, const std::string& name, const Bytes& request, int timeoutMs) {
  // The connection lives only for this call. Its UniqueFd closes it once the reply is read or any
  // step fails.
  auto fd = connectTo(directoryFd, name);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = writeFrame(fd->get(), request, timeoutMs); !written) return std::unexpected(written.error());
  return readFrame(fd->get(), timeoutMs);
}

}  // namespace halvik::tunnelipc
