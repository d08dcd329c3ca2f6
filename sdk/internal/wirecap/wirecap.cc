/*
 * Gives the test process a private network namespace with only loopback up, and captures the TCP
 * segments that loopback delivers. drain reads every queued packet from a nonblocking packet
 * socket. It parses the IPv4 or IPv6 header and then the TCP header into a Segment, and appends it
 * to all_. Take and Clear drain first, so they see everything delivered up to the call.
 */
#include "sdk/internal/wirecap/wirecap.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wirecap {

namespace {
bool isolated = false;
}

bool IsolateLoopback() {
  // A new namespace's loopback interface starts down, so it is brought up with the get and set
  // flags ioctls.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  isolated = ok;
  return ok;
}

bool Isolated() { return isolated; }

std::unique_ptr<Capture> Capture::Open(std::string* err) {
  // SOCK_DGRAM strips the link-layer header, so each packet starts at its IP header. Being
  // nonblocking lets drain stop once the queue is empty.
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    if (err) *err = std::string("packet socket: ") + std::strerror(errno);
    return nullptr;
  }
  // A large buffer holds packets between drains. SO_RCVBUFFORCE needs privilege, and the plain
  // option is the fallback.
  int size = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    if (err) *err = std::string("bind packet socket to lo: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(fd));
}

Capture::~Capture() { ::close(fd_); }

void Capture::drain() {
  // The buffer is larger than any IPv4 packet or non-jumbo IPv6 packet, so no packet is cut short.
  std::vector<uint8_t> buf(70000);
  for (;;) {
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    // Loopback shows each packet twice: leaving, and arriving. Keep what
    // arrives, as the receiving kernel sees it.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    const uint8_t* p = buf.data();
    size_t len = static_cast<size_t>(n);
    Segment s;
    const uint8_t* tcp = nullptr;
    size_t tcpLen = 0;
    if (ntohs(from.sll_protocol) == ETH_P_IP && len >= 20) {
      // The header length is in 32-bit words, so 5 gives 20 bytes. Packets that are not TCP or are
      // truncated are skipped, and the TCP part runs to the total length rather than to the end of
      // the buffer.
      size_t ihl = (p[0] & 0x0f) * 4u;
      size_t total = p[2] << 8 | p[3];
      if (p[9] != IPPROTO_TCP || ihl < 20 || total > len || total < ihl) continue;
      s.hopLimit = p[8];
      tcp = p + ihl;
      tcpLen = total - ihl;
    } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && len >= 40) {
      size_t plen = p[4] << 8 | p[5];
      // Loopback TCP carries no extension headers.
      if (p[6] != IPPROTO_TCP || 40 + plen > len) continue;
      s.v6 = true;
      s.hopLimit = p[7];
      tcp = p + 40;
      tcpLen = plen;
    } else {
      continue;
    }
    if (tcpLen < 20) continue;
    // The data offset is also in 32-bit words, and the flags sit in byte 13.
    size_t doff = (tcp[12] >> 4) * 4u;
    if (doff < 20 || doff > tcpLen) continue;
    s.srcPort = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
    s.dstPort = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    s.seq = static_cast<uint32_t>(tcp[4]) << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7];
    s.flags = tcp[13];
    s.payload.assign(tcp + doff, tcp + tcpLen);
    all_.push_back(std::move(s));
  }
}

// Returns copies and keeps all_, so a later Take sees these segments again until Clear is called.
std::vector<Segment> Capture::Take(uint16_t port, bool towards) {
  drain();
  std::vector<Segment> out;
  for (const Segment& s : all_) {
    if (s.dstPort == port || (!towards && s.srcPort == port)) out.push_back(s);
  }
  return out;
}

void Capture::Clear() {
  drain();
  all_.clear();
}

std::vector<Segment> Capture::WithPayload(const std::vector<Segment>& segs) {
  std::vector<Segment> out;
  for (const Segment& s : segs) {
    if (!s.payload.empty()) out.push_back(s);
  }
  return out;
}

std::vector<size_t> Capture::Lengths(const std::vector<Segment>& segs) {
  std::vector<size_t> out;
  for (const Segment& s : segs) out.push_back(s.payload.size());
  return out;
}

}  // namespace wirecap
