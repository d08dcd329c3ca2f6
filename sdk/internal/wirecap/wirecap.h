// Test support: what a stream looks like on the wire. A capture of the TCP
// segments that the loopback interface delivers, read with a packet socket,
// and a private loopback-only network namespace for the test process, so
// that the capture sees the test's own traffic and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wirecap {

// Moves the calling process into a new network namespace with only the
// loopback interface, up. Call it first thing in main(), before any thread
// starts (threads keep the namespace they were started in). Returns false
// (and changes nothing) when the process may not do so.
bool IsolateLoopback();
// Whether IsolateLoopback succeeded.
bool Isolated();

// One TCP segment as the receiving side's kernel got it.
struct Segment {
  bool v6 = false;
  int hopLimit = 0;  // IPv4 time-to-live or IPv6 hop limit
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;  // TCP flags (0x02 SYN, 0x01 FIN, 0x10 ACK, ...)
  std::vector<uint8_t> payload;
};

// A capture of every TCP segment delivered on the loopback interface from
// the moment it is opened.
class Capture {
 public:
  // nullptr with `err` set when no packet socket could be opened.
  static std::unique_ptr<Capture> Open(std::string* err);
  ~Capture();

  // Segments captured so far (in arrival order) whose source or destination
  // port is `port`, and that travel towards it when `towards` is set.
  // Segments already delivered are all queued by the time a receiver has
  // read their bytes, so this does not wait.
  std::vector<Segment> Take(uint16_t port, bool towards);
  // Forgets every segment captured so far: what comes next is taken alone.
  void Clear();

  // Only the segments that carry bytes.
  static std::vector<Segment> WithPayload(const std::vector<Segment>& segs);
  // The payload lengths, in order.
  static std::vector<size_t> Lengths(const std::vector<Segment>& segs);

 private:
  explicit Capture(int fd) : fd_(fd) {}
  void drain();
  int fd_;
  std::vector<Segment> all_;
};

}  // namespace wirecap

#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace wirecap {

// Runs a TLS handshake over `conn` for the name "localhost", trusting the
// CA certificate in the PEM file `caFile`, sends `GET path` (HTTP/1.0) and
// returns the whole reply. Bounded by a generous deadline (a hang guard).
base::Result<std::string> HTTPSGet(transport::StreamConnPtr conn, const std::string& caFile, const std::string& path);

}  // namespace wirecap
