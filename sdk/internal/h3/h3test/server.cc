/*
 * Wraps h3::Session for test servers. ServerStream forwards each StreamConn call to an H3Stream.
 * ServerConn::New checks the first datagram, builds a server session that sends through the given
 * function, queues that datagram and starts the session's pump task. Later datagrams enter the
 * session inbox through Deliver, and Accept waits on the session's condition variable for finished
 * request heads. The destructor and Close both call Shutdown.
 */
#include "sdk/internal/h3/h3test/server.h"

#include "sdk/internal/h3/session.h"

namespace h3test {

using base::Error;
using base::Lock;

ServerStream::ServerStream(std::unique_ptr<h3::H3Stream> s) : s_(std::move(s)) {}
ServerStream::~ServerStream() = default;
const h3::Headers& ServerStream::Request() const { return s_->Request(); }
Error ServerStream::Respond(int status, const h3::Headers& header) { return s_->Respond(status, header); }
base::IoResult ServerStream::Read(base::Bytes buf) { return s_->Read(buf); }
base::IoResult ServerStream::Write(base::ConstBytes data) { return s_->Write(data); }
Error ServerStream::CloseWrite() { return s_->CloseWrite(); }
Error ServerStream::CloseRead() { return s_->CloseRead(); }
Error ServerStream::Close() { return s_->Close(); }
transport::AddrPtr ServerStream::LocalAddr() const { return s_->LocalAddr(); }
transport::AddrPtr ServerStream::RemoteAddr() const { return s_->RemoteAddr(); }
Error ServerStream::SetDeadline(base::TimePoint t) { return s_->SetDeadline(t); }
Error ServerStream::SetReadDeadline(base::TimePoint t) { return s_->SetReadDeadline(t); }
Error ServerStream::SetWriteDeadline(base::TimePoint t) { return s_->SetWriteDeadline(t); }

ServerConn::~ServerConn() {
  if (s_) s_->Shutdown();
}

base::Result<std::unique_ptr<ServerConn>> ServerConn::New(const ServerConfig& cfg, base::ConstBytes first,
                                                          transport::AddrPtr local, transport::AddrPtr remote,
                                                          std::function<Error(base::ConstBytes)> send) {
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept parses the long header and rejects packets a server cannot accept as the start
  // of a connection.
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return base::Fail(base::New("http3: not an Initial packet"));
  auto s = std::make_shared<h3::Session>();
  s->local = std::move(local);
  s->remote = std::move(remote);
  s->send = std::move(send);
  if (Error e = s->NewServer(cfg.CertFile, cfg.KeyFile, cfg.Opts, hd)) return base::Fail(e);
  // The first datagram is queued and kick is set before the pump starts, so the pump handles it on
  // its first pass.
  s->inbox.emplace_back(reinterpret_cast<const char*>(first.data()), first.size());
  s->kick = true;
  h3::Session* raw = s.get();
  if (!s->pump.Start([raw] { raw->Pump(); })) return base::Fail(base::New("http3: cannot start a task"));
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(s)));
}

std::string ServerConn::InitialDCID(base::ConstBytes d) {
  ngtcp2_pkt_hd hd;
  // Empty for empty input, for an unparseable header and for any packet type other than Initial.
  if (d.empty() || ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return {};
  return std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
}

void ServerConn::Deliver(base::ConstBytes d) {
  Lock lk(s_->mu);
  // After an error, or once the inbox holds kInboxLimit datagrams, the datagram is dropped like a
  // lost packet.
  if (s_->err || s_->inbox.size() >= h3::kInboxLimit) return;
  s_->inbox.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
  s_->Kick();
}

base::Result<std::unique_ptr<ServerStream>> ServerConn::Accept() {
  Lock lk(s_->mu);
  // Streams queued before an error are still handed out first; the error is returned only once the
  // queue is empty.
  s_->cv.Wait(lk, [&] { return !s_->accepted.empty() || s_->err; });
  if (s_->accepted.empty()) return base::Fail(s_->err);
  auto st = std::move(s_->accepted.front());
  s_->accepted.pop_front();
  return std::unique_ptr<ServerStream>(new ServerStream(std::make_unique<h3::H3Stream>(s_, st)));
}

// True once the session's pump task has exited.
bool ServerConn::Done() const {
  Lock lk(s_->mu);
  return s_->pumpExited;
}

Error ServerConn::Close() {
  s_->Shutdown();
  return nullptr;
}

}  // namespace h3test
