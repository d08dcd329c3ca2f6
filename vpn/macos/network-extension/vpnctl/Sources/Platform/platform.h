// The operating-system services halvik-vpnctl needs, and nothing more: an
// application object with a main loop, the VPN configuration store with its
// configuration objects and tunnel connections, and the system-extension
// installer. The tool is written against these interfaces only; each
// operating system supplies one implementation (see linux_platform.h).
//
// Threading: completions of the store, of the tunnel connection and of
// provider messages run on threads of the implementation's choosing.
// System-extension delegate calls run on the queue given with the request.
// Nothing here throws; failures are `PlatformError` values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvik::platform {

// An error in the platform's own form: a domain, a code and a text meant for
// the user.
struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Application object, main queue and main run loop.

// Work queue. `async` runs `work` soon; `asyncAfter` runs it no earlier than
// `delaySeconds` from now. Both are safe to call from any thread.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(std::function<void()> work) = 0;
  virtual void asyncAfter(double delaySeconds, std::function<void()> work) = 0;
};

// A repeating timer. It fires on the thread that runs the loop it was added
// to, first one interval after it was made, and keeps firing while the loop
// runs. Dropping the last reference does not stop a timer that a run loop
// holds, just as the loop retains it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual double interval() const = 0;
};

enum class ActivationPolicy : std::int64_t { regular = 0, accessory = 1, prohibited = 2 };

class Application {
 public:
  virtual ~Application() = default;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void finishLaunching() = 0;
  // Runs the main loop on the calling thread (which must be the thread that
  // obtained the application): the main queue's work and the main run
  // loop's timers. Does not return in normal operation.
  virtual void run() = 0;
  virtual DispatchQueue& mainQueue() = 0;
  // Makes a repeating timer that calls `tick` every `intervalSeconds`;
  // it does nothing until it is added to the main run loop.
  virtual std::shared_ptr<Timer> makeRepeatingTimer(double intervalSeconds, std::function<void()> tick) = 0;
  // Adds `timer` to the main run loop in the common modes; callable from any
  // thread. The loop keeps the timer alive.
  virtual void addTimerToMainRunLoop(std::shared_ptr<Timer> timer) = 0;
};

// ---------------------------------------------------------------------------
// VPN configuration store, configurations and connections.

// Connection status values as the platform reports them. Implementations
// may report values outside this list; callers must cope.
enum class VpnStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// The connection of a configuration, whatever kind of VPN it belongs to.
class VpnConnection {
 public:
  virtual ~VpnConnection() = default;
  // The status at this moment; may ask the running tunnel, but does not wait
  // for a change of state.
  virtual VpnStatus status() = 0;
  // Asks the system to stop the tunnel; does not wait for it to stop.
  virtual void stopVPNTunnel() = 0;
};

// The connection of a packet-tunnel configuration: it can start the tunnel
// and carry provider messages to the running extension.
class TunnelProviderSession : public VpnConnection {
 public:
  using Options = std::map<std::string, std::string>;
  using ResponseHandler = std::function<void(std::optional<Bytes> reply)>;

  // Asks the system to start the tunnel; returns once the request is
  // accepted (or refused, with the error), not when the tunnel is up.
  virtual std::optional<PlatformError> startTunnel(const Options& options) = 0;
  // Sends `message` to the running extension. A refused send returns the
  // error at once and `responseHandler` is never called; otherwise the
  // handler is called once with the reply, which may be missing, unless
  // the reply never comes.
  virtual std::optional<PlatformError> sendProviderMessage(Bytes message, ResponseHandler responseHandler) = 0;
};

// Any protocol configuration. Only `TunnelProviderProtocol` is made by the
// tool; other kinds may be found in the store.
class ProtocolConfiguration {
 public:
  virtual ~ProtocolConfiguration() = default;
  std::optional<std::string> serverAddress;
};

class TunnelProviderProtocol final : public ProtocolConfiguration {
 public:
  std::optional<std::string> providerBundleIdentifier;
  std::map<std::string, std::string> providerConfiguration;
};

// An on-demand rule; the tool only ever clears the list, so its content is
// kept opaque (the platform's own serialised form).
struct OnDemandRule {
  std::string serialized;
};

// One VPN configuration. Its properties are plain values until `save`;
// `load` replaces them with the stored ones.
class TunnelProviderManager {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;

  virtual ~TunnelProviderManager() = default;

  std::optional<std::string> localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::vector<OnDemandRule> onDemandRules;
  std::shared_ptr<ProtocolConfiguration> protocolConfiguration;

  virtual void saveToPreferences(Completion completion) = 0;
  virtual void loadFromPreferences(Completion completion) = 0;
  // The connection of this configuration; the same object on every call.
  virtual std::shared_ptr<VpnConnection> connection() = 0;
};

using Managers = std::vector<std::shared_ptr<TunnelProviderManager>>;

// ---------------------------------------------------------------------------
// System-extension installer.

enum class ReplacementAction : std::int64_t { cancel = 0, replace = 1 };
enum class RequestResult : std::int64_t { completed = 0, willCompleteAfterReboot = 1 };

struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

class SystemExtensionRequest;

// Receives the outcome of one request, on the request's queue.
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                        const ExtensionProperties& existing,
                                                        const ExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
  virtual void didFinishWithResult(const SystemExtensionRequest& request, RequestResult result) = 0;
  virtual void didFailWithError(const SystemExtensionRequest& request, const PlatformError& error) = 0;
};

class SystemExtensionRequest {
 public:
  virtual ~SystemExtensionRequest() = default;
  virtual const std::string& identifier() const = 0;
  // The request holds its delegate weakly: whoever made the delegate keeps
  // it alive until the outcome arrives.
  virtual void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) = 0;
};

// ---------------------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;

  // The shared application object, made on first use.
  virtual Application& sharedApplication() = 0;

  // Loads every VPN configuration of this user from the store. The
  // completion gets the list (possibly empty) or an error.
  virtual void loadAllFromPreferences(
      std::function<void(Managers managers, std::optional<PlatformError> error)> completion) = 0;
  // A new, empty configuration that is not in the store.
  virtual std::shared_ptr<TunnelProviderManager> makeTunnelProviderManager() = 0;

  virtual std::shared_ptr<SystemExtensionRequest> activationRequestForExtension(const std::string& identifier,
                                                                                DispatchQueue& queue) = 0;
  virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

}  // namespace halvik::platform
