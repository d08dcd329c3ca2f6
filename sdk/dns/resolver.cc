// Questions, reply checks, and the UDP and TCP resolvers.
#include <sys/random.h>


#include "sdk/base/format.h"
#include "sdk/base/runtime.h"
#include "sdk/dns/internal.h"
#include "sdk/transport/handshake.h"

namespace dns {

const base::Error ErrBadRequest = base::New("request input is invalid");
const base::Error ErrDial = base::New("dial DNS resolver failed");
const base::Error ErrSend = base::New("send DNS message failed");
const base::Error ErrReceive = base::New("receive DNS message failed");
const base::Error ErrBadResponse = base::New("response message is invalid");

namespace {

constexpr size_t kTCPRequestCapacity = 514;
// The longest name text a question takes (the final dot included).
constexpr size_t kMaxNameText = 255;

// An I/O error, or the context's own error when the context ending is what
// stopped the I/O.
base::Error ioCause(const base::Context& ctx, base::Error err) {
  if (base::Error ctxErr = ctx.Err()) return ctxErr;
  return err;
}

}  // namespace

base::Error nested(base::Error is, base::Error wrapped) {
  return base::Error(std::make_shared<nestedError>(std::move(is), std::move(wrapped)));
}

base::Result<Question> NewQuestion(std::string_view domain, uint16_t qtype) {
  std::string text(domain);
  // A final dot that is itself escaped ("a\.") does not end the name.
  size_t slashes = 0;
  for (size_t i = text.size(); i >= 2 && text[i - 2] == '\\'; --i) ++slashes;
  if (text.empty() || text.back() != '.' || slashes % 2 == 1) text += '.';
  if (text == "..") text = ".";
  // Only the length is checked here. Whatever else makes a name unfit for
  // the wire (an empty or overlong label) fails the query that carries it,
  // as a bad request.
  if (text.size() > kMaxNameText) {
    return base::Fail(base::Errorf("cannot parse domain name: %w", base::New("name too long")));
  }
  return Question{Name{std::move(text)}, qtype, kClassINET};
}

base::Error checkResponse(uint16_t reqID, const Question& reqQ, const Header& respHdr,
                          const std::vector<Question>& respQs) {
  if (!respHdr.Response) return base::New("response bit not set");
  if (respHdr.ID != reqID) {
    return base::Errorf("message id does not match. Expected %v, got %v", reqID, respHdr.ID);
  }
  if (respQs.empty()) return base::New("response had no questions");
  const Question& q = respQs.front();
  if (q.Type != reqQ.Type || q.Class != reqQ.Class || !EqualFoldNames(q.Name, reqQ.Name)) {
    return base::New("response question doesn't match request");
  }
  return nullptr;
}

uint16_t newQueryID() {
  uint16_t id = 0;
  while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
  }
  return id;
}

std::string ensurePort(std::string_view address, std::string_view defaultPort) {
  auto hp = transport::SplitHostPort(address);
  if (hp) {
    if (!hp->port.empty()) return std::string(address);
    return transport::JoinHostPort(hp->host, defaultPort);
  }
  // A bracketed IPv6 literal without a port keeps its brackets once.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return transport::JoinHostPort(address, defaultPort);
}

base::Result<Message> queryDatagram(const base::Context& ctx, transport::Conn& conn, const Question& q) {
  uint16_t id = newQueryID();
  std::vector<uint8_t> buf;
  buf.reserve(maxUDPMessageSize);
  if (base::Error err = appendRequest(id, q, buf)) {
    return base::Fail(nested(ErrBadRequest, base::Errorf("append request failed: %w", err)));
  }
  if (auto w = conn.Write(buf); w.err) return base::Fail(nested(ErrSend, ioCause(ctx, w.err)));
  // Whatever arrives that is not our reply is skipped, and remembered for
  // the final error: the reply may still come before the deadline.
  // The joined error stays short however many arrive (base::Join).
  base::Error skipped;
  buf.resize(maxUDPMessageSize);
  for (size_t n = 1;; ++n) {
    // A flood of stray datagrams never makes the read wait: let the loop's
    // other fibers run now and then.
    if (n % 64 == 0) base::Yield();
    auto r = conn.Read(buf);
    if (r.err && base::Is(r.err, base::ErrBadDatagram)) {
      // A layer below (a proxy's relay) dropped a datagram it could not
      // parse: skipped like a reply that is not ours.
      skipped = base::Join({skipped, r.err});
      continue;
    }
    if (r.err && !(r.n > 0 && base::Is(r.err, base::ErrEOF))) {
      skipped = base::Join({skipped, base::Errorf("read message failed: %w", ioCause(ctx, r.err))});
      return base::Fail(nested(ErrReceive, skipped));
    }
    auto msg = ParseMessage(base::ConstBytes(buf.data(), r.n));
    if (!msg) {
      skipped = base::Join({skipped, msg.error()});
      continue;
    }
    if (base::Error err = checkResponse(id, q, msg->Header, msg->Questions)) {
      skipped = base::Join({skipped, err});
      continue;
    }
    return msg;
  }
}

