/*
 * Parses URL text into a URL and query strings into Values, and escapes and unescapes their parts.
 * A Mode names the part of a URL a piece of text belongs to, and ShouldEscape's per-mode rules
 * drive both directions. ParseURL splits off the fragment, then Parse takes scheme, query, opaque
 * text, authority and path in that order, with ParseAuthority and ParseHost decoding user
 * information and host. Errors quote the text through RedactURLText, so credentials are masked.
 */
#include "sdk/internal/url/url.h"

#include "sdk/base/format.h"

namespace url {

namespace {

enum Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Letters, digits, '-', '_', '.' and '~' are never escaped, and host or zone text also keeps the
// sub-delimiters, ':', '[', ']', '<', '>' and '"'. Of the reserved characters, a path escapes only
// '?' and a path segment also '/', ';' and ','. User information escapes '@', '/', '?' and ':', a
// query component escapes all of them, and a fragment none. Everything else, such as a blank or
// '%', is escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == kHost || mode == kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case kPath: return c == '?';
        case kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case kQueryComponent: return true;
        case kFragment: return false;
        default: break;
      }
  }
  if (mode == kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

base::Error EscapeError(std::string_view s) { return base::New("invalid URL escape " + base::Quote(s)); }

// The whole text is checked before anything is decoded, so an error leaves no partial result and
// the second pass may read both digits after each '%' without bounds checks.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The error quotes at most three characters from the '%': "%zz1" reports "%zz", and a
      // trailing "%4" reports "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i);
        if (bad.size() > 3) bad = bad.substr(0, 3);
        return base::Fail(EscapeError(bad));
      }
      // A host refuses escaped ASCII bytes (first hex digit below 8) other than "%25": "%2F" fails
      // and "%C3" passes. A zone accepts any escape.
      if (mode == kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail(EscapeError(s.substr(i, 3)));
      }
      i += 3;
    } else {
      // Unescaped ASCII that ShouldEscape would escape, such as a blank or '/', is refused in a
      // host or zone; bytes from 0x80 up pass.
      if ((mode == kHost || mode == kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return base::Fail(base::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name"));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && mode == kQueryComponent) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Uses upper-case hex: "a b/c" becomes "a+b%2Fc" as a query component and "a%20b/c" in a path.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == kQueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "", ":" and ":80" pass, ":8a" fails; no numeric range is checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '@' may appear because ParseAuthority splits at the last one; '%' escapes are checked later by
// Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the decoded host with its port still attached. A zone after "%25" inside brackets is
// decoded on its own, so it may hold escapes a host may not: "[fe80::1%25en0]:80" gives "[fe80::1"
// + "%en0" + "]:80". Outside brackets, the text after the last ':' must be a port, so "h:http"
// fails.
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail(base::New("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::New("invalid port " + base::Quote(colon_port) + " after host"));
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return base::Fail(base::New("invalid port " + base::Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, kHost);
}

// The host is parsed first, so a bad host is the error reported even when the user information is
// also bad. The user information splits at its first ':': "u:p:x@h" gives password "p:x", "u@h"
// gives no password and "u:@h" an empty one.
base::Error ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u->Host = *host;
  if (at == std::string_view::npos) return base::Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return base::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto user = Unescape(userinfo, kUserPassword);
    if (!user) return user.error();
    u->User = Userinfo(*user, std::nullopt);
  } else {
    auto user = Unescape(userinfo.substr(0, colon), kUserPassword);
    if (!user) return user.error();
    auto pass = Unescape(userinfo.substr(colon + 1), kUserPassword);
    if (!pass) return pass.error();
    u->User = Userinfo(*user, *pass);
  }
  return base::Error();
}

// Splits off the scheme; an error only for a leading colon.
base::Error GetScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::New("missing protocol scheme");
      *scheme = std::string(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return base::Error();
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return base::Error();
}

base::Error Parse(std::string_view raw, URL* u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::New("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u->Path = "*";
    return base::Error();
  }
  std::string_view rest;
  if (auto e = GetScheme(raw, &u->Scheme, &rest)) return e;
  for (char& c : u->Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t q = rest.find('?');
  // Only a lone '?' at the very end sets ForceQuery. Otherwise the raw query is everything after
  // the first '?', so "a?b?" keeps "b?".
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u->ForceQuery = true;
    rest = rest.substr(0, rest.size() - 1);
  } else if (q != std::string_view::npos) {
    u->RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text that does not start with '/' is opaque ("mailto:x@y" gives "x@y"). Without
  // one, a colon in the first segment is refused, so "1a:b" fails.
  if (rest.empty() || rest[0] != '/') {
    if (!u->Scheme.empty()) {
      u->Opaque = std::string(rest);
      return base::Error();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u->Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto e = ParseAuthority(authority, u)) return e;
  } else if (!u->Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u->OmitHost = true;
  }
  auto path = Unescape(rest, kPath);
  if (!path) return path.error();
  u->Path = *path;
  // "/a%2Fb" decodes to "/a/b", which escapes differently, so RawPath keeps "/a%2Fb". "/a%20b"
  // round-trips and leaves RawPath empty.
  u->RawPath = Escape(*path, kPath) == rest ? "" : std::string(rest);
  return base::Error();
}

// The quoted text is redacted so passwords do not reach the message, and the cause stays attached.
base::Error ParseError(std::string_view text, const base::Error& cause) {
  return base::WithCauses("parse " + base::Quote(RedactURLText(text)) + ": " + cause.Message(), {cause});
}

}  // namespace

// ':' and '@' in either part come back as %3A and %40, so the result parses again as user
// information.
std::string Userinfo::String() const {
  std::string s = Escape(username_, kUserPassword);
  if (password_) {
    s += ':';
    s += Escape(*password_, kUserPassword);
  }
  return s;
}

// "[::1]:80" gives "::1", and everything after '[' when ']' is missing; "h:80" gives "h".
std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

// A colon inside brackets is not a port separator: "[::1]:80" gives "80" and "[::1]" gives "".
std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos || colon < end) return "";
  }
  return std::string(h.substr(colon + 1));
}

// The fragment is split at the first '#' before Parse sees the text. Parse errors quote only the
// text before the '#'; a bad fragment escape quotes all of it.
base::Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  URL url;
  if (auto e = Parse(u, &url)) return base::Fail(ParseError(u, e));
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  auto f = Unescape(frag, kFragment);
  if (!f) return base::Fail(ParseError(raw, f.error()));
  url.Fragment = *f;
  url.RawFragment = Escape(*f, kFragment) == frag ? "" : std::string(frag);
  return url;
}

