// A small HTTP/3 CONNECT proxy for tests, on the same libraries as the
// client. It listens on a loopback UDP port, accepts CONNECT to loopback
// targets only and relays bytes both ways (FIN carried as half-close).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/base/error.h"
#include "sdk/internal/h3/h3.h"

namespace h3test {

struct ProxyOptions {
  std::string CertFile;  // PEM chain
  std::string KeyFile;
  // When set, requests must carry this proxy-authorization value; others
  // get 407.
  std::string ProxyAuthorization;
  // When set, decides the status of each request (0: go on as usual).
  std::function<int(const h3::Headers&)> Status;
  h3::Options Opts;
};

class Proxy {
 public:
  static base::Result<std::unique_ptr<Proxy>> Start(const ProxyOptions& opts);
  ~Proxy();
  // "127.0.0.1:port".
  std::string Addr() const;
  // Tunnels relayed to the end so far.
  int Finished() const;

  struct Impl;

 private:
  Proxy() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace h3test
