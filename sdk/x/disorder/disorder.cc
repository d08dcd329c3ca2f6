#include "sdk/x/disorder/disorder.h"

#include "sdk/base/format.h"

namespace disorder {

namespace {

class disorderWriter final : public base::Writer {
 public:
  disorderWriter(base::Writer& conn, std::shared_ptr<sockopt::TCPOptions> tcpOptions, int64_t runAtPacketN)
      : conn_(conn), tcpOptions_(std::move(tcpOptions)), writesToDisorder_(runAtPacketN) {}

  base::IoResult Write(base::ConstBytes data) override {
    bool lowered = false;
    int previous = 0;
    if (writesToDisorder_ == 0) {
      auto hl = tcpOptions_->HopLimit();
      if (!hl) return {0, base::Errorf("failed to get the hop limit: %w", hl.error())};
      previous = *hl;
      if (base::Error err = tcpOptions_->SetHopLimit(1)) {
        return {0, base::Errorf("failed to set the hop limit to 1: %w", err)};
      }
      lowered = true;
    }
    base::IoResult w = conn_.Write(data);
    // A failed write still counts: what left may have left with the low
    // hop limit, and a second disordered write would not help.
    if (writesToDisorder_ >= 0) --writesToDisorder_;
    if (lowered) {
      if (base::Error err = tcpOptions_->SetHopLimit(previous)) {
        if (!w.err) return {w.n, base::Errorf("failed to set the hop limit %d: %w", previous, err)};
      }
    }
    return w;
  }

 private:
  base::Writer& conn_;
  const std::shared_ptr<sockopt::TCPOptions> tcpOptions_;
  // Writes still to pass before the disordered one; -1 once it has gone.
  int64_t writesToDisorder_;
};

class disorderDialer final : public transport::StreamDialer {
 public:
  disorderDialer(transport::StreamDialerPtr dialer, int64_t n) : dialer_(std::move(dialer)), disorderPacketN_(n) {}

  base::Result<transport::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view addr) override {
    auto conn = dialer_->DialStream(ctx, addr);
    if (!conn) return conn;
    // The hop limit is the socket's: a layer between that holds or changes
    // bytes would make the lowered write a different one.
    transport::StreamConn& tcp = **conn;
    if (tcp.SocketFd() < 0) {
      (void)tcp.Close();
      return base::Fail(base::New("disorder strategy: expected base dialer to return TCPConn"));
    }
    auto opts = sockopt::NewTCPOptions(tcp);
    if (!opts) {
      (void)tcp.Close();
      return base::Fail(opts.error());
    }
    auto w = NewWriter(tcp, std::move(*opts), disorderPacketN_);
    return transport::WrapConn(std::move(*conn), nullptr, std::move(w));
  }

 private:
  const transport::StreamDialerPtr dialer_;
  const int64_t disorderPacketN_;
};

}  // namespace

base::Result<transport::StreamDialerPtr> NewStreamDialer(transport::StreamDialerPtr dialer, int64_t disorderPacketN) {
  if (!dialer) return base::Fail(base::New("argument dialer must not be nil"));
  if (disorderPacketN < 0) return base::Fail(base::Errorf("disorder argument must be >= 0, got %d", disorderPacketN));
  return std::make_shared<disorderDialer>(std::move(dialer), disorderPacketN);
}

std::shared_ptr<base::Writer> NewWriter(base::Writer& conn, std::shared_ptr<sockopt::TCPOptions> tcpOptions,
                                        int64_t runAtPacketN) {
  return std::make_shared<disorderWriter>(conn, std::move(tcpOptions), runAtPacketN);
}

}  // namespace disorder
