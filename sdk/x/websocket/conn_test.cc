// The message connection against a raw loopback peer that writes frames
// byte by byte as a server would (or as a broken one would).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/base/task.h"
#include "sdk/transport/tcp.h"
#include "sdk/x/websocket/internal/conn.h"
#include "sdk/x/websocket/internal/frame.h"

namespace websocket {
namespace {

using namespace std::chrono_literals;
using transport::StreamConnPtr;

base::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string S(base::ConstBytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// An unmasked frame as a server sends it (raw header fields, so that broken
// frames can be written too).
std::string ServerFrame(uint8_t b0, std::string_view payload, bool masked = false) {
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<Opcode>(b0 & 0x0F);
  h.length = payload.size();
  h.masked = masked;
  h.mask = {1, 2, 3, 4};
  uint8_t hdr[kMaxFrameHeader];
  size_t n = EncodeFrameHeader(h, hdr);
  hdr[0] = b0;  // keeps reserved bits the caller asked for
  std::string out(reinterpret_cast<char*>(hdr), n);
  std::string p(payload);
  if (masked) MaskBytes(h.mask, 0, base::Bytes(reinterpret_cast<uint8_t*>(p.data()), p.size()));
  return out + p;
}
std::string Binary(std::string_view p) { return ServerFrame(0x82, p); }

struct Frame {
  FrameHeader h;
  std::string payload;
};

// Reads one frame written by the client and checks the masking rule.
std::optional<Frame> ReadClientFrame(transport::StreamConn& raw) {
  uint8_t hdr[kMaxFrameHeader];
  if (base::ReadFull(raw, base::Bytes(hdr, 2))) return std::nullopt;
  size_t hs = FrameHeaderSize(hdr[0], hdr[1]);
  if (base::ReadFull(raw, base::Bytes(hdr + 2, hs - 2))) return std::nullopt;
  auto h = ParseFrameHeader(base::ConstBytes(hdr, hs), Role::kServer, uint64_t(1) << 40);
  EXPECT_TRUE(h) << h.error().Message();
  if (!h) return std::nullopt;
  Frame f{*h, std::string(h->length, '\0')};
  if (h->length > 0 && base::ReadFull(raw, base::Bytes(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()))) {
    return std::nullopt;
  }
  MaskBytes(h->mask, 0, base::Bytes(reinterpret_cast<uint8_t*>(f.payload.data()), f.payload.size()));
  return f;
}

uint16_t CloseCode(const Frame& f) {
  EXPECT_GE(f.payload.size(), 2u);
  return f.payload.size() < 2 ? 0 : uint16_t(uint8_t(f.payload[0]) << 8 | uint8_t(f.payload[1]));
}

// A client message connection and the raw TCP connection of its peer.
struct Fixture {
  std::unique_ptr<transport::TCPListener> ln;
  std::unique_ptr<messageConn> ws;
  StreamConnPtr raw;

  explicit Fixture(uint64_t readLimit = kDefaultReadLimit, Role role = Role::kClient) {
    auto l = transport::TCPListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    transport::TCPDialer d;
    auto c = d.DialStream(base::Context::Background(), ln->Addr()->String());
    EXPECT_TRUE(c);
    auto s = ln->Accept();
    EXPECT_TRUE(s);
    ws = std::make_unique<messageConn>(std::move(*c), role, readLimit);
    raw = std::move(*s);
  }
  void Send(const std::string& bytes) {
    auto r = raw->Write(B(bytes));
    ASSERT_FALSE(r.err) << r.err.Message();
  }
};

TEST(MessageConnTest, EachWriteIsOneMaskedBinaryMessage) {
  Fixture f;
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  for (const std::string& msg : {std::string("0123456789"), std::string(), std::string(125, 'a'),
                                 std::string(126, 'b'), std::string(65535, 'c'), std::string(65536, 'd'), big}) {
    base::Task writer;
    writer.Start([&] {
      auto r = f.ws->Write(B(msg));
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, msg.size());
    });
    auto fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    EXPECT_TRUE(fr->h.fin);
    EXPECT_TRUE(fr->h.masked);
    EXPECT_EQ(fr->h.opcode, Opcode::kBinary);
    EXPECT_EQ(fr->payload, msg) << msg.size();
  }
}

TEST(MessageConnTest, MaskingKeysDiffer) {
  Fixture f;
  std::set<uint32_t> keys;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(f.ws->Write(B("k")).err);
    auto fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    uint32_t k;
    std::memcpy(&k, fr->h.mask.data(), 4);
    keys.insert(k);
  }
  EXPECT_GT(keys.size(), 90u);
}

// Reads never cross a message boundary, whatever the buffer size, and
// fragments of one message (with control frames between them) join up.
TEST(MessageConnTest, ReadsKeepMessageBoundaries) {
  const std::string big(100000, 'B');
  const std::string stream = Binary("0123456789") + Binary("abc") + Binary("def") + Binary("") +
                             ServerFrame(0x02, "frag") + ServerFrame(0x89, "hi") + ServerFrame(0x00, "") +
                             ServerFrame(0x8A, "pong") + ServerFrame(0x80, "ment") + Binary(big) + Binary("end");
  const std::vector<std::string> want = {"0123456789", "abc", "def", "fragment", big, "end"};
  for (size_t readSize : {1u, 3u, 5u, 10u, 4096u, 65536u}) {
    SCOPED_TRACE(readSize);
    Fixture f;
    base::Task sender;
    sender.Start([&] { f.Send(stream); });
    std::vector<std::string> got;
    std::vector<uint8_t> buf(readSize);
    for (const std::string& w : want) {
      std::string msg;
      while (msg.size() < w.size()) {
        auto r = f.ws->Read(buf);
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_GT(r.n, 0u);
        msg += S(base::ConstBytes(buf).first(r.n));
      }
      // A read that ends exactly on the message's end.
      EXPECT_EQ(msg, w);
    }
    // The ping in the middle was answered with its payload.
    auto pong = ReadClientFrame(*f.raw);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->h.opcode, Opcode::kPong);
    EXPECT_EQ(pong->payload, "hi");
  }
}