base::Result<Message> queryStream(const base::Context& ctx, transport::StreamConn& conn, const Question& q) {
  uint16_t id = newQueryID();
  std::vector<uint8_t> buf;
  buf.reserve(kTCPRequestCapacity);
  buf.push_back(0);
  buf.push_back(0);
  if (base::Error err = appendRequest(id, q, buf)) {
    return base::Fail(nested(ErrBadRequest, base::Errorf("append request failed: %w", err)));
  }
  if (buf.size() > 0xFFFF) {
    return base::Fail(nested(ErrBadRequest, base::Errorf("message too large: %v bytes", buf.size())));
  }
  size_t reqLen = buf.size() - 2;
  buf[0] = static_cast<uint8_t>(reqLen >> 8);
  buf[1] = static_cast<uint8_t>(reqLen);
  if (auto w = conn.Write(buf); w.err) return base::Fail(nested(ErrSend, ioCause(ctx, w.err)));

  uint8_t lenBuf[2];
  if (base::Error err = base::ReadFull(conn, base::Bytes(lenBuf, 2))) {
    return base::Fail(nested(ErrReceive, base::Errorf("read message length failed: %w", ioCause(ctx, err))));
  }
  size_t respLen = static_cast<size_t>(lenBuf[0]) << 8 | lenBuf[1];
  // The length is at most 65535, so even the larger buffer is bounded.
  std::vector<uint8_t> big;
  std::vector<uint8_t>& resp = respLen <= buf.capacity() ? buf : big;
  resp.resize(respLen);
  if (base::Error err = base::ReadFull(conn, base::Bytes(resp.data(), respLen)); err && respLen > 0) {
    return base::Fail(nested(ErrReceive, base::Errorf("read message failed: %w", ioCause(ctx, err))));
  }
  auto msg = ParseMessage(resp);
  if (!msg) return base::Fail(nested(ErrBadResponse, base::Errorf("response failed to unpack: %w", msg.error())));
  if (base::Error err = checkResponse(id, q, msg->Header, msg->Questions)) {
    return base::Fail(nested(ErrBadResponse, err));
  }
  return msg;
}

ResolverPtr NewUDPResolver(transport::PacketDialerPtr pd, std::string_view resolverAddr) {
  std::string addr = ensurePort(resolverAddr, "53");
  return std::make_shared<FuncResolver>(
      [pd = std::move(pd), addr](const base::Context& ctx, const Question& q) -> base::Result<Message> {
        auto conn = pd->DialPacket(ctx, addr);
        if (!conn) return base::Fail(nested(ErrDial, conn.error()));
        if (auto dl = ctx.Deadline()) (void)(*conn)->SetDeadline(*dl);
        base::Result<Message> result;
        {
          transport::ContextInterrupt interrupt(ctx, conn->get());
          result = queryDatagram(ctx, **conn, q);
        }
        (void)(*conn)->Close();
        return result;
      });
}

namespace {

// A resolver over a new stream per query.
class streamResolver final : public Resolver {
 public:
  using ConnFn = std::function<base::Result<transport::StreamConnPtr>(const base::Context&)>;
  explicit streamResolver(ConnFn newConn) : NewConn(std::move(newConn)) {}

  base::Result<Message> Query(const base::Context& ctx, const Question& q) override {
    auto conn = NewConn(ctx);
    if (!conn) return base::Fail(nested(ErrDial, conn.error()));
    if (auto dl = ctx.Deadline()) (void)(*conn)->SetDeadline(*dl);
    base::Result<Message> result;
    {
      transport::ContextInterrupt interrupt(ctx, conn->get());
      result = queryStream(ctx, **conn, q);
    }
    (void)(*conn)->Close();
    return result;
  }

  const ConnFn NewConn;
};

}  // namespace

ResolverPtr NewTCPResolver(transport::StreamDialerPtr sd, std::string_view resolverAddr) {
  std::string addr = ensurePort(resolverAddr, "53");
  return std::make_shared<streamResolver>(
      [sd = std::move(sd), addr](const base::Context& ctx) { return sd->DialStream(ctx, addr); });
}

base::Result<std::vector<transport::IP>> resolveIP(const base::Context& ctx, Resolver& resolver, uint16_t rrType,
                                                   std::string_view hostname) {
  auto q = NewQuestion(hostname, rrType);
  if (!q) return base::Fail(q.error());
  auto msg = resolver.Query(ctx, *q);
  if (!msg) return base::Fail(msg.error());
  if (msg->Header.RCode != 0) {
    return base::Fail(base::Errorf("got %v (%d)", RCodeName(msg->Header.RCode), msg->Header.RCode));
  }
  std::vector<transport::IP> ips;
  for (const Resource& r : msg->Answers) {
    if (r.Type != rrType) continue;
    transport::IP ip;
    if (r.Type == kTypeA && r.Data.size() == 4) {
      ip.v4 = true;
      std::copy(r.Data.begin(), r.Data.end(), ip.bytes.begin());
    } else if (r.Type == kTypeAAAA && r.Data.size() == 16) {
      std::copy(r.Data.begin(), r.Data.end(), ip.bytes.begin());
    } else {
      continue;
    }
    ips.push_back(ip);
  }
  return ips;
}

}  // namespace dns
