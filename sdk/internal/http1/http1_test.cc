#include "sdk/internal/http1/http1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace http1 {
namespace {

// Hands out a fixed text in reads of a given size, then an end of stream.
class chunkedReader final : public base::Reader {
 public:
  chunkedReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::IoResult Read(base::Bytes buf) override {
    if (pos_ >= data_.size()) return {0, base::ErrEOF};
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

std::string drain(base::Reader& r) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return out;
  }
}

TEST(FormatRequestHead, WritesHostFirstAndRefusesLineBreaks) {
  RequestHead req{"CONNECT", "example.com:443", "example.com:443", {}};
  req.Headers.Add("proxy-authorization", "Basic eDp5");
  auto h = FormatRequestHead(req);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h,
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  struct {
    RequestHead req;
    const char* why;
  } bad[] = {
      {{"GET", "/a b", "h", {}}, "blank in target"},
      {{"GE T", "/", "h", {}}, "blank in method"},
      {{"GET", "/", "h\r\nX: y", {}}, "line break in host"},
  };
  for (auto& c : bad) EXPECT_FALSE(FormatRequestHead(c.req)) << c.why;
  RequestHead inj{"GET", "/", "h", {}};
  inj.Headers.Add("X-A", "v\r\nInjected: 1");
  EXPECT_FALSE(FormatRequestHead(inj));
}

TEST(ResponseReader, HeadThenTunnelBytesAtEveryReadSize) {
  const std::string wire =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\nX-One: 1\r\nx-one: 2\r\n\r\ntunnel bytes";
  for (size_t step : {1, 2, 7, 64, 4096}) {
    chunkedReader src(wire, step);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->StatusCode, 200);
    EXPECT_EQ(h->Reason, "Connection established");
    EXPECT_EQ(h->Headers.Values("X-One"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(drain(rr), "tunnel bytes") << "step " << step;
  }
}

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
    chunkedReader src(c.wire, 3);
    ResponseReader rr(src);
    auto h = rr.ReadHead();
    ASSERT_TRUE(h) << h.error().Message();
    auto b = rr.ReadBody(*h, 1024);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(*b, c.body);
  }
}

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
    chunkedReader src(c.wire, 4096);
    ResponseReader rr(src);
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

}  // namespace
}  // namespace http1
