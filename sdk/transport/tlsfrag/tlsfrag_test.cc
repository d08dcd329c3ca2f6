/*
 * Tests the fragmenting writer and the connection and dialer wrappers built on it. Two contract
 * suites run the generic connection tests over a TCP dialer that cuts at 1 and over a pipe end
 * that cuts at -3. A table of write sequences runs through a plain recording sink and through a
 * TCP-like sink that offers gather writes and bulk copy, and each run is checked for its wire
 * bytes and its write sizes. Further tests cover held bytes and Flush, byte accounting when the
 * sink fails, source errors in bulk copy, argument messages, and the header split and validation
 * helpers.
 */
#include "sdk/transport/tlsfrag/tlsfrag.h"

#include <gtest/gtest.h>

#include "sdk/transport/conntest/conntest.h"
#include "sdk/transport/conntest/writer.h"
#include "sdk/transport/pipe.h"
#include "sdk/transport/tcp.h"

#include <cstring>
#include <string>
#include <vector>

#include "sdk/transport/tlsfrag/record.h"

namespace tlsfrag {
namespace {

using base::ConstBytes;
using base::IoResult;
using Buf = std::vector<uint8_t>;

// A handshake record of payload length `len`, then `extra` bytes.
// Over TCP (bulk-copy variant with gather writes) and over an in-memory
// pipe (plain writer).
const bool kTLSFragContract = conntest::RegisterContractTests(
    "TLSFrag", conntest::ViaDialer([](const base::Context& ctx, const std::string& addr) {
      // Built once and shared by every dial; a split of 1 leaves one payload byte in the first
      // record.
      static const auto dialer = *NewFixedLenStreamDialer(std::make_shared<transport::TCPDialer>(), 1);
      return dialer->DialStream(ctx, addr);
    }));
const bool kTLSFragPipeContract = conntest::RegisterContractTests(
    "TLSFragOverPipe", [](const base::Context&) -> base::Result<conntest::Pair> {
      // `a` is wrapped and written through, and `b` stays a raw pipe end acting as the peer; -3
      // puts the last 3 payload bytes of the first record into the second record.
      auto [a, b] = transport::Pipe();
      auto c = WrapConnFixedLen(std::move(a), -3);
      if (!c) return base::Fail(c.error());
      return conntest::Pair{std::move(*c), std::move(b)};
    });

// Payload bytes follow the pattern i*31+7 (mod 256), and the `extra` bytes continue it after the
// record, so any misplaced or repeated byte shows up in a comparison. The length is stored
// big-endian, so 512 becomes 0x02 0x00.
Buf Record(int len, size_t extra = 0, uint8_t type = 0x16, uint16_t version = 0x0301) {
  Buf b = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), static_cast<uint8_t>(len >> 8),
           static_cast<uint8_t>(len)};
  for (size_t i = 0; i < static_cast<size_t>(len) + extra; ++i) b.push_back(static_cast<uint8_t>(i * 31 + 7));
  return b;
}

