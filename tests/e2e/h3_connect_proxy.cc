// The test HTTP/3 CONNECT proxy as a program of its own, for end-to-end
// tests: h3-connect-proxy CERT_CHAIN KEY prints its "127.0.0.1:port" on a
// line and serves until it is killed.
#include <unistd.h>

#include <cstdio>

#include "sdk/internal/h3/h3test/h3test.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: h3-connect-proxy CERT_CHAIN KEY\n");
    return 2;
  }
  h3test::ProxyOptions o;
  o.CertFile = argv[1];
  o.KeyFile = argv[2];
  auto p = h3test::Proxy::Start(o);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*p)->Addr().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
