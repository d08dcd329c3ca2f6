/*
 * Builds the Settings value from the environment. The state directory comes from
 * HALVIK_VPNCTL_STATE_DIR or an XDG or home default, and the two flags count only when they are
 * exactly "1". The fault JSON goes to parseFaults, which walks the top-level keys and passes each
 * operation or reply object to parseOperation, parseReply and parseDelivery. Each parser writes
 * into the caller's structures as it goes and stops at the first problem, returning its text.
 * settingsFromEnvironment stores that text as setupError instead of failing.
 */
#include "linux_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace halvik::platform::linux_impl {

namespace {

using Json = nlohmann::json;

constexpr const char* kSettingsErrorDomain = "HalvikPlatform";

// Only the exact value "never" is accepted for "completion". The delay is stored in seconds with
// no scaling: "delayMs": 250 becomes 0.25, and timeScale is not applied here.
std::optional<std::string> parseDelivery(const Json& object, Delivery& delivery) {
  if (auto it = object.find("completion"); it != object.end()) {
    if (*it != "never") return "\"completion\" must be \"never\"";
    delivery.never = true;
  }
  if (auto it = object.find("delayMs"); it != object.end()) {
    if (!it->is_number() || it->get<double>() < 0) return "\"delayMs\" must be a number >= 0";
    delivery.delaySeconds = it->get<double>() / 1000.0;
  }
  return std::nullopt;
}

std::optional<std::string> parseOperation(const Json& object, OperationFault& fault) {
  if (!object.is_object()) return "an operation fault must be an object";
  if (auto it = object.find("error"); it != object.end()) {
    const Json& e = *it;
    // The is_object test comes first because value() throws on a non-object. A missing key yields
    // a null Json, so it fails the same type checks as a wrongly typed one.
    if (!e.is_object() || !e.value("domain", Json()).is_string() || !e.value("code", Json()).is_number_integer() ||
        !e.value("description", Json()).is_string()) {
      return "\"error\" needs text \"domain\", integer \"code\" and text \"description\"";
    }
    fault.error = PlatformError{e["domain"].get<std::string>(), e["code"].get<std::int64_t>(),
                                e["description"].get<std::string>()};
  }
  if (auto it = object.find("succeedFirst"); it != object.end()) {
    if (!it->is_number_integer()) return "\"succeedFirst\" must be an integer";
    fault.succeedFirst = it->get<std::int64_t>();
  }
  // Delivery keys sit in the same object as "error", so one fault can both fail and be delayed.
  return parseDelivery(object, fault.delivery);
}

// Reads two digits per byte, high nibble first, in either case: "ff0A" gives 0xff, 0x0a. An odd
// length or any non-hex character gives nullopt. An empty string gives no bytes.
std::optional<Bytes> bytesFromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<std::string> parseReply(const Json& object, ReplyFault& fault) {
  if (!object.is_object()) return "a reply must be an object";
  // "text" takes precedence over "hex", and "hex" over "missing". "missing" counts only when it is
  // literally true. With none of the three, replaces stays false and only the delivery changes.
  if (auto it = object.find("text"); it != object.end()) {
    if (!it->is_string()) return "\"text\" must be text";
    const auto& text = it->get_ref<const std::string&>();
    fault.replaces = true;
    fault.reply = Bytes(text.begin(), text.end());
  } else if (auto hex = object.find("hex"); hex != object.end()) {
    auto bytes = hex->is_string() ? bytesFromHex(hex->get<std::string>()) : std::nullopt;
    if (!bytes) return "\"hex\" must be pairs of hex digits";
    fault.replaces = true;
    fault.reply = std::move(*bytes);
  } else if (object.value("missing", Json()) == true) {
    fault.replaces = true;
    // replaces stays true with no bytes, which stands for a missing reply.
    fault.reply.reset();
  }
  return parseDelivery(object, fault.delivery);
}

std::string defaultStateDirectory() {
  // Empty or relative values of XDG_STATE_HOME and HOME are skipped. If no home is found, the
  // empty result becomes a setupError in settingsFromEnvironment.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/halvik-vpnctl";
  }
  std::string home;
  if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
    home = value;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
    home = entry->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.local/state/halvik-vpnctl";
}

}  // namespace

