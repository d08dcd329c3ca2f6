// Out-of-order first segment: one chosen write of each TCP connection leaves
// while the socket's hop limit (IPv4 time-to-live) is 1, and the previous
// value is restored as soon as that write returns. Its segments expire at
// the first router; their bytes reach the server only when TCP retransmits
// them with the normal hop limit, after later writes may have arrived.
//
// The dialer below must return the system's TCP connection itself (the
// direct dialer does, and so does an address override); above a transport
// that wraps the connection every dial fails.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/transport.h"
#include "sdk/x/sockopt/sockopt.h"

namespace disorder {

// Sends the write of index `disorderPacketN` (zero-based) of every
// connection with hop limit 1. Fails with "argument dialer must not be nil"
// and "disorder argument must be >= 0, got %d".
base::Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN);

// Writes to `conn` (which, like `tcpOptions`, must outlive the writer), the
// write of index `runAtPacketN` with hop limit 1. Each Write is one write
// call below; the writer offers no bulk-copy fast path, so copies arrive as
// plain writes. Used by one writing thread at a time.
std::shared_ptr<base::Writer> NewWriter(base::Writer& conn, std::shared_ptr<sockopt::TCPOptions> tcpOptions,
                                        int64_t runAtPacketN);

}  // namespace disorder
