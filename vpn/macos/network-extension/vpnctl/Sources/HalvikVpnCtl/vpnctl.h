// halvik-vpnctl: a one-shot control tool for the Halvik packet tunnel.
// Every invocation performs one command and answers on standard output with
// one JSON line (or the diagnostics text), then ends with status 0, 2 or 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace halvik::vpnctl {

// The one record every JSON answer is made from. Absent fields are left out
// of the JSON object.
struct JsonResponse {
  bool ok = false;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::uint64_t> bytesIn = std::nullopt;
  std::optional<std::uint64_t> bytesOut = std::nullopt;
};

enum class ExitCode { success, usage, failure };

int exitStatus(ExitCode code);

// The element after the first element of `args` that equals `name`; nothing
// when there is no such element or it is the last one.
std::optional<std::string> option(std::string_view name, const std::vector<std::string>& args);

// The watch interval in milliseconds for the value given after "--watch":
// a decimal integer fitting 64 bits, else 1000.
std::int64_t watchIntervalFrom(const std::optional<std::string>& value);

// The record as compact JSON with sorted keys, without the line feed;
// nothing when it cannot be encoded (text that is not UTF-8).
std::optional<std::string> encodeResponse(const JsonResponse& response);

// "<description> (<domain> <code>)".
std::string describe(const platform::PlatformError& error);

std::string statusText(platform::VpnStatus status);

struct TrafficCounters {
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

// Counters from a "getTrafficStats" reply; whatever is missing or unusable
// counts as 0.
TrafficCounters readCounters(const std::optional<platform::Bytes>& reply);

bool isValidUtf8(std::string_view text);

// Writes the answer line and ends the process. Serialised with every other
// final answer: once one has begun, later callers wait for the process to end.
[[noreturn]] void respond(const JsonResponse& response, ExitCode code);

// Writes one line and flushes; whole lines never interleave.
void emitLine(const JsonResponse& response);

// Runs the tool with the arguments after the program name. Does not return
// in normal operation: the process ends inside `respond`.
int run(platform::Platform& platform, std::vector<std::string> arguments);

}  // namespace halvik::vpnctl