// The stream as cut at s payload bytes.
Buf Cut(const Buf& in, int s) {
  // Example: Record(512) cut at 1 gives 16 03 01 00 01, one byte, then 16 03 01 01 FF and 511
  // bytes, plus any extra bytes unchanged. That is 522 bytes, the input's 517 plus one inserted
  // header.
  int len = in[3] << 8 | in[4];
  Buf out = {in[0], in[1], in[2], static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
  out.insert(out.end(), in.begin() + 5, in.begin() + 5 + s);
  Buf h2 = {in[0], in[1], in[2], static_cast<uint8_t>((len - s) >> 8), static_cast<uint8_t>(len - s)};
  out.insert(out.end(), h2.begin(), h2.end());
  out.insert(out.end(), in.begin() + 5 + s, in.end());
  return out;
}

using conntest::RecordingWriter;

// Records each write, with a gather write and a bulk copy (reading the
// source `readSize` bytes at a time, one write per read), as a TCP
// connection has them.
class tcpLikeSink final : public conntest::CopyingWriter, public base::VectorWriter {
 public:
  // Joins the parts and hands them to Write, so each gather write is recorded as one length, while
  // gatherWrites counts how many arrived this way.
  IoResult WriteV(std::span<const ConstBytes> parts) override {
    ++gatherWrites;
    Buf all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return Write(all);
  }
  int gatherWrites = 0;
};

// Mirrors WrapConnFixedLen: a positive value is the first record's length, and any other value is
// added to the payload length, so -5 on 512 gives 507.
RecordLenFragFunc Fixed(int64_t splitLen) {
  if (splitLen > 0) return [splitLen](int64_t) { return splitLen; };
  return [splitLen](int64_t l) { return l + splitLen; };
}

// Steps on one writer: a plain write of the next `n` input bytes, or a bulk
// copy of them from a source read `chunk` at a time.
using Op = conntest::WriteStep;

struct Case {
  const char* name;
  Buf in;
  int64_t splitLen;
  std::vector<Op> ops;  // together they cover `in`
  Buf wantWire;
  std::vector<size_t> wantWrites;
};

// Each case runs on a fresh writer. Bulk copy must be offered exactly when the sink offers it, so
// `rf` is null only for the plain sink.
void RunCase(const Case& tc, bool tcpSink) {
  SCOPED_TRACE(std::string(tc.name) + (tcpSink ? " (TCP-like sink)" : " (plain sink)"));
  tcpLikeSink tcp;
  RecordingWriter plain;
  RecordingWriter& sink = tcpSink ? static_cast<RecordingWriter&>(tcp) : plain;
  auto w = NewRecordLenFuncWriter(sink, Fixed(tc.splitLen));
  ASSERT_TRUE(w);
  auto* rf = dynamic_cast<base::ReaderFrom*>(w->get());
  EXPECT_EQ(rf != nullptr, tcpSink);
  size_t off = 0;
  for (const Op& op : tc.ops) {
    ConstBytes part(tc.in.data() + off, op.n);
    off += op.n;
    // The offset still advances past a skipped copy step, so the plain sink's output misses those
    // bytes. The wire checks are therefore dropped below for cases that contain a copy.
    if (op.copy && !rf) continue;
    ASSERT_NO_FATAL_FAILURE(conntest::TakeStep(**w, tcp, part, op));
  }
  if (!tcpSink && std::any_of(tc.ops.begin(), tc.ops.end(), [](const Op& o) { return o.copy; })) return;
  EXPECT_EQ(sink.All(), tc.wantWire);
  EXPECT_EQ(sink.Lengths(), tc.wantWrites);
}

TEST(FragWriterTest, Table) {
  const Buf hello = Record(512);
  const Buf helloMore = Record(512, 20000);
  // Write sizes count inserted headers: a cut at 1 gives 5+1=6 and then 5+511=516. With a split of
  // 100 and writes of 50, 60 and 407, the 50 carry the header and 45 payload bytes, and the 60
  // yield 55 to finish the first record and then 10, made of the second header and 5 bytes. After
  // a 16384 record cut at 1, the second header carries 16379 bytes in one 16384-byte write, and 4
  // follow.
  const Case cases[] = {
      {"cut at 1", hello, 1, {{517}}, Cut(hello, 1), {6, 516}},
      {"second header and up to 16379 bytes in one write", helloMore, 1, {{helloMore.size()}},
       Cut(helloMore, 1), {6, 16384, 511 + 20000 - 16379}},
      {"last 5 bytes as the second record", hello, -5, {{517}}, Cut(hello, 507), {512, 10}},
      {"split position not below the length passes", hello, 600, {{517}}, hello, {517}},
      {"split position of the whole record passes", hello, -512, {{517}}, hello, {517}},
      {"three bytes are held", hello, 1, {{3}, {514}}, Cut(hello, 1), {6, 516}},
      {"header alone goes out rewritten", hello, 1, {{5}, {512}}, Cut(hello, 1), {5, 1, 516}},
      {"byte by byte", Record(3), 2, {{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}}, Cut(Record(3), 2),
       {5, 1, 1, 5, 1}},
      {"first record across writes", hello, 100, {{50}, {60}, {407}}, Cut(hello, 100), {50, 55, 10, 407}},
      // Input and output get 70007 more bytes below.
      {"after the first record everything passes", hello, 1, {{517}, {7}, {70000}}, {},
       {6, 516, 7, 70000}},
      {"application data passes", Record(512, 0, 0x17), 1, {{517}}, Record(512, 0, 0x17), {517}},
      {"SSL 3.0 version passes", Record(512, 0, 0x16, 0x0300), 1, {{517}}, Record(512, 0, 0x16, 0x0300), {517}},
      {"length 0 passes", Record(0, 10), 1, {{15}}, Record(0, 10), {15}},
      {"length above 16384 passes", Record(16385), 1, {{16390}}, Record(16385), {16384, 6}},
      {"length 16384 is cut", Record(16384), 1, {{16389}}, Cut(Record(16384), 1), {6, 16384, 4}},
      {"TLS 1.3 version", Record(300, 0, 0x16, 0x0304), 3, {{305}}, Cut(Record(300, 0, 0x16, 0x0304), 3), {8, 302}},
      {"bulk copy", helloMore, 1, {{helloMore.size(), true}}, Cut(helloMore, 1), {6, 5 + 20511}},
      {"bulk copy in small reads", hello, 10, {{517, true, 100}}, Cut(hello, 10),
       {15, 100, 100, 100, 100, 100, 7}},
      {"write then bulk copy", hello, 1, {{3}, {514, true}}, Cut(hello, 1), {6, 516}},
      {"bulk copy then write", hello, 1, {{6, true}, {511}}, Cut(hello, 1), {6, 5, 511}},
      {"bulk copy of three bytes holds them", hello, 1, {{3, true}, {514}}, Cut(hello, 1), {6, 516}},
      {"bulk copy of an invalid header passes", Record(512, 0, 0x17), 1, {{517, true}}, Record(512, 0, 0x17),
       {517}},
  };
  for (const Case& tc : cases) {
    Case c = tc;
    // This case leaves its expected wire empty in the table because its 70007 extra bytes are too
    // many to spell out, so input and expectation are filled in here.
    if (std::string(tc.name) == "after the first record everything passes") {
      // The input is the record and 70007 more bytes; so is the output.
      Buf extra(70007);
      for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<uint8_t>(i * 5 + 3);
      c.in.insert(c.in.end(), extra.begin(), extra.end());
      c.wantWire = Cut(hello, 1);
      c.wantWire.insert(c.wantWire.end(), extra.begin(), extra.end());
    }
    // Each case runs on both sinks, so one table checks both the plain writer and the bulk-copy
    // variant.
    RunCase(c, false);
    RunCase(c, true);
  }
}

// A single 517-byte write to a sink with gather writes leaves as two gather writes, each holding
// one header and that record's payload.
TEST(FragWriterTest, TCPSinkGetsGatherWrites) {
  tcpLikeSink sink;
  auto w = NewRecordLenFuncWriter(sink, Fixed(1));
  ASSERT_TRUE(w);
  Buf hello = Record(512);
  ASSERT_EQ((*w)->Write(hello).n, 517u);
  // The rewritten header with its payload, then the second header with its
  // payload: each one gather write, no copy.
  EXPECT_EQ(sink.gatherWrites, 2);
  EXPECT_EQ(sink.Lengths(), (std::vector<size_t>{6, 516}));
}

// Three bytes cannot yet form a header, so they are held and the sink sees nothing. Flush sends
// them unchanged because the stream ended before a full header. The second Flush adds nothing. The
// following 02 00 aa would complete a valid header but pass through as their own 3-byte write,
// because the start of the stream is already settled.
TEST(FragWriterTest, FlushWritesHeldBytesUnchanged) {
  RecordingWriter sink;
  auto w = NewRecordLenFuncWriter(sink, Fixed(1));
  ASSERT_TRUE(w);
  Buf start = {0x16, 0x03, 0x01};
  EXPECT_EQ((*w)->Write(start).n, 3u);
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_FALSE((*w)->Flush());
  EXPECT_EQ(sink.All(), start);
  // Nothing is held twice, and later bytes pass unchanged.
  EXPECT_FALSE((*w)->Flush());
  Buf more = {0x02, 0x00, 0xaa};
  EXPECT_EQ((*w)->Write(more).n, 3u);
  EXPECT_EQ(sink.Lengths(), (std::vector<size_t>{3, 3}));
}

// failAt = 1 makes the second sink write fail. The returned 6 counts the caller's 5 header bytes
// and one payload byte, never the inserted header. The retry with the remaining 511 must produce
// exactly Cut(hello, 1), so the pending second header goes out before them.
TEST(FragWriterTest, WriteErrorsKeepTheState) {
  Buf hello = Record(512);
  RecordingWriter sink;
  sink.failAt = 1;  // the second write (second header) fails
  auto w = NewRecordLenFuncWriter(sink, Fixed(1));
  ASSERT_TRUE(w);
  auto r = (*w)->Write(hello);
  EXPECT_EQ(r.err, base::ErrClosed);
  EXPECT_EQ(r.n, 6u);  // header and the one payload byte were accepted
  // The caller retries with what was not accepted: the second header is
  // still pending and goes first.
  sink.failAt = -1;
  r = (*w)->Write(ConstBytes(hello).subspan(6));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 511u);
  EXPECT_EQ(sink.All(), Cut(hello, 1));

  // A failure in the first record returns what was accepted before it.
  RecordingWriter failing;
  // Here the first write fails, yet 5 is returned: the header bytes were held inside the writer
  // before the sink was reached.
  failing.failAt = 0;
  auto w2 = NewRecordLenFuncWriter(failing, Fixed(1));
  r = (*w2)->Write(hello);
  EXPECT_EQ(r.err, base::ErrClosed);
  EXPECT_EQ(r.n, 5u);  // the header bytes, held
}

