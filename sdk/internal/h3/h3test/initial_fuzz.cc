// The test proxy tells connections apart by the Initial packets it reads
// from the network.
#include <cstddef>
#include <cstdint>

#include "sdk/internal/h3/h3test/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dcid = h3test::ServerConn::InitialDCID(base::ConstBytes(data, size));
  if (dcid.size() > 20) __builtin_trap();  // QUIC v1 connection IDs are at most 20 bytes
  return 0;
}
