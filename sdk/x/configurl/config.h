// Transport configuration texts: pipelines of parts separated by '|', each a
// URL whose scheme names a transport type, and the registry of builders
// that turns them into dialers.
//
// The leftmost part is the innermost transport (closest to the network);
// each following part is built on top of the parts to its left. Below the
// leftmost part sits the registry's base instance of the kind being built:
// the direct TCP dialer, UDP dialer or UDP listener.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sdk/base/context.h"
#include "sdk/base/error.h"
#include "sdk/transport/transport.h"
#include "sdk/x/configurl/url.h"

namespace configurl {

// One parsed part of a pipeline.
struct Config {
  configurl::URL URL;
  // The part to the left; null for the leftmost part.
  std::shared_ptr<const Config> BaseConfig;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Parses a configuration text. Returns the rightmost part, or null for an
// empty (or blank) text, which stands for the base instance.
base::Result<ConfigPtr> ParseConfig(std::string_view configText);

template <class T>
using BuildFunc = std::function<base::Result<std::shared_ptr<T>>(const base::Context&, const ConfigPtr&)>;

// Builders of one kind of transport, by type name.
template <class T>
class ExtensibleProvider {
 public:
  explicit ExtensibleProvider(std::shared_ptr<T> baseInstance = nullptr) : BaseInstance(std::move(baseInstance)) {}

  // A later registration under the same name replaces the earlier one.
  void RegisterType(const std::string& subtype, BuildFunc<T> newInstance) {
    builders_[subtype] = std::move(newInstance);
  }

  base::Result<std::shared_ptr<T>> NewInstance(const base::Context& ctx, const ConfigPtr& config) const {
    if (!config) {
      if (!BaseInstance) return base::Fail(base::New("base instance is not configured"));
      return BaseInstance;
    }
    auto it = builders_.find(config->URL.Scheme);
    if (it == builders_.end()) {
      return base::Fail(base::New("config type '" + config->URL.Scheme + "' is not registered"));
    }
    return it->second(ctx, config);
  }

  std::shared_ptr<T> BaseInstance;

 private:
  std::map<std::string, BuildFunc<T>> builders_;
};

template <class T>
std::shared_ptr<ExtensibleProvider<T>> NewExtensibleProvider(std::shared_ptr<T> baseInstance) {
  return std::make_shared<ExtensibleProvider<T>>(std::move(baseInstance));
}

// The three registries. Filled once, then only read (safe for concurrent
// NewInstance calls); builders hold a pointer back to the container, so it
// must outlive every build.
struct ProviderContainer {
  ExtensibleProvider<transport::StreamDialer> StreamDialers;
  ExtensibleProvider<transport::PacketDialer> PacketDialers;
  ExtensibleProvider<transport::PacketListener> PacketListeners;

  // ParseConfig, then StreamDialers.NewInstance; errors unchanged.
  base::Result<transport::StreamDialerPtr> NewStreamDialer(const base::Context& ctx, std::string_view configText) const;
  base::Result<transport::PacketDialerPtr> NewPacketDialer(const base::Context& ctx, std::string_view configText) const;
  base::Result<transport::PacketListenerPtr> NewPacketListener(const base::Context& ctx,
                                                               std::string_view configText) const;
};

// A container with the direct base instances (TCP dialer, UDP dialer, UDP
// listener on any address) and no builders.
std::shared_ptr<ProviderContainer> NewProviderContainer();
// Registers every built-in transport type in `c` and returns it.
std::shared_ptr<ProviderContainer> RegisterDefaultProviders(std::shared_ptr<ProviderContainer> c);
std::shared_ptr<ProviderContainer> NewDefaultProviders();

// Helpers for builders.

std::string ToLowerASCII(std::string_view s);

// The options of a query, grouped by key without regard to case: "sni" and
// "SNI" are one key given twice. `key` is the first spelling, the one that
// messages name; `values` holds every value given under any spelling.
struct OptionGroup {
  std::string lower;
  std::string key;
  std::vector<std::string> values;
};
// Groups come in the order of their lower-cased keys.
base::Result<std::vector<OptionGroup>> ParseOptions(std::string_view query);

// A decimal integer with an optional leading '+' or '-' and nothing around
// it. Fails with std::errc::invalid_argument or, for a number that does not
// fit, std::errc::result_out_of_range.
std::errc ParseDecimalInt(std::string_view s, int64_t& out);

}  // namespace configurl
