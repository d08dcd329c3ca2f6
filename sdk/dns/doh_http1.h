// One DNS-over-HTTPS POST over an HTTP/1.1 connection.
#pragma once
#include <string>
#include <string_view>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/transport.h"

namespace dns {

// The request: borrowed for the call.
struct HTTP1Exchange {
  std::string_view authority;  // Host header
  std::string_view path;
  std::string_view contentType;  // also sent as Accept
  std::string_view body;
  base::Duration headerTimeout{};  // from sending to the end of the response head
  size_t maxBody = 0;
};

// A response of either protocol.
struct HTTPResponse {
  int status = 0;
  std::string body;
  base::Error bodyErr;  // why reading the body of a 200 failed
};

// Sends the request and reads the response head, and the body of a 200
// (the body of any other status is left unread). Fails when no head came;
// a body that cannot be read is reported in `bodyErr`. `reusable` tells
// whether the connection may carry another request afterwards. Bound to
// ctx.
base::Result<HTTPResponse> postHTTP1(const base::Context& ctx, transport::StreamConn& conn, const HTTP1Exchange& ex,
                                      bool& reusable);

}  // namespace dns
