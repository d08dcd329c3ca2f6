// URL and query-string parsing (RFC 3986 with the usual leniency), with the
// components and error texts that the configuration language relies on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/error.h"

namespace url {

class Userinfo {
 public:
  Userinfo() = default;
  Userinfo(std::string user, std::optional<std::string> password)
      : username_(std::move(user)), password_(std::move(password)) {}
  const std::string& Username() const { return username_; }
  // The password and whether one was given.
  std::pair<std::string, bool> Password() const { return {password_.value_or(""), password_.has_value()}; }
  // Re-encoded: "user" or "user:password", escaped for user information.
  std::string String() const;

 private:
  std::string username_;
  std::optional<std::string> password_;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // text after "scheme:" when it does not begin with '/'
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port (IPv6 in brackets)
  std::string Path;  // decoded
  std::string RawPath;  // encoded form when it differs from the default encoding
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
};

// Parses `raw`. Errors read `parse "<raw>": <reason>`, with credentials in
// the quoted text masked.
base::Result<URL> ParseURL(std::string_view raw);

// Query values in the order they appear.
class Values {
 public:
  void Add(std::string key, std::string value) { kv_.emplace_back(std::move(key), std::move(value)); }
  // First value for `key` (exact match), or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return kv_; }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

// Parses "k=v&k2=v2" ('+' is a blank, %XX a byte). A ';' in a pair is
// refused ("invalid semicolon separator in query"); malformed escapes give
// `invalid URL escape "%zz"`. Pairs that parse are kept even on error.
struct QueryResult {
  Values values;
  base::Error err;
};
QueryResult ParseQuery(std::string_view query);

// Decoding of one query component: '+' becomes a blank.
base::Result<std::string> QueryUnescape(std::string_view s);
// Decoding of a path segment: '+' stays.
base::Result<std::string> PathUnescape(std::string_view s);
// Escaping of one query component.
std::string QueryEscape(std::string_view s);

// `raw` with credentials replaced by a fixed placeholder, for messages.
std::string RedactURLText(std::string_view raw);

}  // namespace url
