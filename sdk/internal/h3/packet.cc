// A datagram connection bound to one peer over a shared socket.
#include <atomic>

#include "sdk/base/task.h"
#include "sdk/internal/h3/h3.h"

namespace h3 {

namespace {

// Narrows a shared packet socket to a single peer. Reads drop datagrams from any other sender, and
// writes always go to `remote_`.
class BoundPacketConn final : public transport::Conn {
 public:
  // `key_` is built from `remote_`, which is declared before it and so is already set. Each
  // datagram's sender is then compared as a string against this cached form.
  BoundPacketConn(std::shared_ptr<transport::PacketConn> pc, transport::AddrPtr remote)
      : pc_(std::move(pc)), remote_(std::move(remote)), key_(remote_->String()) {
    // A previous user may have left its interrupting deadline behind.
    (void)pc_->SetReadDeadline(transport::kNoDeadline);
  }
  // The result is discarded because a second `Close` only returns `ErrClosed`.
  ~BoundPacketConn() override { (void)Close(); }

  base::IoResult Read(base::Bytes buf) override {
    for (;;) {
      // `Close` interrupts a blocked `ReadFrom` by setting a past read deadline. Checking
      // `closed_` again after the call turns that deadline error into `ErrClosed`.
      if (closed_) return {0, base::ErrClosed};
      auto r = pc_->ReadFrom(buf);
      if (closed_) return {0, base::ErrClosed};
      if (r.err) return {0, r.err};
      // A datagram with no address, or from another sender, is skipped and the loop reads again.
      // One `Read` may therefore consume several datagrams.
      if (r.addr && r.addr->String() == key_) return {r.n, nullptr};
      // From someone else: dropped.
    }
  }
  base::IoResult Write(base::ConstBytes data) override {
    if (closed_) return {0, base::ErrClosed};
    return pc_->WriteTo(data, *remote_);
  }
  base::Error Close() override {
    // `exchange` lets only the first `Close` set the past deadline; every later call gets
    // `ErrClosed`.
    if (closed_.exchange(true)) return base::ErrClosed;
    (void)pc_->SetReadDeadline(transport::kDeadlinePast);
    return nullptr;
  }
  transport::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  transport::AddrPtr RemoteAddr() const override { return remote_; }
  base::Error SetDeadline(base::TimePoint t) override { return pc_->SetDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override { return pc_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<transport::PacketConn> pc_;
  transport::AddrPtr remote_;
  std::string key_;
  std::atomic<bool> closed_{false};
};

}  // namespace

transport::ConnPtr NewBoundPacketConn(std::shared_ptr<transport::PacketConn> pc, transport::AddrPtr remote) {
  return std::make_unique<BoundPacketConn>(std::move(pc), std::move(remote));
}

}  // namespace h3
