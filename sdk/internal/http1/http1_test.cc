/*
 * Tests the HTTP/1.1 request formatter, the response reader and the Header container by feeding
 * wire texts through two in-memory readers. ChunkedReader hands a fixed text out in reads of a set
 * size, so each parse is checked across different splits of its bytes. EndlessReader streams a
 * chunked body that never ends, so the bounds on chunk lines and trailers can be seen to stop
 * reading early. Each ResponseReader test calls ReadHead first, then either ReadBody or Read on
 * the same reader; Read returns the bytes that follow the head.
 */
#include "sdk/internal/http1/http1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace http1 {
namespace {

// Hands out a fixed text in reads of a given size, then an end of stream.
class ChunkedReader final : public base::Reader {
 public:
  ChunkedReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::IoResult Read(base::Bytes buf) override {
    // Once every byte has been handed out, each further read reports end of stream with no bytes.
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
    // Each read gives the smallest of the caller's buffer, the step and what is left; with a step
    // of 7, 12 bytes left and a 3-byte buffer, it gives 3.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Collects what a reader yields up to its first error, through a 3-byte buffer, so a reader's own
// buffered bytes come out over several calls; the error itself, end of stream or not, is dropped.
std::string drain(base::Reader& r) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto res = r.Read(buf);
    // Appended before the error check, because a read may return bytes together with its error.
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return out;
  }
}

TEST(FormatRequestHead, WritesHostFirstAndRefusesLineBreaks) {
  RequestHead req{"CONNECT", "example.com:443", "example.com:443", {}};
  req.Headers.Add("proxy-authorization", "Basic eDp5");
  auto h = FormatRequestHead(req);
  ASSERT_TRUE(h);
  // The expected text shows the request line, then Host ahead of every other field, and the added
  // name rewritten to Proxy-Authorization.
  EXPECT_EQ(*h,
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  // Each of these must be refused: a blank in the method or target would split the request line,
  // and a line break in the host would start a field of its own.
  struct {
    RequestHead req;
    const char* why;
  } bad[] = {
      {{"GET", "/a b", "h", {}}, "blank in target"},
      {{"GE T", "/", "h", {}}, "blank in method"},
      {{"GET", "/", "h\r\nX: y", {}}, "line break in host"},
  };
  for (auto& c : bad) EXPECT_FALSE(FormatRequestHead(c.req)) << c.why;
  // A line break inside a header value is refused as well, so a value cannot add a field.
  RequestHead inj{"GET", "/", "h", {}};
  inj.Headers.Add("X-A", "v\r\nInjected: 1");
  EXPECT_FALSE(FormatRequestHead(inj));
}

TEST(ResponseReader, HeadThenTunnelBytesAtEveryReadSize) {
  const std::string wire =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\nX-One: 1\r\nx-one: 2\r\n\r\ntunnel bytes";
  // A step of 1 splits every line ending and 4096 takes everything at once; the tunnel bytes must
  // come out whole each time, so bytes read past the head's end must be kept and served by Read.
  for (size_t step : {1, 2, 7, 64, 4096}) {
    ChunkedReader src(wire, step);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->StatusCode, 200);
    EXPECT_EQ(h->Reason, "Connection established");
    // Values matches names without regard to case and keeps both values in arrival order.
    EXPECT_EQ(h->Headers.Values("X-One"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(drain(rr), "tunnel bytes") << "step " << step;
  }
}

TEST(ResponseReader, StatusLinesAndFields) {
  struct Case {
    std::string in;
    int status;  // 0: malformed
  };
  // The malformed cases are a version other than 1.x, a status that is not three digits, a line
  // without a colon, a blank in a field name and empty input.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", 407},
      {"HTTP/2 200\r\n\r\n", 0},
      {"HTTP/1.1 20 OK\r\n\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ChunkedReader src(c.in, 4096);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    if (c.status == 0) {
      EXPECT_FALSE(h.has_value());
    } else {
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->StatusCode, c.status);
    }
  }
  // Checks that blanks around a value are trimmed, that names come out capitalized (VIA becomes
  // Via), and that repeated fields stay separate and in order.
  ChunkedReader src("HTTP/1.1 407 No\r\nproxy-authenticate:  Basic  \r\nVIA: a\r\nvia: b\r\n\r\n", 4096);
  ResponseReader rr(src);
  auto h = rr.ReadHead();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Reason, "No");
  EXPECT_EQ(h->Headers.Values("Proxy-Authenticate"), std::vector<std::string>{"Basic"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : h->Headers.Fields()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Proxy-Authenticate", "Via", "Via"}));
}

// Interim answers before the final one are read and skipped, however the
// bytes arrive, and all heads together stay within the limit; 101 is final.
TEST(ResponseReader, InterimAnswersAreSkipped) {
  // Repeats 100 Continue heads until together they pass kDefaultHeadLimit, so the final head can
  // be accepted only if interim heads were not counted against the limit.
  std::string flood;
  while (flood.size() <= kDefaultHeadLimit) flood += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    std::string in;
    int status;  // 0: an error
    std::string rest;
  };
  // 101 counts as final, so the 200 head behind it is left for Read; input that ends, breaks off
  // or turns to garbage after an interim head is an error.
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabc", 200, "abc"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 407 No\r\n\r\n", 407, ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 101, "HTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\n", 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nnot http\r\n\r\n", 0, ""},
      {flood + "HTTP/1.1 200 OK\r\n\r\n", 0, ""},
  };
  for (size_t step : {size_t(1), size_t(7), size_t(4096)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in.substr(0, 60) + " in reads of " + std::to_string(step));
      ChunkedReader src(c.in, step);
      ResponseReader rr(src);
      auto h = rr.ReadHead();
      if (c.status == 0) {
        EXPECT_FALSE(h.has_value());
        continue;
      }
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->StatusCode, c.status);
      EXPECT_EQ(drain(rr), c.rest);
    }
  }
  // A stream that ends after only an interim answer must fail with ErrUnexpectedEOF rather than a
  // plain end of stream.
  ChunkedReader cut("HTTP/1.1 100 Continue\r\n\r\n", 4096);
  ResponseReader rr(cut);
  auto h = rr.ReadHead();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), base::ErrUnexpectedEOF)) << h.error().Message();
}

