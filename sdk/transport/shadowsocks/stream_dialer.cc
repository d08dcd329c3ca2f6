#include "sdk/transport/shadowsocks/stream_dialer.h"

#include "sdk/base/task.h"

#include "sdk/transport/shadowsocks/internal/socks_addr.h"
#include "sdk/transport/shadowsocks/stream.h"

namespace shadowsocks {

namespace {

// The base of the connection a dial returns. It shares the server
// connection with the writer, so that the flush timer, which may fire at any
// moment, never meets a connection whose memory is gone: whoever drops the
// last reference closes it.
class ServerConn final : public transport::StreamConn {
 public:
  ServerConn(std::shared_ptr<transport::StreamConn> conn, std::shared_ptr<shadowsocks::Writer> writer)
      : conn_(std::move(conn)), writer_(std::move(writer)) {}

  base::IoResult Read(base::Bytes buf) override { return conn_->Read(buf); }
  base::IoResult Write(base::ConstBytes data) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Error CloseWrite() override {
    // A half-close right after the dial must not overtake the queued target
    // address: the server could not open the tunnel without it.
    (void)writer_->Flush();
    return conn_->CloseWrite();
  }
  transport::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(base::TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<transport::StreamConn> conn_;
  std::shared_ptr<shadowsocks::Writer> writer_;
};

}  // namespace

Result<transport::StreamConnPtr> StreamDialer::DialStream(const base::Context& ctx, std::string_view remoteAddr) {
  uint8_t target[maxSocksAddrLen];
  size_t targetLen = writeSocksAddr(remoteAddr, target);
  if (targetLen == 0) return base::Fail(base::New("failed to parse target address"));

  auto dialed = endpoint_->ConnectStream(ctx);
  if (!dialed) return base::Fail(dialed.error());
  std::shared_ptr<transport::StreamConn> conn(std::move(*dialed));

  auto writer = std::make_shared<Writer>(conn, key_);
  if (SaltGenerator) writer->SetSaltGenerator(SaltGenerator);
  if (writer->LazyWrite(base::ConstBytes(target, targetLen)).err) {
    (void)conn->Close();
    return base::Fail(base::New("failed to write target address"));
  }
  // Never cancelled: once the first data has gone out, Flush sends nothing.
  // The timer only hands the flush to a task: a write may block (a slow or
  // flow-controlled server connection), and the timer thread serves every
  // deadline of the process. Should no task start, the address still leaves
  // with the first write or the half-close.
  TimerClock->AfterFunc(ClientDataWait, [weak = std::weak_ptr<Writer>(writer)] {
    (void)base::Go([weak] {
      if (auto w = weak.lock()) (void)w->Flush();
    });
  });

  auto reader = NewReader(conn, key_);
  auto base = std::make_unique<ServerConn>(conn, writer);
  return transport::WrapConn(std::move(base), std::move(reader), std::move(writer));
}

Result<std::shared_ptr<StreamDialer>> NewStreamDialer(transport::StreamEndpointPtr endpoint, EncryptionKeyPtr key) {
  if (!endpoint) return base::Fail(base::New("argument endpoint must not be nil"));
  if (!key) return base::Fail(base::New("argument key must not be nil"));
  return std::make_shared<StreamDialer>(std::move(endpoint), std::move(key));
}

}  // namespace shadowsocks