TEST(MessageConnTest, TextMessageFailsOneReadAndIsSkipped) {
  Fixture f;
  f.Send(ServerFrame(0x01, "te") + ServerFrame(0x80, "xt") + Binary("bin") + ServerFrame(0x81, "") + Binary("2"));
  uint8_t buf[16];
  auto r = f.ws->Read(buf);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "read message is not binary");
  r = f.ws->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "bin");
  r = f.ws->Read(buf);
  EXPECT_EQ(r.err.Message(), "read message is not binary");
  r = f.ws->Read(buf);
  EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "2");
}

// A close frame ends reading, with any status code, and is not answered
// until this side half-closes; writing goes on meanwhile.
TEST(MessageConnTest, PeerCloseFrameIsEndOfStream) {
  for (uint16_t code : {1000, 1011, 4001}) {
    Fixture f;
    f.Send(Binary("last") + ServerFrame(0x88, ClosePayload(code, "bye")));
    uint8_t buf[16];
    auto r = f.ws->Read(buf);
    EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "last");
    r = f.ws->Read(buf);
    EXPECT_EQ(r.err, base::ErrEOF) << r.err.Message();
    r = f.ws->Read(buf);
    EXPECT_EQ(r.err, base::ErrEOF);
    ASSERT_FALSE(f.ws->Write(B("after")).err);
    auto fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->h.opcode, Opcode::kBinary);
    EXPECT_EQ(fr->payload, "after");
    ASSERT_FALSE(f.ws->CloseWrite());
    fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->h.opcode, Opcode::kClose);
    EXPECT_EQ(CloseCode(*fr), 1000);
  }
}

TEST(MessageConnTest, CloseWriteSendsNormalClosureAndKeepsReading) {
  Fixture f;
  ASSERT_FALSE(f.ws->CloseWrite());
  auto fr = ReadClientFrame(*f.raw);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->h.opcode, Opcode::kClose);
  EXPECT_EQ(fr->payload.size(), 2u);  // status only, empty reason
  EXPECT_EQ(CloseCode(*fr), 1000);
  auto w = f.ws->Write(B("x"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, base::ErrClosed);
  f.Send(Binary("still here"));
  uint8_t buf[32];
  auto r = f.ws->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "still here");
  // A second CloseWrite sends nothing more.
  ASSERT_FALSE(f.ws->CloseWrite());
  ASSERT_FALSE(f.ws->Close());
  uint8_t rest[8];
  EXPECT_EQ(f.raw->Read(rest).err, base::ErrEOF);
}

