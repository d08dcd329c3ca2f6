// Fuzz target: URL texts, queries and escapes, the re-encoded user
// information of a parsed URL, and the redacted text used in messages.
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
  (void)url::QueryEscape(text);
  (void)url::RedactURLText(text);
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
    if (u->User) (void)url::ParseURL("x://" + u->User->String() + "@h/");
  }
  return 0;
}
