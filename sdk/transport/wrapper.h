// A pass-through base for transports that change only part of a stream.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <string>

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
  // Resets the socket underneath, then closes this layer as Close does.
  Error Abort() override {
    Error err = inner_->Abort();
    (void)Close();  // the inner connection is closed already: only this layer's own release matters
    return err;
  }
  // Not passed on: a layer that leaves the bytes as they are says so.

  StreamConn& Inner() const { return *inner_; }

 protected:
  StreamConnPtr inner_;
};

// A stream whose first bytes were read already, by whoever read a protocol
// head from it (a request head before a take-over, a response head before
// a tunnel or an upgraded stream): reads return those bytes first, then the
// inner connection's. Once they have been read it is the inner connection
// again: readiness, vectored writes, socket access and the copy fast paths
// pass straight through. One reader at a time, as for any stream.
class PrefixConn : public StreamConnWrapper,
                   public base::ReaderFrom,
                   public base::WriterTo,
                   public base::VectorWriter {
 public:
  PrefixConn(StreamConnPtr inner, std::string prefix);

  IoResult Read(Bytes buf) override;
  base::CopyResult WriteTo(base::Writer& dst) override;
  base::CopyResult ReadFrom(base::Reader& src) override;
  IoResult WriteV(std::span<const ConstBytes> parts) override;
  bool NotifyReadable(std::function<void()> fn) override;
  int SocketFd() override;

  // Bytes behind the head that have not been read yet.
  size_t Pending() const { return drained_.load(std::memory_order_acquire) ? 0 : prefix_.size() - off_; }

 private:
  // Marks the prefix consumed and gives its memory back.
  void Consumed(size_t n);

  std::string prefix_;
  size_t off_ = 0;
  // Set once the prefix has been read; the writing side and readiness
  // callers look at it without the reader's state.
  std::atomic<bool> drained_;
};

}  // namespace transport
