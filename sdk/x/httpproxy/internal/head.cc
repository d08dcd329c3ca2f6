/*
 * Checks HTTP field names against the token byte set, writes header fields into a message head,
 * and decides how a request's Transfer-Encoding values frame its body. The helpers in the
 * anonymous namespace serve AppendFields and ClassifyTransferEncoding.
 */
#include "sdk/x/httpproxy/internal/head.h"

#include <cstring>

namespace httpproxy::internal {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // The c != 0 test is needed because strchr also finds the string's terminating NUL, which would
  // make a zero byte count as a token byte.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares against "chunked" ignoring case: "Chunked" passes, and so does "CHUNKED". The length
// check comes first so that s[i] stays in range.
bool IsChunked(std::string_view s) {
  if (s.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "chunked"[i]) return false;
  }
  return true;
}

}  // namespace

void AppendFields(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    if (!IsToken(k)) continue;
    out.append(k);
    out.append(": ");
    // The value starts at this position, so only its bytes are scrubbed and the name and ": " are
    // left as they are.
    size_t at = out.size();
    out.append(v);
    for (size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
    }
    out.append("\r\n");
  }
}

// For {"gzip, chunked"}: the codings are gzip and chunked, the last one is chunked and no earlier
// one is, and there are two, so the result is kNotImplemented. For {" , "} no coding is left, so
// the result is kBadRequest.
RequestFraming ClassifyTransferEncoding(const std::vector<std::string>& values) {
  if (values.empty()) return RequestFraming::kNone;
  std::vector<std::string_view> codings;
  for (const std::string& v : values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = TrimOWS(rest.substr(0, comma));
      // Empty list elements are allowed and ignored.
      if (!part.empty()) codings.push_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !IsChunked(codings.back())) return RequestFraming::kBadRequest;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    // chunked twice is as unreadable as chunked in the middle.
    if (IsChunked(codings[i])) return RequestFraming::kBadRequest;
  }
  if (codings.size() > 1) return RequestFraming::kNotImplemented;
  return RequestFraming::kChunked;
}

}  // namespace httpproxy::internal
