#include "sdk/transport/shadowsocks/stream_dialer.h"

#include "sdk/base/task.h"
#include "sdk/transport/relay.h"
#include "sdk/transport/shadowsocks/internal/cipher.h"
#include "sdk/internal/socksaddr/socksaddr.h"
#include "sdk/transport/shadowsocks/stream.h"
#include "sdk/transport/wrapper.h"

namespace shadowsocks {

namespace {

// The connection a dial returns: reads and copies out go through the
// reader, writes and copies in through the writer; the rest passes to the
// server connection. The flush task may still hold the writer when the
// connection goes away: the writer is cut off from the server connection
// (after a flush under way has returned) before that is destroyed.
class ShadowsocksConn final : public transport::StreamConnWrapper,
                              public base::ReaderFrom,
                              public base::WriterTo,
                              public transport::ReadLender,
                              public transport::RecordWriter {
 public:
  ShadowsocksConn(transport::StreamConnPtr server, std::shared_ptr<shadowsocks::Writer> writer,
                  std::shared_ptr<shadowsocks::Reader> reader)
      : StreamConnWrapper(std::move(server)), writer_(std::move(writer)), reader_(std::move(reader)) {}

  ~ShadowsocksConn() override {
    // Close first, so that a flush blocked in a write returns at once.
    (void)inner_->Close();
    writer_->Detach();
  }

  base::IoResult Read(base::Bytes buf) override {
    if (readErr_) return {0, readErr_};
    base::IoResult r = reader_->Read(buf);
    // Chunks that are here already fill the rest: a copy loop then moves
    // large blocks rather than one chunk per call, and never waits for more.
    while (!r.err && r.n < buf.size() && reader_->Buffered()) {
      base::IoResult more = reader_->Read(buf.subspan(r.n));
      if (more.err) {
        readErr_ = more.err;  // the stream cannot go on: every later read reports it
        break;
      }
      r.n += more.n;
    }
    return r;
  }
  base::IoResult Write(base::ConstBytes data) override { return writer_->Write(data); }
  base::CopyResult WriteTo(base::Writer& dst) override {
    if (readErr_) return {0, readErr_};
    return reader_->WriteTo(dst);
  }
  base::CopyResult ReadFrom(base::Reader& src) override { return writer_->ReadFrom(src); }

  // A relay writes the plaintext straight from the reader's buffer.
  transport::LendResult Lend(std::span<base::ConstBytes> parts) override {
    if (readErr_) return {0, 0, readErr_};
    shadowsocks::Reader::Lent l = reader_->Lend(parts);
    return {l.parts, l.n, l.err};
  }
  // Writes of this size leave as whole chunks, several per system call.
  size_t WriteSize() const override { return kWriteChunks * payloadSizeMask; }

  // Bytes the reader holds already come first: the server connection may
  // have nothing more to say about them.
  bool NotifyReadable(std::function<void()> fn) override {
    if (readErr_ || reader_->Buffered()) {
      fn();
      return true;
    }
    reader_->ReleaseIfDrained();  // nothing to keep while the server is quiet
    return inner_->NotifyReadable(std::move(fn));
  }

  Error CloseWrite() override {
    // A half-close right after the dial must not overtake the queued target
    // address: the server could not open the tunnel without it.
    Error flushErr = writer_->Flush();
    Error err = inner_->CloseWrite();
    return flushErr ? flushErr : err;
  }

 private:
  std::shared_ptr<shadowsocks::Writer> writer_;
  std::shared_ptr<shadowsocks::Reader> reader_;
  Error readErr_;  // met while filling a read with buffered chunks
  static constexpr size_t kWriteChunks = 4;  // as many as one pooled buffer seals
};

}  // namespace

Result<transport::StreamConnPtr> StreamDialer::DialStream(const base::Context& ctx, std::string_view remoteAddr) {
  uint8_t target[socksaddr::kMaxLen];
  auto targetLen = socksaddr::Put(target, remoteAddr);
  if (!targetLen) return base::Fail(base::New("failed to parse target address"));

  auto dialed = endpoint_->ConnectStream(ctx);
  if (!dialed) return base::Fail(dialed.error());
  transport::StreamConnPtr server = std::move(*dialed);
  // The writer and the reader borrow the server connection: the connection
  // returned below owns it, and detaches the writer before letting it go.
  auto writer = NewWriter(*server, key_);
  if (SaltGenerator) writer->SetSaltGenerator(SaltGenerator);
  if (writer->LazyWrite(base::ConstBytes(target, *targetLen)).err) {
    (void)server->Close();
    return base::Fail(base::New("failed to write target address"));
  }
  auto reader = NewReader(*server, key_);
  auto conn = std::make_unique<ShadowsocksConn>(std::move(server), writer, std::move(reader));

  // Never cancelled: once the first data has gone out, Flush sends nothing,
  // and the timer does not even start a task. Otherwise it only hands the
  // flush to a task: a write may block (a slow or flow-controlled server
  // connection), and the timer thread serves every deadline of the process.
  // Should no task start, the address still leaves with the first write or
  // the half-close.
  TimerClock->AfterFunc(ClientDataWait, [weak = std::weak_ptr<Writer>(writer)] {
    {
      auto w = weak.lock();
      if (!w || !w->FlushPending()) return;
    }
    (void)base::Go([weak] {
      if (auto w = weak.lock()) (void)w->Flush();
    });
  });
  return transport::StreamConnPtr(std::move(conn));
}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key) {
  if (!endpoint) return base::Fail(base::New("argument endpoint must not be nil"));
  if (!key) return base::Fail(base::New("argument key must not be nil"));
  return std::make_shared<StreamDialer>(std::move(endpoint), std::move(key));
}

}  // namespace shadowsocks
