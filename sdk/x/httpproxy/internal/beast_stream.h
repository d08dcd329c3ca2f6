// A synchronous Beast stream over a transport::StreamConn, for the HTTP/1.1
// parser and serializer. Include only from the few .cc files that use
// Beast: its headers are slow to compile.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace httpproxy::internal {

namespace net = boost::asio;

class BeastStream {
 public:
  // Reads from `c`; writes go to `out` when given, else to `c`.
  explicit BeastStream(transport::StreamConn* c, base::Writer* out = nullptr) : c_(c), out_(out ? out : c) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, boost::system::error_code& ec) {
    ec = {};
    if (pending_) return Fail(ec);
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      base::IoResult r = c_->Read(base::Bytes(static_cast<uint8_t*>(b.data()), b.size()));
      if (r.err) pending_ = r.err;
      if (r.n > 0) return r.n;
      return Fail(ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      base::IoResult r = out_->Write(base::ConstBytes(static_cast<const uint8_t*>(b.data()), b.size()));
      total += r.n;
      if (r.err) {
        writeErr_ = r.err;
        ec = net::error::broken_pipe;
        return total;
      }
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The transport's own error behind the last failed read or write.
  base::Error ReadError() const { return readErr_; }
  base::Error WriteError() const { return writeErr_; }
  transport::StreamConn* conn() const { return c_; }

 private:
  size_t Fail(boost::system::error_code& ec) {
    readErr_ = pending_;
    if (pending_ == base::ErrEOF) {
      ec = net::error::eof;
    } else {
      ec = net::error::connection_reset;
    }
    return 0;
  }

  transport::StreamConn* c_;
  base::Writer* out_;
  base::Error pending_;
  base::Error readErr_;
  base::Error writeErr_;
};

}  // namespace httpproxy::internal
