// A response head is
//   HTTP/1.x SP 3DIGIT SP reason CRLF
//   *( field-name ":" OWS field-value OWS CRLF )
//   CRLF
// A proxy answering CONNECT with 200 sends no body: the tunnel's bytes
// follow the empty line directly.
#include "sdk/x/httpconnect/response.h"

#include <cstring>

#include "sdk/base/format.h"

namespace httpconnect {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Error Malformed(std::string_view what, std::string_view line) {
  return base::Errorf("malformed HTTP response %s %q", what, line.substr(0, 100));
}

// The end of the head (index just past the empty line), or npos.
size_t HeadEnd(std::string_view buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// 1xx answers other than 101 are interim: the final answer comes after.
bool IsInterim(int status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead out;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"
      if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
        return base::Fail(Malformed("status line", line));
      }
      std::string_view code = line.substr(9, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') return base::Fail(Malformed("status code", code));
        status = status * 10 + (c - '0');
      }
      if (status < 100 || (line.size() > 12 && line[12] != ' ')) return base::Fail(Malformed("status line", line));
      out.StatusCode = status;
      out.Reason = std::string(line.size() > 13 ? line.substr(13) : std::string_view());
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return base::Fail(Malformed("header line", line));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail(Malformed("header line", line));
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return base::Fail(Malformed("header line", line));
    }
    std::string_view value = TrimOWS(line.substr(colon + 1));
    for (char c : value) {
      if (c == '\0' || c == '\r') return base::Fail(Malformed("header line", line));
    }
    out.Header[CanonicalHeaderKey(name)].emplace_back(value);
  }
  if (first) return base::Fail(Malformed("status line", ""));
  return out;
}

base::Result<ResponseHead> ReadResponseHead(base::Reader& r, std::string& rest) {
  std::string buf;
  char chunk[4096];
  size_t start = 0;    // where the head being read begins
  size_t scanned = 0;  // bytes of it already searched for its end
  base::Error readErr;  // reported once what came with it is used
  for (;;) {
    // The empty line may start up to two bytes before the new data.
    size_t end = HeadEnd(buf, std::max(start, scanned >= 2 ? scanned - 2 : 0));
    scanned = buf.size();
    if (end != std::string_view::npos) {
      auto head = ParseResponseHead(std::string_view(buf).substr(start, end - start));
      if (!head) return head;
      if (!IsInterim(head->StatusCode)) {
        rest = buf.substr(end);
        return head;
      }
      // An interim answer (100 Continue, say): the final one follows, maybe
      // already in the buffer.
      start = end;
      scanned = end;
      continue;
    }
    // All heads together, interim ones included, stay within the bound.
    if (buf.size() > kMaxResponseHead) return base::Fail(base::New("HTTP response head too large"));
    if (readErr) {
      if (base::Is(readErr, base::ErrEOF)) {
        return base::Fail(buf.empty() ? base::ErrEOF : base::ErrUnexpectedEOF);
      }
      return base::Fail(readErr);
    }
    size_t want = std::min(sizeof(chunk), kMaxResponseHead + 3 - buf.size());
    base::IoResult res = r.Read(base::Bytes(reinterpret_cast<uint8_t*>(chunk), want));
    buf.append(chunk, res.n);
    readErr = res.err;
  }
}

}  // namespace httpconnect