// The source yields 2 bytes, then ErrUnexpectedEOF. ReadFrom reports those 2 bytes with the
// source's own error, and because 2 is fewer than a header's 5, nothing reaches the sink.
TEST(FragWriterTest, BulkCopyPassesSourceErrors) {
  tcpLikeSink sink;
  auto w = NewRecordLenFuncWriter(sink, Fixed(1));
  auto* rf = dynamic_cast<base::ReaderFrom*>(w->get());
  ASSERT_NE(rf, nullptr);
  class failing final : public base::Reader {
   public:
    IoResult Read(base::Bytes buf) override {
      if (sent) return {0, base::ErrUnexpectedEOF};
      sent = true;
      buf[0] = 0x16;
      buf[1] = 0x03;
      return {2, nullptr};
    }
    bool sent = false;
  } src;
  auto c = rf->ReadFrom(src);
  EXPECT_EQ(c.n, 2);
  EXPECT_EQ(c.err, base::ErrUnexpectedEOF);
  EXPECT_TRUE(sink.writes.empty());
}

// The messages are compared word for word.
TEST(FragWriterTest, ArgumentErrors) {
  RecordingWriter sink;
  auto a = WrapConnFixedLen(nullptr, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "base writer must not be nil");
  auto b = NewRecordLenFuncWriter(sink, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "fixed length frag callback function must not be nil");
  auto d = NewFixedLenStreamDialer(nullptr, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "base dialer must not be nil");
}

