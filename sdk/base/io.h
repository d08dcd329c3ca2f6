// Byte-stream interfaces and the copy helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/base/error.h"

namespace base {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// Outcome of one read or write: a byte count and an error. A read returns
// at least one byte or an error (ErrEOF at the clean end of the stream); a
// write returns the full length or an error with the count written so far.
struct IoResult {
  size_t n = 0;
  Error err;
};

// Outcome of a copy: bytes moved, and the error that stopped it. Reaching the
// source's end of stream counts as success.
struct CopyResult {
  int64_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(Bytes buf) = 0;
};

// Layers stack writers (and readers) over one another: an encrypting,
// splitting or fragmenting writer sends what it makes to the layer below.
// The rule for every such layer: it takes the layer below by reference and
// borrows it, never owning it. Whoever builds the stack (a connection that
// owns the socket, say) keeps the layer below alive for as long as the
// writer may use it, and destroys the writer first or cuts it off.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(ConstBytes data) = 0;
};

// Fast path: an object that copies everything from `src` into itself.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual CopyResult ReadFrom(Reader& src) = 0;
};

// Fast path: an object that copies everything it can read into `dst`.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual CopyResult WriteTo(Writer& dst) = 0;
};

// Optional: writes several buffers with one system call where it can. The
// result is that of a Write of their concatenation.
class VectorWriter {
 public:
  virtual ~VectorWriter() = default;
  virtual IoResult WriteV(std::span<const ConstBytes> parts) = 0;
};

// Optional: a writer that may hold bytes back (a queued header, part of a
// record) sends them on Flush. Layers flush it before a half-close, so that
// the peer's end of stream comes after everything written.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error Flush() = 0;
};

inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Copies until `src` ends. Uses src's WriteTo, else dst's ReadFrom, else a
// 32 KiB buffer.
CopyResult Copy(Writer& dst, Reader& src);
// The plain loop with a buffer of the caller's, ignoring both fast paths.
CopyResult CopyBuffer(Writer& dst, Reader& src, Bytes buf);
// For implementing the fast paths themselves without recursing into them:
// copies with dst's ReadFrom when dst has one (src's WriteTo hidden), else
// the plain loop.
CopyResult CopyToReaderFrom(Writer& dst, Reader& src);
// Copies with src's WriteTo when src has one (dst's ReadFrom hidden), else
// the plain loop.
CopyResult CopyFromWriterTo(Writer& dst, Reader& src);

// Reads exactly buf.size() bytes. ErrEOF when nothing was read before the
// end, ErrUnexpectedEOF when the end came part way.
Error ReadFull(Reader& r, Bytes buf);

}  // namespace base