// What a broken or hostile server sends, and the close code it gets.
TEST(MessageConnTest, ProtocolViolationsFailTheConnection) {
  auto len64 = [](uint64_t n) {
    std::string s = "\x82\x7f";
    for (int i = 7; i >= 0; --i) s.push_back(char(n >> (8 * i)));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"rsv1", ServerFrame(0xC2, "x"), 1002, "reserved bits"},
      {"rsv3", ServerFrame(0x92, "x"), 1002, "reserved bits"},
      {"opcode 3", ServerFrame(0x83, "x"), 1002, "reserved opcode 0x3"},
      {"opcode 0xB", ServerFrame(0x8B, "x"), 1002, "reserved opcode 0xb"},
      {"long ping", ServerFrame(0x89, std::string(126, 'p')), 1002, "control frame of 126 bytes"},
      {"fragmented ping", ServerFrame(0x09, "p"), 1002, "fragmented control frame"},
      {"masked", ServerFrame(0x82, "x", true), 1002, "masked frame from server"},
      {"top bit", len64(uint64_t(1) << 63), 1002, "most significant bit"},
      {"huge frame", len64(uint64_t(1) << 62), 1009, "exceeds the limit"},
      {"frame over limit", Binary(std::string(1025, 'x')), 1009, "exceeds the limit of 1024"},
      {"message over limit", ServerFrame(0x02, std::string(1000, 'x')) + ServerFrame(0x80, std::string(100, 'x')), 1009,
       "message exceeds the limit of 1024"},
      {"orphan continuation", ServerFrame(0x80, "x"), 1002, "continuation frame without a message"},
      {"interleaved message", ServerFrame(0x02, "x") + Binary("y"), 1002, "new message before the previous one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1024);
    f.Send(c.bytes);
    std::vector<uint8_t> buf(4096);
    base::IoResult r;
    do {
      r = f.ws->Read(buf);
    } while (!r.err);
    const ProtocolError* pe = base::As<ProtocolError>(r.err);
    ASSERT_NE(pe, nullptr) << r.err.Message();
    EXPECT_EQ(pe->Code(), c.code);
    EXPECT_NE(r.err.Message().find(c.text), std::string::npos) << r.err.Message();
    // The server is told why, then the connection ends.
    auto fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->h.opcode, Opcode::kClose);
    EXPECT_EQ(CloseCode(*fr), c.code);
    uint8_t rest[8];
    EXPECT_EQ(f.raw->Read(rest).err, base::ErrEOF);
    // Both directions report the failure; Close has nothing left to report.
    EXPECT_EQ(f.ws->Read(buf).err, r.err);
    EXPECT_EQ(f.ws->Write(B("x")).err, r.err);
    EXPECT_FALSE(f.ws->Close());
  }
}

TEST(MessageConnTest, StreamEndWithoutCloseFrameIsUnexpected) {
  for (const std::string& sent : {Binary("whole"), Binary("whole") + Binary("cut").substr(0, 4),
                                  Binary("whole") + std::string("\x82")}) {
    Fixture f;
    f.Send(sent);
    ASSERT_FALSE(f.raw->CloseWrite());
    uint8_t buf[16];
    auto r = f.ws->Read(buf);
    EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "whole");
    r = f.ws->Read(buf);
    if (r.n > 0) r = f.ws->Read(buf);  // the first byte of the cut message
    EXPECT_EQ(r.err, base::ErrUnexpectedEOF) << r.err.Message();
  }
}

// A read deadline that passes in the middle of a frame header leaves the
// connection usable: the next read picks up where the bytes stopped.
TEST(MessageConnTest, ReadDeadlineMidFrameCanBeRetried) {
  Fixture f;
  const std::string frame = Binary(std::string(300, 'z'));
  f.Send(frame.substr(0, 3));
  ASSERT_FALSE(f.ws->SetReadDeadline(base::SystemClock().Now() + 50ms));
  uint8_t buf[512];
  auto r = f.ws->Read(buf);
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Message();
  ASSERT_FALSE(f.ws->SetReadDeadline(transport::kNoDeadline));
  f.Send(frame.substr(3));
  r = f.ws->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(S(base::ConstBytes(buf, r.n)), std::string(300, 'z'));
}

