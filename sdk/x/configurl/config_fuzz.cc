// Fuzz target: configuration texts as the proxy's command line carries
// them: the pipeline parser, then every part built into a dialer over a
// base that dials nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/x/configurl/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)configurl::ParseConfig(text);
  static const auto providers = [] {
    auto c = configurl::NewDefaultProviders();
    c->StreamDialers.BaseInstance = std::make_shared<transport::FuncStreamDialer>(
        [](const base::Context&, std::string_view) -> base::Result<transport::StreamConnPtr> {
          return base::Fail(base::New("no network here"));
        });
    return c;
  }();
  auto d = providers->NewStreamDialer(base::Context::Background(), text);
  if (d && *d) (void)(*d)->DialStream(base::Context::Background(), "example.com:443");
  return 0;
}
