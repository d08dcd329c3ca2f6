// The program under test, halvik-proxy (HALVIK_PROXY_BIN), for the
// end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "sdk/internal/testutil/testutil.h"

namespace e2e {

// halvik-proxy running with one access key; `env` entries ("K=V") are added
// to its environment. Stopped, expecting a clean exit, when destroyed.
struct Proxy : testutil::ProxyProcess {
  explicit Proxy(const std::string& key, const std::vector<std::string>& env = {})
      : ProxyProcess(Args(HALVIK_PROXY_BIN, key), env) {}
};

}  // namespace e2e
