/*
 * Implements the generic copy and read helpers over Reader and Writer. Copy uses the source's
 * WriteTo or the destination's ReadFrom when either exists, and otherwise runs a buffered
 * read-then-write loop. CopyToReaderFrom and CopyFromWriterTo are meant for those fast paths to
 * call: they wrap the other side so that its own fast-path interface is hidden, and the
 * dynamic_casts then fail.
 */
#include "sdk/base/io.h"

#include <memory>

namespace base {

namespace {

// Hide the fast paths of an object, so that a fast path can fall back to the
// generic copy without calling itself again.
class ReaderOnly final : public Reader {
 public:
  explicit ReaderOnly(Reader& r) : r_(r) {}
  IoResult Read(Bytes buf) override { return r_.Read(buf); }

 private:
  Reader& r_;
};

class WriterOnly final : public Writer {
 public:
  explicit WriterOnly(Writer& w) : w_(w) {}
  IoResult Write(ConstBytes data) override { return w_.Write(data); }

 private:
  Writer& w_;
};

CopyResult PlainLoop(Writer& dst, Reader& src) {
  // Each plain copy allocates its own heap buffer of kCopyBufferSize bytes.
  auto buf = std::make_unique<uint8_t[]>(kCopyBufferSize);
  return CopyBuffer(dst, src, Bytes(buf.get(), kCopyBufferSize));
}

}  // namespace

CopyResult CopyBuffer(Writer& dst, Reader& src, Bytes buf) {
  CopyResult res;
  for (;;) {
    IoResult r = src.Read(buf);
    // The bytes read are written before r.err is checked, because a Read may return data and an
    // error together.
    if (r.n > 0) {
      IoResult w = dst.Write(ConstBytes(buf.data(), r.n));
      res.n += static_cast<int64_t>(w.n);
      if (w.err) {
        res.err = w.err;
        return res;
      }
      // A write that returned fewer bytes with no error still stops the copy, as ErrShortWrite.
      if (w.n != r.n) {
        res.err = ErrShortWrite;
        return res;
      }
    }
    if (r.err) {
      // ErrEOF ends the copy normally, so the result's err stays null.
      if (r.err != ErrEOF) res.err = r.err;
      return res;
    }
  }
}

CopyResult Copy(Writer& dst, Reader& src) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  return PlainLoop(dst, src);
}

CopyResult CopyToReaderFrom(Writer& dst, Reader& src) {
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) {
    ReaderOnly ro(src);
    return rf->ReadFrom(ro);
  }
  return PlainLoop(dst, src);
}

CopyResult CopyFromWriterTo(Writer& dst, Reader& src) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) {
    WriterOnly wo(dst);
    return wt->WriteTo(wo);
  }
  return PlainLoop(dst, src);
}

Error ReadFull(Reader& r, Bytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      // A buffer filled by the same read that reported an error still counts as success.
      if (got == buf.size()) return Error();
      // ErrEOF after no bytes stays ErrEOF; after 3 of 8 bytes it becomes ErrUnexpectedEOF.
      if (res.err == ErrEOF) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return res.err;
    }
  }
  return Error();
}

}  // namespace base