std::optional<std::string> parseFaults(const std::string& text, Faults& faults) {
  // Bad JSON yields a discarded value here rather than an exception.
  const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return "not a JSON object";
  if (auto it = root.find("timeScale"); it != root.end()) {
    if (!it->is_number() || !(it->get<double>() > 0)) return "\"timeScale\" must be a number > 0";
    faults.timeScale = it->get<double>();
  }
  // Maps each key to its fault slot so one loop parses all six operations. Errors are prefixed
  // with the key, for example "startTunnel: \"succeedFirst\" must be an integer".
  const std::pair<const char*, OperationFault*> operations[] = {
      {"loadAllFromPreferences", &faults.loadAll},  {"saveToPreferences", &faults.save},
      {"loadFromPreferences", &faults.load},        {"startTunnel", &faults.startTunnel},
      {"sendProviderMessage", &faults.sendMessage}, {"activation", &faults.activation},
  };
  for (const auto& [name, fault] : operations) {
    if (auto it = root.find(name); it != root.end()) {
      if (auto error = parseOperation(*it, *fault)) return std::string(name) + ": " + *error;
    }
  }
  if (auto it = root.find("status"); it != root.end()) {
    if (!it->is_number_integer()) return "\"status\" must be an integer";
    faults.status = it->get<std::int64_t>();
  }
  if (auto it = root.find("connection"); it != root.end()) {
    if (*it != "vpnConnection") return "\"connection\" must be \"vpnConnection\"";
    faults.plainConnection = true;
  }
  if (auto it = root.find("replies"); it != root.end()) {
    if (!it->is_object()) return "\"replies\" must be an object";
    // operator[] creates each message's entry before its reply is parsed.
    for (const auto& [message, reply] : it->items()) {
      if (auto error = parseReply(reply, faults.replies[message])) return message + ": " + *error;
    }
  }
  if (auto it = root.find("activationResult"); it != root.end()) {
    if (*it != "willCompleteAfterReboot") return "\"activationResult\" must be \"willCompleteAfterReboot\"";
    faults.activationResult = RequestResult::willCompleteAfterReboot;
  }
  return std::nullopt;
}

Settings settingsFromEnvironment() {
  Settings settings;
  // An empty value counts as unset. A relative path is taken as given.
  if (const char* dir = std::getenv("HALVIK_VPNCTL_STATE_DIR"); dir && dir[0] != '\0') {
    settings.stateDirectory = dir;
  } else {
    settings.stateDirectory = defaultStateDirectory();
  }
  if (settings.stateDirectory.empty()) {
    settings.setupError =
        PlatformError{kSettingsErrorDomain, 1, "No state directory: set HALVIK_VPNCTL_STATE_DIR or HOME"};
  }
  // Any value other than "1", such as "true", leaves approval off.
  if (const char* approval = std::getenv("HALVIK_VPNCTL_REQUIRE_APPROVAL")) {
    settings.requireApproval = std::string(approval) == "1";
  }
  if (const char* standIn = std::getenv("HALVIK_VPNCTL_STAND_IN")) {
    settings.standIn = std::string(standIn) == "1";
  }
  if (const char* faults = std::getenv("HALVIK_VPNCTL_FAULTS"); faults && faults[0] != '\0') {
    // This assignment replaces an earlier missing-directory setupError, so only the fault error is
    // reported.
    if (auto error = parseFaults(faults, settings.faults)) {
      settings.setupError = PlatformError{kSettingsErrorDomain, 2, "Invalid HALVIK_VPNCTL_FAULTS: " + *error};
    }
  }
  return settings;
}

}  // namespace halvik::platform::linux_impl
