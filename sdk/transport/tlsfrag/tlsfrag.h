// TLS record fragmentation: the first TLS record a client sends on a
// connection (normally the handshake record with the ClientHello) is re-cut
// into two valid records, each with its own header, written in separate
// writes. Payload bytes are unchanged; a second header is inserted and the
// first header's length rewritten. Everything after the first record, and
// any stream that does not begin with a handshake record header, passes
// through unchanged. Reading is not affected.
//
// For a record of payload length L cut at s (0 < s < L):
//
//   in:   16 03 01 L  | s bytes | L-s bytes | rest...
//   out:  16 03 01 s  | s bytes |                        (one write)
//         16 03 01 L-s| L-s bytes | rest...              (next write(s))
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/transport/transport.h"

namespace tlsfrag {

// From the first record's payload length to the number of payload bytes
// that go into the first new record. A result outside 1..L-1 leaves the
// stream unchanged.
using RecordLenFragFunc = std::function<int64_t(int64_t payloadLen)>;

// The fragmenting writer. Used by one writing thread at a time. A Write's
// count covers the caller's bytes accepted, including bytes only held while
// fewer than 5 have arrived; inserted header bytes are never counted.
class Writer : public base::Writer {
 public:
  // Writes what is still held: the start of a stream shorter than a record
  // header (which then passes through unchanged), or a header left behind by
  // a failed write. The connection calls it before a half-close or close.
  virtual base::Error Flush() = 0;
};

// A fragmenting writer over `base`, which it borrows (base/io.h): `base`
// must outlive it. Fails with "fixed length frag callback function must not
// be nil". When `base` offers bulk copy (base::ReaderFrom), so does the
// writer. At most the 5 bytes of a record header are held.
base::Result<std::shared_ptr<Writer>> NewRecordLenFuncWriter(base::Writer& base, RecordLenFragFunc frag);

// Wraps a connection so that its first record is cut at `splitLen` payload
// bytes (splitLen > 0), or so that its last -splitLen payload bytes form the
// second record (splitLen <= 0). Reads, addresses and deadlines are the
// base connection's; CloseWrite and Close first write anything the writer
// still holds. Fails with "base writer must not be nil" for a null `base`;
// on any other failure `base` is closed.
base::Result<transport::StreamConnPtr> WrapConnFixedLen(transport::StreamConnPtr base, int64_t splitLen);

// Wraps every connection of `base` with WrapConnFixedLen. splitLen 0 returns
// `base` itself. Fails with "base dialer must not be nil".
base::Result<transport::StreamDialerPtr> NewFixedLenStreamDialer(transport::StreamDialerPtr base, int64_t splitLen);

}  // namespace tlsfrag
