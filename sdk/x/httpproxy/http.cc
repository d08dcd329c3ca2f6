#include "sdk/x/httpproxy/http.h"

#include <algorithm>
#include <cstring>

namespace httpproxy {


base::IoResult BufferedWriter::Write(base::ConstBytes data) {
  if (buf_.size() + data.size() <= cap_) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {data.size(), base::Error()};
  }
  if (base::Error e = Flush()) return {0, e};
  if (data.size() >= cap_) return w_.Write(data);
  buf_.assign(data.begin(), data.end());
  return {data.size(), base::Error()};
}

base::CopyResult BufferedWriter::ReadFrom(base::Reader& src) {
  if (base::Error e = Flush()) return {0, e};
  // The source's own WriteTo first: a decrypting reader then writes straight
  // into the connection with no copy buffer of ours held for the tunnel.
  return base::Copy(w_, src);
}

base::Error BufferedWriter::Flush() {
  if (buf_.empty()) return base::Error();
  base::IoResult r = w_.Write(buf_);
  if (r.n > 0 && r.n < buf_.size()) buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(r.n));
  if (r.err) return r.err;
  buf_.clear();
  return base::Error();
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(base::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

HandlerPtr NotFoundHandler() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); });
}

}  // namespace httpproxy
