// The "tlsfrag" stream-dialer type: `tlsfrag:N` cuts the first TLS record of
// every connection into two records, the first with N payload bytes (N > 0)
// or the second with the last -N (N < 0); `tlsfrag:0` changes nothing.
#include <string_view>

#include "sdk/base/format.h"
#include "sdk/transport/tlsfrag/tlsfrag.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

base::Result<int64_t> parseTLSFragLen(std::string_view opaque) {
  int64_t n = 0;
  if (ParseDecimalInt(opaque, n) != std::errc()) {
    return base::Fail(base::Errorf("invalid tlsfrag option: %v. It should be in tlsfrag:<number> format", opaque));
  }
  return n;
}

}  // namespace

void RegisterTLSFrag(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "tlsfrag", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto n = parseTLSFragLen(config->URL.Opaque);
        if (!n) return base::Fail(n.error());
        return tlsfrag::NewFixedLenStreamDialer(std::move(*inner), *n);
      });
}

}  // namespace configurl
