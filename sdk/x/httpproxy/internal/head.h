// Message-head helpers shared by the server and the forward client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/x/httpproxy/http.h"

namespace httpproxy::internal {

// Appends "Key: value\r\n" for every field, in order, in one pass. Fields
// whose name is not a token are left out; CR, LF and NUL in a value become
// blanks, so that no field can end the head early.
void AppendFields(std::string& out, const Header& h);

// How a request's Transfer-Encoding fields frame its body.
enum class RequestFraming {
  kNone,            // no Transfer-Encoding
  kChunked,         // exactly "chunked"
  kBadRequest,      // chunked is not the final coding (or missing): length unknown
  kNotImplemented,  // chunked after codings this server does not decode
};
RequestFraming ClassifyTransferEncoding(const std::vector<std::string>& values);

}  // namespace httpproxy::internal
