// The system side of the tunnel: the TUN device, its addresses and the
// routes that send the machine's traffic into it, and the clean-up that
// undoes them even when the extension is killed.
//
// Routes on the device go with it when its descriptor closes. Routes added
// elsewhere (the host routes that keep the transport's servers reachable the
// way they were) are also handed to a guardian process, forked before any
// thread starts, which deletes them when the extension's end of a pipe
// closes, whatever ended the extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet.h"

namespace halvik::tunnel {

// Runs `ip` with `arguments`; the error text (its standard error) when it
// fails.
std::optional<std::string> runIp(const std::vector<std::string>& arguments);

class Guardian {
 public:
  // Forks the guardian. Call before any thread starts.
  static Guardian start();
  Guardian() = default;
  Guardian(Guardian&& other) noexcept;
  Guardian& operator=(Guardian&& other) noexcept;
  ~Guardian();

  // `ip` arguments the guardian runs if the extension ends without
  // calling release().
  void undoLater(const std::vector<std::string>& arguments);
  // Everything was undone here; the guardian ends without doing anything.
  void release();

 private:
  int pipe_ = -1;
  int pid_ = -1;
};

// The virtio-net header (struct virtio_net_hdr): flags, gso type, header
// length, gso size, checksum start and offset.
inline constexpr std::size_t kVirtioHeaderSize = 10;
inline constexpr std::uint8_t kVirtioNeedsChecksum = 1;

struct Device {
  int fd = -1;
  std::string name;
  // Every packet read or written starts with a virtio-net header of this
  // size (0: none). With it, the kernel leaves the TCP and UDP checksums
  // of what it hands over to be completed later, and takes packets whose
  // checksums were never computed: no pass over the data for them at
  // either end.
  std::size_t header = 0;
};

// Opens a TUN device named like `pattern` ("hvk%d"); the error says why
// not in words a user can act on.
std::optional<std::string> openTun(const std::string& pattern, Device& device);

struct RouteRecord {
  std::vector<std::string> add;  // `ip` arguments that added it
  std::string text;              // as diagnostics show it
};

// The route the system uses today for `ip`, as `ip route add` arguments
// for a host route (nothing when the address is local to this machine or
// has no route).
std::optional<std::vector<std::string>> currentRouteTo(const Ip& ip);

// Whether IPv6 is enabled on the device.
bool ipv6Enabled(const std::string& device);

}  // namespace halvik::tunnel
