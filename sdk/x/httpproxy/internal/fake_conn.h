// A connection fed from a fixed byte string, for the fuzz targets: reads
// return the bytes `chunk` at a time and then the end of stream; writes are
// counted and dropped; a read deadline in the past fails reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/base/task.h"
#include "sdk/transport/transport.h"

namespace httpproxy::internal {

class FakeConn final : public transport::StreamConn {
 public:
  FakeConn(std::string in, size_t chunk) : in_(std::move(in)), chunk_(std::max<size_t>(chunk, 1)) {}

  base::IoResult Read(base::Bytes buf) override {
    std::lock_guard<base::ShortMutex> lk(mu_);
    if (closed_) return {0, base::ErrClosed};
    if (deadline_ != transport::kNoDeadline && deadline_ <= std::chrono::steady_clock::now()) {
      return {0, base::ErrDeadlineExceeded};
    }
    if (off_ >= in_.size()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), chunk_, in_.size() - off_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return {n, base::Error()};
  }
  base::IoResult Write(base::ConstBytes data) override {
    std::lock_guard<base::ShortMutex> lk(mu_);
    if (closed_) return {0, base::ErrClosed};
    written_ += data.size();
    return {data.size(), base::Error()};
  }
  base::Error Close() override {
    std::lock_guard<base::ShortMutex> lk(mu_);
    closed_ = true;
    return base::Error();
  }
  base::Error CloseRead() override { return base::Error(); }
  base::Error CloseWrite() override { return base::Error(); }
  transport::AddrPtr LocalAddr() const override { return nullptr; }
  transport::AddrPtr RemoteAddr() const override { return nullptr; }
  base::Error SetDeadline(base::TimePoint t) override { return SetReadDeadline(t); }
  base::Error SetReadDeadline(base::TimePoint t) override {
    std::lock_guard<base::ShortMutex> lk(mu_);
    deadline_ = t;
    return base::Error();
  }
  base::Error SetWriteDeadline(base::TimePoint) override { return base::Error(); }

 private:
  base::ShortMutex mu_;
  std::string in_;
  size_t chunk_;
  size_t off_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
  base::TimePoint deadline_{};
};

}  // namespace httpproxy::internal
