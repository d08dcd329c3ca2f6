// Fuzz target: what an origin answers to the forward client: response
// heads (interim answers, framing, gzip'd bodies) and bodies read to the
// end.
//
// Input: byte 0 sets the read size (1..256 bytes per read) and whether
// the request is a HEAD, the rest is the origin's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/x/httpproxy/client.h"
#include "sdk/x/httpproxy/internal/fake_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = (static_cast<size_t>(data[0]) & 0x7f) * 2 + 1;
  bool head = data[0] & 0x80;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  httpproxy::Client client(
      [&](const base::Context&, std::string_view, std::string_view) -> base::Result<transport::StreamConnPtr> {
        return std::make_unique<httpproxy::internal::FakeConn>(answer, chunk);
      },
      nullptr);
  auto req = httpproxy::NewRequest(base::Context::Background(), head ? "HEAD" : "GET", "http://origin.test/x", nullptr);
  if (!req) return 0;
  auto res = client.Do(*req);
  if (!res) return 0;
  std::vector<uint8_t> buf(1024);
  while (!(*res)->Body->Read(buf).err) {
  }
  (*res)->Body->Close();
  return 0;
}
