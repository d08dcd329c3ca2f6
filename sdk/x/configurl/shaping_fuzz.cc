// Fuzz target: option texts of the "split", "tlsfrag", "disorder" and
// "override" types (they arrive on the proxy's command line), built into
// dialers over a base that dials nothing; override rewrites a destination
// taken from the input too.
//
// Input: byte 0 picks the type, then the option text, a NUL, and the
// destination to dial.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/x/configurl/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"split:", "tlsfrag:", "disorder:", "override:"};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view options = rest.substr(0, rest.find('\0'));
  std::string_view dest = options.size() < rest.size() ? rest.substr(options.size() + 1) : "example.com:443";
  static const auto providers = [] {
    auto c = configurl::NewDefaultProviders();
    c->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
          return base::Fail(base::New("no network here"));
        });
    return c;
  }();
  std::string text = std::string(kTypes[data[0] % 4]) + std::string(options);
  auto d = providers->NewStreamDialer(base::Context::Background(), text);
  if (!d) return 0;
  if (!*d) abort();
  (void)(*d)->DialStream(base::Context::Background(), dest);
  return 0;
}
