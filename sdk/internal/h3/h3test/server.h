// The server side of an HTTP/3 connection, for test servers only: one QUIC
// connection of a server whose socket is read elsewhere. Datagrams from the
// client go to Deliver; the connection sends with `send`. Requests are
// taken with Accept.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/base/error.h"
#include "sdk/internal/h3/h3.h"

namespace h3 {
class Session;
class H3Stream;
}  // namespace h3

namespace h3test {

struct ServerConfig {
  std::string CertFile;  // PEM chain
  std::string KeyFile;   // PEM key
  h3::Options Opts;
};

// A request stream as the server sees it: Read returns the request body,
// Write sends the response body after Respond.
class ServerStream final : public transport::StreamConn {
 public:
  ~ServerStream() override;
  // The request's fields, pseudo-headers included.
  const h3::Headers& Request() const;
  // Sends the response head; the body is what is written.
  base::Error Respond(int status, const h3::Headers& header = {});

  base::IoResult Read(base::Bytes buf) override;
  base::IoResult Write(base::ConstBytes data) override;
  base::Error CloseWrite() override;
  base::Error CloseRead() override;
  base::Error Close() override;
  transport::AddrPtr LocalAddr() const override;
  transport::AddrPtr RemoteAddr() const override;
  base::Error SetDeadline(base::TimePoint t) override;
  base::Error SetReadDeadline(base::TimePoint t) override;
  base::Error SetWriteDeadline(base::TimePoint t) override;

 private:
  friend class ServerConn;
  explicit ServerStream(std::unique_ptr<h3::H3Stream> s);
  std::unique_ptr<h3::H3Stream> s_;
};

class ServerConn {
 public:
  ~ServerConn();
  // `first` is the client's first datagram (an Initial packet).
  static base::Result<std::unique_ptr<ServerConn>> New(const ServerConfig& cfg, base::ConstBytes first,
                                                       transport::AddrPtr local, transport::AddrPtr remote,
                                                       std::function<base::Error(base::ConstBytes)> send);
  void Deliver(base::ConstBytes datagram);
  // The destination connection ID of a client's Initial packet; empty for
  // any other datagram. A new one from a known address is a new connection.
  static std::string InitialDCID(base::ConstBytes datagram);
  // The next request stream (its head complete); fails when the connection
  // ended.
  base::Result<std::unique_ptr<ServerStream>> Accept();
  // Whether the connection has ended (closed, drained or failed).
  bool Done() const;
  base::Error Close();

 private:
  explicit ServerConn(std::shared_ptr<h3::Session> s) : s_(std::move(s)) {}
  std::shared_ptr<h3::Session> s_;
};

}  // namespace h3test
