/*
 * Runs the tool on the Linux platform with every argument after the program name.
 */
#include <string>
#include <vector>

#include "linux_platform.h"
#include "vpnctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto platform = halvik::platform::makeLinuxPlatform();
  return halvik::vpnctl::run(*platform, std::move(arguments));
}