TEST(MessageConnTest, CloseReadAndCloseInterruptBlockedRead) {
  for (bool full : {false, true}) {
    Fixture f;
    base::Event done;
    base::IoResult r;
    base::Task reader;
    reader.Start([&] {
      uint8_t buf[8];
      r = f.ws->Read(buf);
      done.Notify();
    });
    (void)base::Sleep(base::Context::Background(), 20ms);  // let the read block; correctness does not depend on it
    if (full) {
      EXPECT_FALSE(f.ws->Close());
    } else {
      EXPECT_FALSE(f.ws->CloseRead());
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    ASSERT_FALSE(done.Wait(ctx));
    cancel();
    reader.Join();
    EXPECT_EQ(r.err, base::ErrClosed) << r.err.Message();
  }
}

// A writer stuck behind a server that does not read must not stop the
// reader: pings are answered once the frame in flight has left.
TEST(MessageConnTest, ReaderRunsWhileWriterIsBlocked) {
  Fixture f;
  const std::string big(16 << 20, 'w');
  base::Event wrote;
  base::Task writer;
  writer.Start([&] {
    auto r = f.ws->Write(B(big));
    EXPECT_FALSE(r.err) << r.err.Message();
    wrote.Notify();
  });
  f.Send(ServerFrame(0x89, "are you there") + Binary("data"));
  uint8_t buf[16];
  auto r = f.ws->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(S(base::ConstBytes(buf, r.n)), "data");
  EXPECT_FALSE(wrote.Notified());
  // The pong leaves before the big frame when the reader saw the ping before
  // the writer began, else right after the big frame: either way, both.
  size_t bigFrames = 0, pongs = 0;
  for (int i = 0; i < 2; i++) {
    auto fr = ReadClientFrame(*f.raw);
    ASSERT_TRUE(fr);
    if (fr->h.opcode == Opcode::kPong) {
      pongs++;
      EXPECT_TRUE(fr->payload == "are you there") << fr->payload.size() << " bytes";
    } else {
      bigFrames++;
      EXPECT_EQ(fr->payload.size(), big.size());
    }
  }
  EXPECT_EQ(bigFrames, 1u);
  EXPECT_EQ(pongs, 1u);
  wrote.Wait();
}

// CloseWrite while a write is stuck: the close frame waits at most about a
// second, the stuck write ends, and later writes fail as closed.
TEST(MessageConnTest, CloseWriteBoundsAStuckWrite) {
  Fixture f;
  const std::string big(64 << 20, 'w');
  base::Event wrote;
  base::IoResult wr;
  base::Task writer;
  writer.Start([&] {
    wr = f.ws->Write(B(big));
    wrote.Notify();
  });
  (void)base::Sleep(base::Context::Background(), 50ms);  // let the write block; correctness does not depend on it
  ASSERT_FALSE(f.ws->CloseWrite());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  ASSERT_FALSE(wrote.Wait(ctx));
  cancel();
  writer.Join();
  EXPECT_EQ(wr.err, base::ErrClosed) << wr.err.Message();
  EXPECT_EQ(f.ws->Write(B("x")).err, base::ErrClosed);
}

TEST(FrameTest, MaskCopyMatchesBytewiseXor) {
  MaskKey key{0x12, 0x34, 0x56, 0x78};
  std::vector<uint8_t> src(101);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31);
  for (uint64_t pos = 0; pos < 5; ++pos) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 64u, 101u}) {
      std::vector<uint8_t> dst(len);
      MaskCopy(key, pos, base::ConstBytes(src).first(len), dst);
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(dst[i], src[i] ^ key[(pos + i) & 3]) << pos << " " << len;
    }
  }
}

TEST(FrameTest, AcceptKeyAndClosePayload) {
  // The example of RFC 6455 section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto k = NewHandshakeKey();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 24u);
  EXPECT_EQ(ClosePayload(1000, ""), std::string("\x03\xe8", 2));
  // A long reason is cut to fit a control frame, never inside a UTF-8 sequence.
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";
  std::string p = ClosePayload(1001, reason);
  EXPECT_LE(p.size(), kMaxControlPayload);
  EXPECT_EQ((p.size() - 2) % 2, 0u);
}

}  // namespace
}  // namespace websocket
