#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/transport/transport.h"
#include "sdk/transport/wrapper.h"

namespace transport {

namespace {

// Substitutes a reader and/or a writer for the inner connection's own sides.
// Wrapping an adaptor nests rather than flattening: half-close and close go
// through every layer, so that each layer's substitute writer is flushed on
// the way down instead of being skipped.
class duplexConnAdaptor final : public StreamConnWrapper, public base::ReaderFrom, public base::WriterTo {
 public:
  duplexConnAdaptor(StreamConnPtr inner, std::shared_ptr<base::Reader> r, std::shared_ptr<base::Writer> w)
      : StreamConnWrapper(std::move(inner)), r_(std::move(r)), w_(std::move(w)) {}

  ~duplexConnAdaptor() override {
    // The reader and writer may refer to the inner connection: they go first.
    r_.reset();
    w_.reset();
  }

  IoResult Read(Bytes buf) override { return reader().Read(buf); }
  IoResult Write(ConstBytes data) override { return writer().Write(data); }

  Error CloseWrite() override {
    // What the writer holds back must reach the peer before its end of stream.
    Error flushErr;
    if (auto* f = dynamic_cast<base::Flusher*>(w_.get())) flushErr = f->Flush();
    Error err = inner_->CloseWrite();
    return flushErr ? flushErr : err;
  }

  base::CopyResult WriteTo(base::Writer& dst) override { return base::Copy(dst, reader()); }
  base::CopyResult ReadFrom(base::Reader& src) override {
    if (auto* rf = dynamic_cast<base::ReaderFrom*>(&writer())) return rf->ReadFrom(src);
    return base::CopyFromWriterTo(writer(), src);
  }

 private:
  base::Reader& reader() { return r_ ? *r_ : static_cast<base::Reader&>(*inner_); }
  base::Writer& writer() { return w_ ? *w_ : static_cast<base::Writer&>(*inner_); }

  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<base::Writer> w_;
};

}  // namespace

StreamConnPtr WrapConn(StreamConnPtr c, std::shared_ptr<base::Reader> r, std::shared_ptr<base::Writer> w) {
  return std::make_unique<duplexConnAdaptor>(std::move(c), std::move(r), std::move(w));
}

PrefixConn::PrefixConn(StreamConnPtr inner, std::string prefix)
    : StreamConnWrapper(std::move(inner)), prefix_(std::move(prefix)), drained_(prefix_.empty()) {}

void PrefixConn::Consumed(size_t n) {
  off_ += n;
  if (off_ < prefix_.size()) return;
  std::string().swap(prefix_);
  off_ = 0;
  drained_.store(true, std::memory_order_release);
}

IoResult PrefixConn::Read(Bytes buf) {
  if (!drained_.load(std::memory_order_acquire) && !buf.empty()) {
    size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::memcpy(buf.data(), prefix_.data() + off_, n);
    Consumed(n);
    return {n, nullptr};
  }
  return inner_->Read(buf);
}

base::CopyResult PrefixConn::WriteTo(base::Writer& dst) {
  base::CopyResult res;
  if (!drained_.load(std::memory_order_acquire)) {
    IoResult w = dst.Write(ConstBytes(reinterpret_cast<const uint8_t*>(prefix_.data()) + off_, prefix_.size() - off_));
    Consumed(w.n);
    res.n = static_cast<int64_t>(w.n);
    if (w.err) {
      res.err = w.err;
      return res;
    }
  }
  base::CopyResult rest = base::Copy(dst, *inner_);
  rest.n += res.n;
  return rest;
}

base::CopyResult PrefixConn::ReadFrom(base::Reader& src) { return base::Copy(*inner_, src); }

IoResult PrefixConn::WriteV(std::span<const ConstBytes> parts) {
  if (auto* vw = dynamic_cast<base::VectorWriter*>(inner_.get())) return vw->WriteV(parts);
  if (parts.size() == 1) return inner_->Write(parts[0]);
  // Still one write: a layer below that frames each write (a TLS record)
  // sends one frame, as it would for a caller without vectored writes.
  std::vector<uint8_t> joined;
  for (ConstBytes p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return inner_->Write(joined);
}

bool PrefixConn::NotifyReadable(std::function<void()> fn) {
  if (!drained_.load(std::memory_order_acquire)) {
    fn();
    return true;
  }
  return inner_->NotifyReadable(std::move(fn));
}

int PrefixConn::SocketFd() { return drained_.load(std::memory_order_acquire) ? inner_->SocketFd() : -1; }

StreamConn* BaseConn(StreamConn* c) {
  while (auto* a = dynamic_cast<duplexConnAdaptor*>(c)) c = &a->Inner();
  return c;
}

}  // namespace transport
