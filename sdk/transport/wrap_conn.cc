#include <memory>

#include "sdk/transport/transport.h"

namespace transport {

namespace {

class DuplexConnAdaptor final : public StreamConn, public base::ReaderFrom, public base::WriterTo {
 public:
  DuplexConnAdaptor(StreamConnPtr owned, StreamConn* base, std::shared_ptr<base::Reader> r,
                    std::shared_ptr<base::Writer> w)
      : owned_(std::move(owned)), StreamConn_(base), r_(std::move(r)), w_(std::move(w)) {}

  ~DuplexConnAdaptor() override {
    // Readers and writers may refer to what owned_ holds: release them first.
    r_.reset();
    w_.reset();
  }

  IoResult Read(Bytes buf) override { return reader().Read(buf); }
  IoResult Write(ConstBytes data) override { return writer().Write(data); }
  Error Close() override { return StreamConn_->Close(); }
  Error CloseRead() override { return StreamConn_->CloseRead(); }
  Error CloseWrite() override { return StreamConn_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return StreamConn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return StreamConn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return StreamConn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return StreamConn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return StreamConn_->SetWriteDeadline(t); }

  base::CopyResult WriteTo(base::Writer& dst) override { return base::Copy(dst, reader()); }
  base::CopyResult ReadFrom(base::Reader& src) override {
    if (auto* rf = dynamic_cast<base::ReaderFrom*>(&writer())) return rf->ReadFrom(src);
    return base::CopyFromWriterTo(writer(), src);
  }

  StreamConn* base() const { return StreamConn_; }

 private:
  base::Reader& reader() { return r_ ? *r_ : static_cast<base::Reader&>(*StreamConn_); }
  base::Writer& writer() { return w_ ? *w_ : static_cast<base::Writer&>(*StreamConn_); }

  // Either the base connection or an older adaptor around it, kept alive for
  // readers and writers that still refer to it.
  StreamConnPtr owned_;
  StreamConn* StreamConn_;
  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<base::Writer> w_;
};

}  // namespace

StreamConnPtr WrapConn(StreamConnPtr c, std::shared_ptr<base::Reader> r, std::shared_ptr<base::Writer> w) {
  StreamConn* base = c.get();
  if (auto* a = dynamic_cast<DuplexConnAdaptor*>(c.get())) {
    base = a->base();
    // A reader or writer left as "the base's own" means the old adaptor's
    // side, which may itself be a substitute.
    if (!r) r = std::shared_ptr<base::Reader>(std::shared_ptr<void>(), static_cast<base::Reader*>(a));
    if (!w) w = std::shared_ptr<base::Writer>(std::shared_ptr<void>(), static_cast<base::Writer*>(a));
  }
  return std::make_unique<DuplexConnAdaptor>(std::move(c), base, std::move(r), std::move(w));
}

StreamConn* BaseConn(StreamConn* c) {
  if (auto* a = dynamic_cast<DuplexConnAdaptor*>(c)) return a->base();
  return c;
}

}  // namespace transport
