// Reading an HTTP/1.1 response head from a proxy.
#pragma once

#include <string>
#include <string_view>

#include "sdk/base/error.h"
#include "sdk/base/io.h"
#include "sdk/x/httpconnect/httpconnect.h"

namespace httpconnect {

struct ResponseHead {
  int StatusCode = 0;
  std::string Reason;
  httpconnect::Header Header;
};

// Largest response head accepted from a proxy.
inline constexpr size_t kMaxResponseHead = 64 * 1024;

// Parses a response head: the status line and the header fields, each line
// ended by CRLF (a lone LF is accepted), up to but not including the empty
// line that ends the head.
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

// Reads from `r` up to the end of the final response head and parses it.
// Interim answers (1xx other than 101, such as 100 Continue) before it are
// read and skipped; all heads together stay within kMaxResponseHead. Bytes
// read past the final head are left in `rest` (the first bytes of a
// tunnel).
base::Result<ResponseHead> ReadResponseHead(base::Reader& r, std::string& rest);

}  // namespace httpconnect
