// A pass-through base for transports that change only part of a stream.
#pragma once

#include "sdk/transport/transport.h"

namespace transport {

// Owns an inner connection and forwards every call to it. A transport
// derives from it and overrides only what it changes; a transport that
// buffers writes overrides CloseWrite and Close to flush first, so nothing
// it holds is lost. The fast paths (ReaderFrom, WriterTo) are not offered:
// a derived class that can keep them declares them itself.
class StreamConnWrapper : public StreamConn {
 public:
  explicit StreamConnWrapper(StreamConnPtr inner) : inner_(std::move(inner)) {}

  IoResult Read(Bytes buf) override { return inner_->Read(buf); }
  IoResult Write(ConstBytes data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  Error CloseRead() override { return inner_->CloseRead(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  StreamConn& Inner() const { return *inner_; }

 protected:
  StreamConnPtr inner_;
};

}  // namespace transport
