// Control channel between the Linux platform layer and the stand-in tunnel
// extension: a Unix stream socket in the state directory, one request per
// connection. The socket is named relative to a descriptor of the directory
// (through /proc/self/fd), so its address stays short however long the
// directory's path is, and a symbolic link in its place is never followed.
//
//   frame    = length:u32 big-endian, payload[length]      (length <= 1 MiB)
//   request  = op:u8, body...
//     'S' status    body empty       reply: status:i64 big-endian
//     'M' message   body = message   reply: has-reply:u8 (0 or 1), reply bytes
//     'X' stop      body empty       reply: empty; the socket is gone by then
//     'C' same?     body = handover  reply: same:u8 (1 when the tunnel runs
//                                    with exactly this handover document)
//
// Functions return errno values on failure; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace halvik::tunnelipc {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kOpStatus = 'S';
inline constexpr std::uint8_t kOpMessage = 'M';
inline constexpr std::uint8_t kOpStop = 'X';
inline constexpr std::uint8_t kOpSameConfiguration = 'C';
inline constexpr std::size_t kMaxFrame = 1 << 20;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Connects to the socket `name` in the directory `directoryFd`; fails with
// ENOENT or ECONNREFUSED when no extension listens there, and with
// ENOTSOCK when the name is anything but a socket (a symbolic link too).
std::expected<UniqueFd, int> connectTo(int directoryFd, const std::string& name);

// A bound, listening socket `name` in the directory `directoryFd`, readable
// and writable by the owner only. Whatever had that name before (a stale
// socket left by a dead extension) is replaced.
std::expected<UniqueFd, int> listenAt(int directoryFd, const std::string& name);

// `timeoutMs` < 0 waits without limit.
std::expected<void, int> writeFrame(int fd, const Bytes& payload, int timeoutMs);
std::expected<Bytes, int> readFrame(int fd, int timeoutMs);

// One request and its reply on a fresh connection.
std::expected<Bytes, int> roundTrip(int directoryFd, const std::string& name, const Bytes& request, int timeoutMs);

}  // namespace halvik::tunnelipc
