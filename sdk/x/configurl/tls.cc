// The "tls" stream-dialer type: `tls:sni=NAME&certname=NAME` over the parts
// to its left.
#include <utility>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/tls/tls.h"
#include "sdk/x/configurl/config.h"
#include "sdk/x/configurl/types.h"

namespace configurl {

namespace {

// ParseOptions groups keys regardless of case, keeping the lowercased key, the key as written and
// all its values, so "sni=a&Sni=b" is one group with 2 values. A known key needs exactly one
// value. An unknown key fails and is named as written. An empty option gives no options.
base::Result<std::vector<tls::ClientOption>> parseTLSOptions(std::string_view opaque) {
  auto groups = ParseOptions(opaque);
  if (!groups) return base::Fail(groups.error());
  std::vector<tls::ClientOption> options;
  for (const auto& [lower, key, values] : *groups) {
    if (lower == "sni") {
      // An empty value such as "sni=" still counts as one value; the server test shows it sends no
      // SNI.
      if (values.size() != 1) return base::Fail(base::Errorf("sni option must has one value, found %v", values.size()));
      options.push_back(tls::WithSNI(values[0]));
    } else if (lower == "certname") {
      if (values.size() != 1) {
        return base::Fail(base::Errorf("certName option must has one value, found %v", values.size()));
      }
      // certname changes only the name the certificate is verified against, not the name sent.
      options.push_back(tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>(values[0])));
    } else {
      return base::Fail(base::Errorf("unsupported option %v", key));
    }
  }
  return options;
}

}  // namespace

void RegisterTLS(ProviderContainer& c) {
  c.StreamDialers.RegisterType(
      "tls", [&c](const base::Context& ctx, const ConfigPtr& config) -> base::Result<transport::StreamDialerPtr> {
        // The base is built first, then the options; tls::NewStreamDialer can fail on its own
        // after both.
        auto inner = c.StreamDialers.NewInstance(ctx, config->BaseConfig);
        if (!inner) return base::Fail(inner.error());
        auto options = parseTLSOptions(config->URL.Opaque);
        if (!options) return base::Fail(options.error());
        auto dialer = tls::NewStreamDialer(std::move(*inner), std::move(*options));
        if (!dialer) return base::Fail(dialer.error());
        return transport::StreamDialerPtr(std::move(*dialer));
      });
}

}  // namespace configurl
