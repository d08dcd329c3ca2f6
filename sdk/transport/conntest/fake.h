// A StreamConn for tests that scripts what the far end does and injects
// faults, in place of hand-written connections in each package's tests.
//
// Without an inner connection, reads serve the bytes the test pushed and
// block while there are none, until more come, the end is pushed, the
// connection is closed (base::ErrClosed) or a read deadline passes; writes
// are recorded. Given an inner connection, everything goes to it, still
// recorded and still subject to the faults. Safe for one reader and one
// writer at once, with the test pushing and inspecting from anywhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/transport.h"

namespace conntest {

class FakeConn final : public transport::StreamConn {
 public:
  FakeConn() = default;
  explicit FakeConn(transport::StreamConnPtr inner) : inner_(std::move(inner)) {}
  ~FakeConn() override;

  // --- The far end (no inner connection) --------------------------------
  // Bytes for later reads, and (when `end`) the end of stream after them.
  void Push(base::ConstBytes b, bool end = false);
  void Push(std::string_view s, bool end = false) {
    Push(base::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()), end);
  }
  void PushEOF() { Push(base::ConstBytes(), true); }
  // A source that never runs dry, as no socket can be: every read finds up
  // to `n` bytes (zeros) ready, until the end is pushed or the read side
  // closes.
  void Bottomless(size_t n);
  // Waits until a NotifyReadable request is pending.
  void AwaitNotifyRequest();

  // --- Faults -----------------------------------------------------------
  // Reads fail with `err` once the pushed bytes are used up (nullptr: no
  // fault).
  void FailReads(base::Error err);
  // Writes fail with `err` at once, writing nothing (nullptr: no fault).
  void FailWrites(base::Error err);
  // Reads return at most `n` bytes each (0: no limit).
  void LimitReads(size_t n);
  // A write takes at most `n` bytes and fails with `err` if it had more: a
  // short write (0: no limit).
  void ShortWrites(size_t n, base::Error err);
  // Called at the start of each call of that kind, on the caller's task;
  // may block (to hold a call where the test wants it). onWrite gets the
  // bytes the caller is writing.
  std::function<void()> onRead, onSetDeadline;
  std::function<void(base::ConstBytes)> onWrite;
  // Called once, by the first Close (destroying the connection closes it).
  std::function<void()> onClose;
  // The answer of RemoteAddr (default: none).
  transport::AddrPtr remoteAddr;

  // --- What happened ----------------------------------------------------
  // Every write as the caller made it, in order.
  std::vector<std::vector<uint8_t>> Writes();
  // All written bytes as one string.
  std::string Written();
  int Reads() const { return reads_.load(); }
  bool Closed() const { return closed_.load(); }
  int CloseWrites() const { return closeWrites_.load(); }

  // --- StreamConn ---------------------------------------------------------
  base::IoResult Read(base::Bytes b) override;
  base::IoResult Write(base::ConstBytes b) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  transport::AddrPtr LocalAddr() const override { return inner_ ? inner_->LocalAddr() : nullptr; }
  transport::AddrPtr RemoteAddr() const override;
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;
  bool NotifyReadable(std::function<void()> fn) override;

 private:
  bool readableLocked() const;
  std::function<void()> wakeLocked();
  // Runs `change` under the lock, then wakes what waits on the read side.
  void changeReadSide(const std::function<void()>& change);

  const transport::StreamConnPtr inner_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<uint8_t> data_;
  bool end_ = false;
  bool readClosed_ = false;
  base::Error readErr_, writeErr_, shortErr_;
  size_t readLimit_ = 0, shortWrite_ = 0, bottomless_ = 0;
  base::TimePoint readDeadline_{};
  std::function<void()> notify_;
  std::vector<std::vector<uint8_t>> writes_;
  std::atomic<int> reads_{0};
  std::atomic<int> closeWrites_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace conntest
