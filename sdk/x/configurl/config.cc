/*
 * Parses configuration texts into chains of Config parts, hands them to the registries, and
 * supplies small parsing helpers for builders. ParseConfig splits the text on '|', turns each part
 * into a URL and links it to the part on its left, returning the rightmost part. NewStreamDialer,
 * NewPacketDialer and NewPacketListener pass that result to the matching ExtensibleProvider, which
 * falls back to its base instance when the config is null. NewProviderContainer installs the
 * direct TCP and UDP base instances, and NewDefaultProviders registers the built-in builders on
 * top of them.
 */
#include "sdk/x/configurl/config.h"

#include <charconv>
#include <map>
#include <vector>

#include "sdk/base/format.h"
#include "sdk/transport/tcp.h"
#include "sdk/transport/udp.h"

namespace configurl {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  // Unicode white space the way the Go-era texts were trimmed; ASCII blanks
  // are what appears in practice.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char first keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<std::vector<OptionGroup>> ParseOptions(std::string_view query) {
  QueryResult q = ParseQuery(query);
  if (q.err) return base::Fail(q.err);
  std::map<std::string, OptionGroup> byKey;
  for (const auto& [key, value] : q.values.Items()) {
    std::string lower = ToLowerASCII(key);
    // The map groups keys without regard to case and orders the result by lower-cased key, and the
    // first spelling seen becomes group.key. Example: "sni=a&SNI=b" gives one group with lower
    // "sni", key "sni" and values [a, b].
    auto& group = byKey[lower];
    if (group.values.empty()) {
      group.lower = std::move(lower);
      group.key = key;
    }
    group.values.push_back(value);
  }
  std::vector<OptionGroup> groups;
  groups.reserve(byKey.size());
  for (auto& [lower, group] : byKey) groups.push_back(std::move(group));
  return groups;
}

std::errc ParseDecimalInt(std::string_view s, int64_t& out) {
  // from_chars takes a leading '-' but not a '+'.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::errc::invalid_argument;
  }
  if (s.empty()) return std::errc::invalid_argument;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing characters, as in "12x", reject the text even though from_chars read a number; an
  // out-of-range value consumes every digit, so its result_out_of_range comes back as ec.
  if (ptr != s.data() + s.size()) return std::errc::invalid_argument;
  return ec;
}

base::Result<ConfigPtr> ParseConfig(std::string_view configText) {
  configText = TrimBlanks(configText);
  std::vector<std::string_view> parts;
  for (;;) {
    // Empty pieces are kept: "a||b" yields three parts and the empty middle one fails below, while
    // a text without '|' yields one part.
    size_t bar = configText.find('|');
    parts.push_back(configText.substr(0, bar));
    if (bar == std::string_view::npos) break;
    configText = configText.substr(bar + 1);
  }
  // Only an entirely empty text stands for the base instance; a lone "|" gives two empty parts and
  // fails.
  if (parts.size() == 1 && parts[0].empty()) return ConfigPtr();
  ConfigPtr config;
  for (std::string_view raw : parts) {
    std::string part(TrimBlanks(raw));
    if (part.empty()) return base::Fail(base::New("empty config part"));
    // A part with no ':' is read as a bare scheme, so "tls" becomes "tls:".
    if (part.find(':') == std::string::npos) part += ':';
    auto url = ParseURL(part);
    if (!url) return base::Fail(base::Errorf("part is not a valid URL: %w", url.error()));
    auto next = std::make_shared<Config>();
    next->URL = std::move(*url);
    // Each new part points at the previous one, so the loop ends holding the rightmost part, with
    // the chain leading leftwards to a null BaseConfig.
    next->BaseConfig = config;
    config = std::move(next);
  }
  return config;
}

base::Result<transport::StreamDialerPtr> ProviderContainer::NewStreamDialer(const base::Context& ctx,
                                                                            std::string_view configText) const {
  auto config = ParseConfig(configText);
  if (!config) return base::Fail(config.error());
  return StreamDialers.NewInstance(ctx, *config);
}

base::Result<transport::PacketDialerPtr> ProviderContainer::NewPacketDialer(const base::Context& ctx,
                                                                            std::string_view configText) const {
  auto config = ParseConfig(configText);
  if (!config) return base::Fail(config.error());
  return PacketDialers.NewInstance(ctx, *config);
}

base::Result<transport::PacketListenerPtr> ProviderContainer::NewPacketListener(const base::Context& ctx,
                                                                                std::string_view configText) const {
  auto config = ParseConfig(configText);
  if (!config) return base::Fail(config.error());
  return PacketListeners.NewInstance(ctx, *config);
}

std::shared_ptr<ProviderContainer> NewProviderContainer() {
  auto c = std::make_shared<ProviderContainer>();
  // These base instances answer a null config, which an empty text produces; every other part is
  // looked up by its URL scheme.
  c->StreamDialers.BaseInstance = std::make_shared<transport::TCPDialer>();
  c->PacketDialers.BaseInstance = std::make_shared<transport::UDPDialer>();
  c->PacketListeners.BaseInstance = std::make_shared<transport::UDPListener>();
  return c;
}

std::shared_ptr<ProviderContainer> NewDefaultProviders() { return RegisterDefaultProviders(NewProviderContainer()); }

}  // namespace configurl