// The three framings: Content-Length 5 stops before EXTRA, chunked joins 3 and 2 bytes into abcde,
// and an HTTP/1.0 answer without a length runs to the end of the stream.
TEST(ResponseReader, Bodies) {
  struct {
    std::string wire;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
  };
  for (auto& c : cases) {
    ChunkedReader src(c.wire, 3);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    ASSERT_TRUE(h) << h.error().Message();
    auto b = rr.ReadBody(*h, 1024);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(*b, c.body);
  }
}

// Each case fails either in ReadHead under its head limit or in ReadBody under its body limit. No
// body bytes follow the huge Content-Length or the chunk size fffffff (268435455), so both must be
// refused as too long rather than fail as truncated.
TEST(ResponseReader, LimitsAndTruncation) {
  struct {
    std::string wire;
    size_t headLimit;
    size_t bodyLimit;
    const char* want;  // part of the error
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", 1024, 10, "head longer than 1024"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 1024, 100, "body longer than 100"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nab", 1024, 100, "body longer than 100"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1024, 100, "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nX: y", 1024, 100, "unexpected EOF"},
      {"NOT HTTP\r\n\r\n", 1024, 100, "malformed response head"},
      // A field larger than the parser's own storage can hold.
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 1 << 20, 100, "malformed response head"},
  };
  for (auto& c : cases) {
    ChunkedReader src(c.wire, 4096);
    ResponseReader rr(src);
    // Starts empty; the assertion below requires one of the two steps to have set it.
    base::Error err;
    auto h = rr.ReadHead(c.headLimit);
    if (!h) {
      err = h.error();
    } else {
      auto b = rr.ReadBody(*h, c.bodyLimit);
      if (!b) err = b.error();
    }
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.want << " / got: " << err.Message();
  }
}

