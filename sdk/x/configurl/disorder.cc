// The "disorder" stream-dialer type: `disorder:N` sends the write of index N
// (zero-based) of every TCP connection with hop limit 1.
#include <string_view>

#include "sdk/base/format.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"
#include "sdk/x/disorder/disorder.h"

namespace configurl {

namespace {

// Reads Opaque through ParseDecimalInt and maps its errc to one of two messages: out of range, or
// invalid syntax for any other error. Both quote the text, e.g. disorder:x gives parsing "x":
// invalid syntax.
base::Result<int64_t> parseDisorderIndex(std::string_view opaque) {
  int64_t n = 0;
  std::errc ec = ParseDecimalInt(opaque, n);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Errorf("disoder: could not parse splice position: %v",
                                   base::Errorf("parsing %q: value out of range", opaque)));
  }
  if (ec != std::errc()) {
    return base::Fail(base::Errorf("disoder: could not parse splice position: %v",
                                   base::Errorf("parsing %q: invalid syntax", opaque)));
  }
  return n;
}

}  // namespace

// The builder captures the container by reference, so c must outlive every call to it. The base is
// built before the index is parsed, so a bad part to the left is reported ahead of a bad index.
void RegisterDisorder(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "disorder", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto n = parseDisorderIndex(config->URL.Opaque);
        if (!n) return base::Fail(n.error());
        return disorder::NewStreamDialer(std::move(*inner), *n);
      });
}

}  // namespace configurl
