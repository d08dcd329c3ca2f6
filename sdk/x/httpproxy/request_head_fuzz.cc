// Fuzz target: what a client sends to the proxy's server: request heads,
// bodies (chunked or by length), pipelined requests, CONNECT with early
// bytes. The handler reads every body and answers; CONNECT takes the
// connection over and reads it to the end.
//
// Input: byte 0 sets the read size (1..256 bytes per read), the rest is
// what the client sends.
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/x/httpproxy/http.h"
#include "sdk/x/httpproxy/internal/fake_conn.h"
#include "sdk/x/httpproxy/server.h"

namespace {

void Serve(httpproxy::ResponseWriter& w, httpproxy::Request& r) {
  std::vector<uint8_t> buf(512);
  if (r.Method == "CONNECT") {
    auto* hj = dynamic_cast<httpproxy::Hijacker*>(&w);
    auto hc = hj ? hj->Hijack() : base::Result<httpproxy::HijackedConn>(base::Fail(base::New("no")));
    if (!hc) return;
    while (!hc->conn->Read(buf).err) {
    }
    return;
  }
  while (!r.Body->Read(buf).err) {
  }
  w.header().Add("X-Path", r.URL.Path);
  for (const auto& [k, v] : r.header.Fields()) w.header().Add("X-Echo-" + std::string(k), v);
  httpproxy::Error(w, r.Host, 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto server = [] {
    auto s = std::make_shared<httpproxy::Server>(std::make_shared<httpproxy::HandlerFunc>(Serve));
    s->SetMaxHeaderBytes(64 << 10);
    return s;
  }();
  size_t chunk = static_cast<size_t>(data[0]) + 1;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  httpproxy::internal::ServeConn(*server, std::make_unique<httpproxy::internal::FakeConn>(std::move(in), chunk));
  return 0;
}
