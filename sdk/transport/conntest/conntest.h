// The behaviour every StreamConn must show, as a test suite that each
// connection type registers for itself.
//
//   static const bool registered = conntest::RegisterContractTests(
//       "TLS", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
//         return tlsDialer->DialStream(ctx, addr);
//       }));
//
// The suite drives a pair: `conn`, the connection under test, and `peer`,
// the far end's view of the same stream (for a dialer: the TCP connection
// the suite accepted at the dialed address, behind whatever server the
// transport goes through).
#pragma once

#include <functional>
#include <string>

#include "sdk/base/context.h"
#include "sdk/transport/transport.h"

namespace conntest {

struct Pair {
  transport::StreamConnPtr conn;
  transport::StreamConnPtr peer;
};

using Factory = std::function<base::Result<Pair>(const base::Context& ctx)>;
using DialFunc = std::function<base::Result<transport::StreamConnPtr>(const base::Context& ctx,
                                                                     const std::string& addr)>;

// Pairs made by dialing a loopback TCP listener of the suite's own (a new
// one per pair) with `dial`; the peer is the connection accepted there.
Factory ViaDialer(DialFunc dial);

// What a connection type cannot do, each with the reason (empty: it can).
struct Options {
  // conn.CloseWrite: the peer reads EOF after everything, and can still send.
  std::string noHalfCloseFromConn;
  // peer.CloseWrite: conn reads EOF after everything, and can still send.
  std::string noHalfCloseFromPeer;
  // A write blocks once the peer stops reading, so a write deadline ends it.
  std::string noWriteBackpressure;
  // Bytes moved each way in the large transfers.
  size_t largeBytes = 4 << 20;
  // A dial towards `silentAddr`, a loopback server that accepts and never
  // says a word; it must end with ctx's error once ctx ends. Left empty when
  // the transport's dial does not wait for the server.
  DialFunc dialSilent;
};

// Registers the suite as "Contract/<name>.<case>". Call it at static
// initialisation or before RUN_ALL_TESTS; returns true so it can
// initialise a static.
bool RegisterContractTests(const std::string& name, Factory make, Options opts = {});

// The behaviour every datagram connection (a transport::Conn from a
// PacketDialer or PacketEndpoint) must show: one datagram per Read and
// Write, a datagram longer than the read buffer cut to its size, deadlines,
// Close ending a blocked Read, and writes too large to carry failing without
// harm. Registered as "DatagramContract/<name>.<case>".
//
// `peer` is the far end's view: it reads exactly the datagrams `conn`
// wrote, one per Read, and what it writes reaches `conn`.
struct DatagramPair {
  transport::ConnPtr conn;
  transport::ConnPtr peer;
};

using DatagramFactory = std::function<base::Result<DatagramPair>(const base::Context& ctx)>;
using PacketDialFunc =
    std::function<base::Result<transport::ConnPtr>(const base::Context& ctx, const std::string& addr)>;

// Pairs made by dialing a loopback UDP socket of the suite's own (a new one
// per pair) with `dial`. `conn` sends the first datagram (a relay learns
// where answers go from it); the peer then answers whichever address that
// datagram came from, such as a proxy's relay socket.
DatagramFactory ViaPacketDialer(PacketDialFunc dial);

struct DatagramOptions {
  // The largest datagram carried each way intact.
  size_t largestDatagram = 60000;
  // A Write of this many bytes must fail (and leave the connection usable);
  // 0 when the transport carries any size.
  size_t tooLarge = 70000;
  // A datagram longer than the read buffer is cut to its size, and the next
  // read returns the next datagram. Empty when it is; else why not.
  std::string noCutToBuffer;
};

bool RegisterDatagramContractTests(const std::string& name, DatagramFactory make, DatagramOptions opts = {});

}  // namespace conntest