// The first match wins. A missing key and an empty value both give "", which Has tells apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : kv_) {
    if (k == key) return v;
  }
  return "";
}

bool Values::Has(std::string_view key) const {
  for (const auto& [k, v] : kv_) {
    if (k == key) return true;
  }
  return false;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, kQueryComponent); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, kQueryComponent); }

// "a=b=c" gives key "a" and value "b=c", "a" alone gives an empty value, and empty pairs are
// skipped. A pair with ';' is dropped and its error replaces any earlier one, while an escape
// error is kept only when no error is set yet; later pairs are parsed either way.
QueryResult ParseQuery(std::string_view query) {
  QueryResult res;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      res.err = base::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k) {
      if (!res.err) res.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!res.err) res.err = v.error();
      continue;
    }
    res.values.Add(std::move(*k), std::move(*v));
  }
  return res;
}

std::string RedactURLText(std::string_view raw) {
  static constexpr std::string_view kMask = "xxxxx";
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return std::string(raw);
  std::string scheme(raw.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = sep + 3;
  std::string out(raw.substr(0, start));
  if (scheme == "ss") {
    // A Shadowsocks key's user information is the secret as a whole, and a
    // malformed one may hold '/', '?' or '#': mask up to the last at-sign. A
    // legacy key carries cipher, password and server encoded in the host
    // position: mask up to its fragment.
    size_t at = raw.rfind('@');
    if (at != std::string_view::npos && at >= start) {
      out += kMask;
      out += raw.substr(at);
      return out;
    }
    size_t end = raw.find('#', start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) out += kMask;
    out += raw.substr(end);
    return out;
  }
  size_t end = raw.find_first_of("?#", start);
  if (end == std::string_view::npos) end = raw.size();
  size_t at = raw.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  std::string_view userinfo = raw.substr(start, at - start);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out += userinfo;
  } else {
    out += std::string(userinfo.substr(0, colon + 1)) + std::string(kMask);
  }
  out += raw.substr(at);
  return out;
}

}  // namespace url
