#include "sdk/x/httpproxy/http.h"

#include <algorithm>
#include <cstring>

namespace httpproxy {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, k); });
}

std::string Header::Get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key)) return f.second;
  }
  return "";
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); });
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, key)) out.push_back(f.second);
  }
  return out;
}

bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = TrimOWS(rest.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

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
