// Settings of the Linux platform layer (see linux_platform.h), including the
// fault-injection hook used by tests.
//
// HALVIK_VPNCTL_FAULTS holds one JSON object; every key is optional:
//
//   "timeScale": number > 0
//       Multiplies every delay of the main queue, every run-loop timer
//       interval and every injected delay. 0.001 turns a 55 s wait into
//       55 ms. Default 1.
//   "loadAllFromPreferences", "saveToPreferences", "loadFromPreferences",
//   "startTunnel", "sendProviderMessage", "activation": an operation fault
//       {
//         "error": {"domain": text, "code": integer, "description": text},
//         "succeedFirst": n,      // the first n calls in this process behave
//                                 // normally, later ones get the fault
//         "completion": "never",  // the completion (or reply, or delegate
//                                 // call) never arrives
//         "delayMs": n            // it arrives n ms late (scaled)
//       }
//       "error" makes the operation fail with that error; for
//       "sendProviderMessage" and "startTunnel" the failure is the
//       immediate refusal.
//   "status": integer
//       Every connection reports this raw status value.
//   "connection": "vpnConnection"
//       Connections are plain VPN connections, not tunnel-provider sessions.
//   "replies": {message name: reply}
//       Replaces the running extension's reply to that message; the tunnel
//       need not run. reply is {"text": text} (its UTF-8 bytes),
//       {"hex": "ff00.."} (raw bytes) or {"missing": true} (no reply), and
//       may carry "completion": "never" or "delayMs" as above.
//   "activationResult": "willCompleteAfterReboot"
//       A finished activation reports that result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform.h"

namespace halvik::platform::linux_impl {

struct Delivery {
  bool never = false;
  double delaySeconds = 0;  // unscaled
};

struct OperationFault {
  std::optional<PlatformError> error;
  std::int64_t succeedFirst = 0;
  Delivery delivery;
};

struct ReplyFault {
  bool replaces = false;  // false: ask the extension, only the delivery changes
  std::optional<Bytes> reply;
  Delivery delivery;
};

struct Faults {
  double timeScale = 1.0;
  OperationFault loadAll;
  OperationFault save;
  OperationFault load;
  OperationFault startTunnel;
  OperationFault sendMessage;
  OperationFault activation;
  std::optional<std::int64_t> status;
  bool plainConnection = false;
  std::map<std::string, ReplyFault> replies;
  RequestResult activationResult = RequestResult::completed;
};

struct Settings {
  std::string stateDirectory;
  bool requireApproval = false;
  // The extension carries no traffic and needs no TUN device.
  bool standIn = false;
  Faults faults;
  // Set when a setting cannot be used; every operation then fails with it.
  std::optional<PlatformError> setupError;
};

// Reads the settings from the environment.
Settings settingsFromEnvironment();

// Parses the fault-injection JSON; the error text says what is wrong.
std::optional<std::string> parseFaults(const std::string& text, Faults& faults);

}  // namespace halvik::platform::linux_impl