// r1Size and r2Size include each record's 5-byte header: a cut at 1 of 512 gives 6 and 516, and -5
// gives 512 and 10. A payload of 1 has no position strictly inside it, and 0x4001 = 16385 is above
// 16384.
TEST(RecordSplitTest, CutOrPass) {
  struct Case {
    Buf hdr;
    int64_t splitLen;
    size_t r1Size, r2Size;  // 0: not cut
    std::string err;
  };
  const Case cases[] = {
      {{0x16, 0x03, 0x01, 0x02, 0x00}, 1, 6, 516, ""},
      {{0x16, 0x03, 0x01, 0x02, 0x00}, -5, 512, 10, ""},
      {{0x16, 0x03, 0x01, 0x02, 0x00}, 511, 516, 6, ""},
      {{0x16, 0x03, 0x04, 0x40, 0x00}, 16383, 16388, 6, ""},
      {{0x16, 0x03, 0x01, 0x02, 0x00}, 512, 0, 0, "invalid split position"},
      {{0x16, 0x03, 0x01, 0x02, 0x00}, 600, 0, 0, "invalid split position"},
      {{0x16, 0x03, 0x01, 0x02, 0x00}, -512, 0, 0, "invalid split position"},
      {{0x16, 0x03, 0x01, 0x00, 0x01}, 1, 0, 0, "invalid split position"},
      {{0x17, 0x03, 0x01, 0x02, 0x00}, 1, 0, 0, "record type must be handshake"},
      {{0x16, 0x03, 0x00, 0x02, 0x00}, 1, 0, 0, "invalid TLS version"},
      {{0x16, 0x03, 0x01, 0x40, 0x01}, 1, 0, 0, "record length out of range"},
  };
  for (const Case& tc : cases) {
    Buf b = tc.hdr;
    // The header is a view over `b` through a fixed 5-byte span, so comparing `b` afterwards shows
    // that splitRecord did not write through it.
    tlsHandshakeRecordHeader h(std::span<uint8_t, recordHeaderLen>(b.data(), recordHeaderLen));
    auto split = splitRecord(h, Fixed(tc.splitLen));
    EXPECT_EQ(b, tc.hdr) << "the header is only read";
    if (!tc.err.empty()) {
      ASSERT_FALSE(split) << tc.splitLen;
      EXPECT_EQ(split.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(split->r1Size, tc.r1Size);
    EXPECT_EQ(split->r2Size, tc.r2Size);
  }
}

// The type is checked before the version, and the version before the length. So 17 00 00 00 00
// reports the type, while 16 03 02 00 00 has a valid version and fails on its zero length.
// Versions 03 01 through 03 04 and lengths 1 through 16384 pass.
TEST(RecordHeaderTest, Validate) {
  struct Case {
    Buf hdr;
    std::string want;
  };
  const Case cases[] = {
      {{0x16, 0x03, 0x01, 0x02, 0x00}, ""},
      {{0x16, 0x03, 0x04, 0x40, 0x00}, ""},
      {{0x16, 0x03, 0x03, 0x00, 0x01}, ""},
      {{0x17, 0x03, 0x01, 0x02, 0x00}, "record type must be handshake"},
      {{0x17, 0x00, 0x00, 0x00, 0x00}, "record type must be handshake"},
      {{0x16, 0x03, 0x00, 0x02, 0x00}, "invalid TLS version"},
      {{0x16, 0x03, 0x05, 0x00, 0x00}, "invalid TLS version"},
      {{0x16, 0x03, 0x02, 0x00, 0x00}, "record length out of range"},
      {{0x16, 0x03, 0x02, 0x40, 0x01}, "record length out of range"},
  };
  for (const Case& tc : cases) {
    Buf b = tc.hdr;
    tlsHandshakeRecordHeader h(std::span<uint8_t, recordHeaderLen>(b.data(), recordHeaderLen));
    base::Error err = h.Validate();
    EXPECT_EQ(err ? err.Message() : "", tc.want);
  }
}

}  // namespace
}  // namespace tlsfrag
