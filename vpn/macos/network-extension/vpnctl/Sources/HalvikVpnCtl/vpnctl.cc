/*
 * Runs one tunnel control command through the abstract platform and ends the process after one
 * final answer line. `run` stores the arguments, arms a 55-second watchdog unless stats are
 * watched, dispatches to a command, then drains the main loop while that command's platform
 * completions run. Commands take the stored configuration whose tunnel-provider protocol names the
 * extension bundle, or a new unsaved one. `respond` locks the output mutex for good and calls
 * _Exit, so the first final answer wins and later callers block. Watching stats instead writes a
 * sample per timer tick through `emitLine`.
 */
#include "vpnctl.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#ifndef HALVIK_EXTENSION_BUNDLE_ID
#error "HALVIK_EXTENSION_BUNDLE_ID must be set by the build"
#endif

namespace halvik::vpnctl {

using platform::Bytes;
using platform::Managers;
using platform::PlatformError;
using platform::TunnelProviderManager;
using platform::TunnelProviderSession;

namespace {

constexpr std::string_view kUsageText =
    "usage: halvik-vpnctl start --access-key <ss://...> [--id id] | stop | status | stats [--watch <ms>]";
constexpr std::string_view kWatchdogText = "Timed out waiting for NetworkExtension preferences (HalvikVpnCtl 2)";
constexpr std::string_view kDiagnosticsUnavailableText = "Tunnel diagnostics unavailable";
constexpr std::string_view kToolErrorDomain = "HalvikVpnCtl";
constexpr std::string_view kNotASessionText = "VPN connection is not a NETunnelProviderSession";
constexpr std::string_view kApprovalText = "请在“系统设置 → 隐私与安全”中允许岚桥网络扩展，然后重新连接";
constexpr std::string_view kConfigurationDescription = "岚桥 Halvik";
constexpr std::string_view kProtocolServerAddress = "Halvik";
// The watchdog's limit; the Linux platform's 40-second wait for a starting extension stays inside
// it.
constexpr double kWatchdogSeconds = 55.0;
// Floor for the watch period in seconds: --watch 20 gives 0.02 s and is raised to 0.05 s, as is
// any zero or negative interval.
constexpr double kMinimumWatchSeconds = 0.05;

// Process-wide values, written during start-up unless noted.
std::vector<std::string> args;
// True only when the first argument is "stats" and "--watch" appears anywhere in the list; it also
// turns the watchdog off.
bool watchRequested = false;
// Milliseconds between samples, computed in run from the value after --watch for every command.
std::int64_t watchInterval = 1000;
// Not owned: `app` points at the platform's shared application and `systemPlatform` at the
// platform passed to run, which main keeps alive.
platform::Application* app = nullptr;
platform::Platform* systemPlatform = nullptr;
// Bundle identifier that marks the tool's configuration when searching the stored ones and that
// start writes into it.
const std::string extensionBundleId = HALVIK_EXTENSION_BUNDLE_ID;
// Tunnel id stored under "id" in the provider configuration when start is given no --id.
const std::string defaultTunnelId = "halvik-tessel";

// Held from `respond` (or the diagnostics text) until the process ends, so
// that exactly one final answer is ever written; `emitLine` takes it per line.
std::mutex outputMutex;

JsonResponse errorAnswer(std::string text) { return JsonResponse{.ok = false, .error = std::move(text)}; }

JsonResponse statusAnswer(std::string text) { return JsonResponse{.ok = true, .status = std::move(text)}; }

// Shown through describe as "<text> (HalvikVpnCtl 1)".
PlatformError notASessionError() {
  return PlatformError{std::string(kToolErrorDomain), 1, std::string(kNotASessionText)};
}

// Code 401 in the tool's own domain, answered when the system extension waits for the user's
// approval.
PlatformError approvalError() { return PlatformError{std::string(kToolErrorDomain), 401, std::string(kApprovalText)}; }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Caller must hold outputMutex; the line feed is always written, so an empty text still yields one
// empty line, and the flush hands each line to a reader of the pipe at once.
void writeLineLocked(std::string_view text) {
  // An empty reply has no buffer at all, and fwrite must not see null.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The diagnostics text is the one final answer that is not JSON.
[[noreturn]] void finishWithText(const Bytes& text) {
  // Locked and never released, as in respond, so no JSON answer can follow or interleave with the
  // text.
  outputMutex.lock();
  writeLineLocked(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  // _Exit skips static destructors and stdio cleanup, which is why the line was flushed first.
  std::_Exit(exitStatus(ExitCode::success));
}

// Converts one JSON counter value to an unsigned 64-bit count without throwing.
std::uint64_t counterFrom(const nlohmann::json& value) {
  // nlohmann marks non-negative integers as unsigned, so 5 takes this path and -5 the next one.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // A negative count wraps, as the platform's unsigned view of a
    // signed number does.
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_number_float()) {
    // Out-of-range float-to-integer casts are undefined; clamp first.
    const double d = value.get<double>();
    // NaN is the only value unequal to itself and counts as 0.
    if (!(d == d)) return 0;
    // The literal is 2^64; anything at or above it saturates.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // Plain truncation toward zero: 12.9 gives 12.
    if (d >= 0) return static_cast<std::uint64_t>(d);
    // Below the int64 range the value pins to its minimum, which wraps to 2^63.
    if (d <= -9223372036854775808.0) {
      return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
    }
    // Negative fractions truncate and then wrap: -1.5 gives -1, that is 2^64 - 1.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  }
  // Strings, booleans, null, arrays and objects count as 0, so "12" gives 0.
  return 0;
}

// --- SystemExtensionActivator -----------------------------------------------

class SystemExtensionActivator final : public platform::SystemExtensionRequestDelegate {
 public:
  using Done = std::function<void(std::optional<PlatformError>)>;

  // Turns each outcome of an activation request into one call of `done`; activate's `done` answers
  // and ends the process on the first call.
  explicit SystemExtensionActivator(Done done) : done(std::move(done)) {}

  platform::ReplacementAction actionForReplacingExtension(const platform::SystemExtensionRequest&,
                                                          const platform::ExtensionProperties&,
                                                          const platform::ExtensionProperties&) override {
    // An installed extension is replaced whatever the versions on either side.
    return platform::ReplacementAction::replace;
  }
  void requestNeedsUserApproval(const platform::SystemExtensionRequest&) override { done(approvalError()); }
  // Every result counts as success; the result value itself is not looked at.
  void didFinishWithResult(const platform::SystemExtensionRequest&, platform::RequestResult) override {
    done(std::nullopt);
  }
  void didFailWithError(const platform::SystemExtensionRequest&, const PlatformError& error) override { done(error); }

  const Done done;
};

// Holds the activator for the process, since the request is given only a weak reference to its
// delegate.
std::shared_ptr<SystemExtensionActivator> systemExtensionActivator;
// Keeps the watch timer referenced from the tool's side once it is on the main run loop.
std::shared_ptr<platform::Timer> statsWatchTimer;

// --- Configuration and control ----------------------------------------------

using ManagersResult = std::expected<Managers, PlatformError>;
using ManagerResult = std::expected<std::shared_ptr<TunnelProviderManager>, PlatformError>;

// Adapts the platform's callback pair to std::expected; a reported error wins over any managers
// passed with it.
void loadManagers(std::function<void(ManagersResult)> completion) {
  systemPlatform->loadAllFromPreferences(
      [completion = std::move(completion)](Managers managers, std::optional<PlatformError> error) {
        if (error) {
          completion(std::unexpected(std::move(*error)));
          return;
        }
        completion(std::move(managers));
      });
}

// Returns the first non-null manager whose tunnel-provider protocol names the extension bundle;
// otherwise a fresh one from the platform, which has never been saved.
std::shared_ptr<TunnelProviderManager> halvikManager(const Managers& managers) {
  for (const auto& manager : managers) {
    if (!manager) continue;
    auto protocol = std::dynamic_pointer_cast<platform::TunnelProviderProtocol>(manager->protocolConfiguration);
    if (protocol && protocol->providerBundleIdentifier && *protocol->providerBundleIdentifier == extensionBundleId) {
      return manager;
    }
  }
  return systemPlatform->makeTunnelProviderManager();
}

void save(std::shared_ptr<TunnelProviderManager> manager,
          std::function<void(std::optional<PlatformError>)> completion) {
  manager->saveToPreferences(std::move(completion));
}

void load(std::shared_ptr<TunnelProviderManager> manager,
          std::function<void(std::optional<PlatformError>)> completion) {
  manager->loadFromPreferences(std::move(completion));
}

// Rewrites the chosen manager for this tool, then saves and reloads it; the first failure of the
// load, save or reload step reaches `completion` as its error, and success hands over the reloaded
// manager.
void configureManager(std::string accessKey, std::string tunnelId, std::function<void(ManagerResult)> completion) {
  loadManagers([accessKey = std::move(accessKey), tunnelId = std::move(tunnelId),
                completion = std::move(completion)](ManagersResult loaded) {
    if (!loaded) {
      completion(std::unexpected(std::move(loaded.error())));
      return;
    }
    auto manager = halvikManager(*loaded);
    manager->localizedDescription = std::string(kConfigurationDescription);
    manager->enabled = true;
    manager->onDemandEnabled = false;
    // On-demand is switched off and its rules dropped, so the saved configuration carries none.
    manager->onDemandRules.clear();

    // A new protocol object replaces whatever was there, so earlier provider settings are not
    // carried over.
    auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
    protocol->serverAddress = std::string(kProtocolServerAddress);
    protocol->providerBundleIdentifier = extensionBundleId;
    // The access key is stored under "transport" and the tunnel id under "id".
    protocol->providerConfiguration = {{"id", tunnelId}, {"transport", accessKey}};
    manager->protocolConfiguration = protocol;

    // The manager is captured to keep it alive across the asynchronous save and reload.
    save(manager, [manager, completion](std::optional<PlatformError> saveError) {
      if (saveError) {
        completion(std::unexpected(std::move(*saveError)));
        return;
      }
      // The reload after a successful save refreshes the manager from its stored form before its
      // connection is used.
      load(manager, [manager, completion](std::optional<PlatformError> loadError) {
        if (loadError) {
          completion(std::unexpected(std::move(*loadError)));
          return;
        }
        completion(manager);
      });
    });
  });
}

// Configures, starts and answers with the status read right after startTunnel returns, which need
// not be "connected".
void start(std::string accessKey, std::string tunnelId) {
  configureManager(std::move(accessKey), std::move(tunnelId), [](ManagerResult configured) {
    // respond never returns, so each later step runs only when every earlier check passed.
    if (!configured) respond(errorAnswer(describe(configured.error())), ExitCode::failure);
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>((*configured)->connection());
    if (!session) respond(errorAnswer(describe(notASessionError())), ExitCode::failure);
    if (auto error = session->startTunnel(TunnelProviderSession::Options{})) {
      respond(errorAnswer(describe(*error)), ExitCode::failure);
    }
    respond(statusAnswer(statusText(session->status())), ExitCode::success);
  });
}

// Any kind of connection can be stopped; no tunnel-provider session is required.
void stop() {
  loadManagers([](ManagersResult loaded) {
    if (!loaded) respond(errorAnswer(describe(loaded.error())), ExitCode::failure);
    auto manager = halvikManager(*loaded);
    // Only the loaded object changes; the stored setting is left as it is.
    manager->onDemandEnabled = false;
    auto connection = manager->connection();
    // stopVPNTunnel reports nothing back, so success is answered with whatever status follows it.
    connection->stopVPNTunnel();
    respond(statusAnswer(statusText(connection->status())), ExitCode::success);
  });
}

void status() {
  loadManagers([](ManagersResult loaded) {
    if (!loaded) respond(errorAnswer(describe(loaded.error())), ExitCode::failure);
    auto manager = halvikManager(*loaded);
    respond(statusAnswer(statusText(manager->connection()->status())), ExitCode::success);
  });
}

// --- Traffic statistics and diagnostics -------------------------------------

// Answers the failures itself; calls `found` only with a tunnel connection.
void findTunnelConnection(std::function<void(std::shared_ptr<TunnelProviderSession>)> found) {
  loadManagers([found = std::move(found)](ManagersResult loaded) {
    if (!loaded) respond(errorAnswer(describe(loaded.error())), ExitCode::failure);
    auto manager = halvikManager(*loaded);
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(manager->connection());
    if (!session) respond(errorAnswer(describe(notASessionError())), ExitCode::failure);
    found(std::move(session));
  });
}

// Both counters are always present in the answer, 0 where the reply lacked them.
JsonResponse trafficAnswer(const TrafficCounters& counters) {
  return JsonResponse{.ok = true, .bytesIn = counters.bytesIn, .bytesOut = counters.bytesOut};
}

// Sends one provider message and answers from its reply: traffic counters, or for diagnostics the
// raw reply text.
void stats(bool diagnostics) {
  findTunnelConnection([diagnostics](std::shared_ptr<TunnelProviderSession> session) {
    const std::string_view message = diagnostics ? "getTunnelDiagnostics" : "getTrafficStats";
    auto refused = session->sendProviderMessage(bytesOf(message), [diagnostics](std::optional<Bytes> reply) {
      // Traffic stats always answer success, even with no reply, which reads as zero counters.
      if (!diagnostics) respond(trafficAnswer(readCounters(reply)), ExitCode::success);
      // A diagnostics reply is printed as it is only when present and valid UTF-8; otherwise the
      // fixed unavailable error ends the run.
      if (reply && isValidUtf8(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()))) {
        finishWithText(*reply);
      }
      respond(errorAnswer(std::string(kDiagnosticsUnavailableText)), ExitCode::failure);
    });
    // A send refused at once ends the run with the platform's error.
    if (refused) respond(errorAnswer(describe(*refused)), ExitCode::failure);
  });
}

// Asks for one traffic sample; its reply becomes one line, and a refused send ends the whole watch
// with failure.
void emitTrafficSample(const std::shared_ptr<TunnelProviderSession>& session) {
  auto refused = session->sendProviderMessage(
      bytesOf("getTrafficStats"), [](std::optional<Bytes> reply) { emitLine(trafficAnswer(readCounters(reply))); });
  if (refused) respond(errorAnswer(describe(*refused)), ExitCode::failure);
}

void statsWatch(std::int64_t intervalMilliseconds) {
  findTunnelConnection([intervalMilliseconds](std::shared_ptr<TunnelProviderSession> session) {
    // Milliseconds to seconds with a floor: 1000 gives 1.0 s, 20 gives 0.05 s.
    const double interval = std::max(static_cast<double>(intervalMilliseconds) / 1000.0, kMinimumWatchSeconds);
    // The first sample goes out at once; the timer adds one per interval after that.
    emitTrafficSample(session);
    auto timer = app->makeRepeatingTimer(interval, [session] { emitTrafficSample(session); });
    app->addTimerToMainRunLoop(timer);
    statsWatchTimer = std::move(timer);
  });
}

// --- System extension activation --------------------------------------------

void activate() {
  // Stored in the global before the request gets it, since the request holds its delegate only
  // weakly.
  systemExtensionActivator = std::make_shared<SystemExtensionActivator>([](std::optional<PlatformError> error) {
    if (error) respond(errorAnswer(describe(*error)), ExitCode::failure);
    respond(statusAnswer("activated"), ExitCode::success);
  });
  // Delegate calls arrive on the application's main queue.
  auto request = systemPlatform->activationRequestForExtension(extensionBundleId, app->mainQueue());
  request->setDelegate(systemExtensionActivator);
  systemPlatform->submitRequest(std::move(request));
}

}  // namespace

// --- Shared operations ------------------------------------------------------

int exitStatus(ExitCode code) {
  // Process statuses: 0 for success, 2 for usage, 1 for failure.
  switch (code) {
    case ExitCode::success:
      return 0;
    case ExitCode::usage:
      return 2;
    case ExitCode::failure:
      return 1;
  }
  // An out-of-range enum value counts as failure.
  return 1;
}

// Only the first occurrence counts: ["start","--id","a","--id","b"] gives "a", and a following
// element that looks like an option is still returned, so ["--id","--x"] gives "--x".
std::optional<std::string> option(std::string_view name, const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 < arguments.size()) return arguments[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t watchIntervalFrom(const std::optional<std::string>& value) {
  constexpr std::int64_t kFallback = 1000;
  if (!value || value->empty()) return kFallback;
  std::string_view text = *value;
  std::string_view digits = text;
  // One sign is stripped only for the all-digits check: "+250" checks "250" and parses "250".
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // from_chars takes a minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  // Anything else falls back: "12ms", "+" and "+-5" all give 1000.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kFallback;
  }
  std::int64_t result = 0;
  // from_chars fails on values beyond 64 bits, such as "99999999999999999999", which also gives
  // 1000; "-5" yields -5.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc{} || end != text.data() + text.size()) return kFallback;
  return result;
}

// Strict UTF-8 check: rejects stray continuation bytes, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t lowest = 0;
    std::uint32_t codePoint = 0;
    // The lead byte decides the length and the smallest code point that length may encode; C3 A9
    // gives U+E9 in two bytes.
    if ((c & 0xE0) == 0xC0) {
      length = 2, lowest = 0x80, codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, lowest = 0x800, codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, lowest = 0x10000, codePoint = c & 0x07;
    } else {
      // Bytes 80-BF as a lead, or F8-FF, are invalid.
      return false;
    }
    // Too few bytes are left for the sequence.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the 2-byte minimum 0x80; ED A0 80 gives D800, a surrogate; F4 90
    // 80 80 gives 0x110000, too large.
    if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> encodeResponse(const JsonResponse& response) {
  // Checked up front so that encoding never has to fail midway.
  if (response.status && !isValidUtf8(*response.status)) return std::nullopt;
  if (response.error && !isValidUtf8(*response.error)) return std::nullopt;
  nlohmann::json object = nlohmann::json::object();  // std::map keys: sorted
  object["ok"] = response.ok;
  if (response.status) object["status"] = *response.status;
  if (response.error) object["error"] = *response.error;
  if (response.bytesIn) object["bytesIn"] = *response.bytesIn;
  if (response.bytesOut) object["bytesOut"] = *response.bytesOut;
  // Compact output with non-ASCII kept as UTF-8, such as {"bytesIn":5,"bytesOut":7,"ok":true}; the
  // up-front checks leave no invalid text for the replace handler.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For example "The VPN session is not connected (NEVPNErrorDomain 3)".
std::string describe(const PlatformError& error) {
  return error.localizedDescription + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

std::string statusText(platform::VpnStatus status) {
  switch (status) {
    case platform::VpnStatus::invalid:
      return "invalid";
    case platform::VpnStatus::disconnected:
      return "disconnected";
    case platform::VpnStatus::connecting:
      return "connecting";
    case platform::VpnStatus::connected:
      return "connected";
    case platform::VpnStatus::reasserting:
      return "reasserting";
    case platform::VpnStatus::disconnecting:
      return "disconnecting";
  }
  // Values outside the enum, such as an integer cast from a reply, read as "unknown".
  return "unknown";
}

TrafficCounters readCounters(const std::optional<Bytes>& reply) {
  if (!reply) return {};
  // Non-throwing parse: malformed JSON yields a discarded value instead of an exception.
  auto parsed = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  TrafficCounters counters;
  if (auto it = parsed.find("bytesIn"); it != parsed.end()) counters.bytesIn = counterFrom(*it);
  // {"bytesIn":12,"bytesOut":-1} gives 12 and 2^64 - 1; {"bytesIn":"12"} gives 0.
  if (auto it = parsed.find("bytesOut"); it != parsed.end()) counters.bytesOut = counterFrom(*it);
  return counters;
}

void respond(const JsonResponse& response, ExitCode code) {
  // Never unlocked: a later final answer waits here until the process ends.
  outputMutex.lock();
  // An answer that cannot be encoded writes no line at all but still exits with the given code.
  if (auto line = encodeResponse(response)) writeLineLocked(*line);
  std::fflush(stdout);
  std::_Exit(exitStatus(code));
}

// Not final: waits for a line being written, blocks for good once respond holds the lock, and
// drops answers that cannot be encoded.
void emitLine(const JsonResponse& response) {
  std::lock_guard lock(outputMutex);
  if (auto line = encodeResponse(response)) writeLineLocked(*line);
}

int run(platform::Platform& platform, std::vector<std::string> arguments) {
  // Clears objects left by an earlier run in the same process.
  systemExtensionActivator.reset();
  statsWatchTimer.reset();
  systemPlatform = &platform;

  args = std::move(arguments);
  // No command at all is a usage error.
  if (args.empty()) respond(errorAnswer(std::string(kUsageText)), ExitCode::usage);

  watchRequested = args.front() == "stats" && std::find(args.begin(), args.end(), "--watch") != args.end();
  watchInterval = watchIntervalFrom(option("--watch", args));

  app = &platform.sharedApplication();
  app->setActivationPolicy(platform::ActivationPolicy::accessory);
  app->finishLaunching();

  if (!watchRequested) {
    // One-shot commands get an outer time limit; a stats watch has none.
    app->mainQueue().asyncAfter(kWatchdogSeconds,
                                [] { respond(errorAnswer(std::string(kWatchdogText)), ExitCode::failure); });
  }

  const std::string& command = args.front();
  if (command == "activate") {
    activate();
  } else if (command == "start") {
    auto accessKey = option("--access-key", args);
    // Present but empty also counts as missing; respond does not return, so the dereference below
    // always sees a value.
    if (!accessKey || accessKey->empty()) {
      respond(errorAnswer("missing --access-key"), ExitCode::usage);
    }
    start(std::move(*accessKey), option("--id", args).value_or(defaultTunnelId));
  } else if (command == "stop") {
    stop();
  } else if (command == "status") {
    status();
  } else if (command == "stats") {
    if (watchRequested) {
      statsWatch(watchInterval);
    } else {
      stats(false);
    }
  } else if (command == "diagnostics") {
    stats(true);
  } else {
    respond(errorAnswer("unknown command: " + command), ExitCode::usage);
  }

  // Drains the main queue; commands end the process from their completions, so returning here is
  // treated as failure.
  app->run();
  return exitStatus(ExitCode::failure);
}

}  // namespace halvik::vpnctl