// A response whose body goes on without end in one place: a head, then a
// fixed start, then `fill` repeated until `cap` bytes have been handed out.
class EndlessReader final : public base::Reader {
 public:
  EndlessReader(std::string start, std::string fill, size_t cap)
      : start_(std::move(start)), fill_(std::move(fill)), cap_(cap) {}
  base::IoResult Read(base::Bytes buf) override {
    if (given_ >= cap_) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), cap_ - given_);
    for (size_t i = 0; i < n; ++i) {
      size_t at = given_ + i;
      // Bytes before the end of start come from start, later ones from fill, wrapping round; with
      // start "ab" and fill "xy", position 5 gives fill[3 % 2], which is 'y'.
      buf[i] = static_cast<uint8_t>(at < start_.size() ? start_[at] : fill_[(at - start_.size()) % fill_.size()]);
    }
    given_ += n;
    return {n, nullptr};
  }
  // Lets a test see how many bytes the parser pulled before it gave up.
  size_t given() const { return given_; }

 private:
  std::string start_, fill_;
  size_t cap_;
  size_t given_ = 0;
};

// Each case sends a piece of chunk framing that never ends: an extension, a size line of zeros,
// one trailer value, or endless trailer fields.
TEST(ResponseReader, ChunkHeadersAndTrailersAreBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* what;
    std::string start;
    std::string fill;
  } cases[] = {
      {"chunk extension", "3;ext=", "a"},
      {"chunk-size line", "", "0"},
      {"trailer field", "2\r\nok\r\n0\r\nX-Trailer: ", "v"},
      {"many trailer fields", "0\r\n", "T: 1\r\n"},
  };
  // 16 MiB (16777216 bytes) lies far beyond any bound being tested, so reaching it would mean the
  // bound did not stop the read.
  constexpr size_t kCap = 16 << 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessReader src(head + c.start, c.fill, kCap);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    ASSERT_TRUE(h) << h.error().Message();
    // The body limit of 1 MiB is not what must trip: most cases carry few or no body bytes, so
    // only the chunk header and trailer bound can end them.
    auto b = rr.ReadBody(*h, 1 << 20);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().Message().find("chunk header or trailer longer than"), std::string::npos)
        << b.error().Message();
    // Refused once the bound is reached, not at the end of the stream.
    EXPECT_LT(src.given(), 4 * kMaxChunkHeaderBytes);
  }
}

TEST(Header, KeepsOrderCaseAndValuesThroughChanges) {
  Header h;
  h.Add("content-type", "text/plain");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  // A key with a blank is stored as written, not refused.
  h.Add("bad key", "kept as written");
  // 3000 fillers of 3 bytes give 9000 value bytes, which the memory check at the end expects to be
  // freed.
  for (int i = 0; i < 3000; ++i) h.Add("X-Filler", std::string(3, 'f'));
  h.Del("X-FILLER");
  // Set drops every content-type field and appends one with this spelling, which is why
  // Content-Type comes after bad key in the expected order.
  h.Set("Content-Type", "text/html");
  // A field added from a view of the header itself.
  auto first = *h.Fields().begin();
  h.Add(first.first, first.second);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : h.Fields()) got.emplace_back(k, v);
  std::vector<std::pair<std::string, std::string>> want = {
      {"X-Multi", "1"}, {"X-Multi", "2"}, {"bad key", "kept as written"}, {"Content-Type", "text/html"},
      {"X-Multi", "1"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/html");
  EXPECT_FALSE(h.Has("X-Filler"));
  // The fillers' bytes were given back.
  EXPECT_LT(h.MemoryBytes(), 3000u * 3);
}

}  // namespace
}  // namespace http1
