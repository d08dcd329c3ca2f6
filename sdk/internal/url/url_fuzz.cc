// Fuzz target: URL texts, queries and escapes, and the text form of a
// parsed URL parsed again.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/internal/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = url::ParseURL(text);
  (void)url::ParseQuery(text);
  (void)url::QueryUnescape(text);
  (void)url::PathUnescape(text);
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    (void)url::ParseURL(u->String());
  }
  return 0;
}
