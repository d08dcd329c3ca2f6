/*
 * Implements the platform on Linux: configurations are JSON entries in a store under a state
 * directory, and each saved tunnel runs as an extension process reached through a socket file
 * named after its identifier. A shared Context holds the settings, the store, a background queue
 * thread, per-operation fault counters and the store lock of a load-decide-save step under way.
 * Managers mirror stored entries and share an Identity with their connection, whose ConnectionCore
 * spawns the extension, asks it for status or a stop, and relays provider messages. Fault settings
 * can fail, delay or withhold each operation's completion.
 */
#include "linux_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "event_queue.h"
#include "linux_settings.h"
#include "linux_store.h"
#include "tunnel_ipc.h"

#ifndef HALVIK_EXTENSION_BUNDLE_ID
#error "HALVIK_EXTENSION_BUNDLE_ID must be set by the build"
#endif

// Passed to posix_spawn so that the extension gets the tool's environment.
extern char** environ;

namespace halvik::platform {
namespace linux_impl {
namespace {

using Json = nlohmann::json;
using tunnelipc::UniqueFd;

constexpr const char* kVpnErrorDomain = "NEVPNErrorDomain";
constexpr std::int64_t kConfigurationInvalid = 1;
constexpr std::int64_t kConfigurationDisabled = 2;
constexpr std::int64_t kConnectionFailed = 3;
constexpr std::int64_t kConfigurationStale = 4;

constexpr const char* kExtensionErrorDomain = "OSSystemExtensionErrorDomain";
constexpr std::int64_t kExtensionNotFound = 4;
constexpr std::int64_t kRequestCanceled = 11;

constexpr const char* kExtensionExecutableName = "halvik-tunnel-extension";
constexpr const char* kBundledExtensionId = HALVIK_EXTENSION_BUNDLE_ID;
// The only extension this platform can install; activation records these versions and offers them
// as the replacement.
const ExtensionProperties kBundledExtension{kBundledExtensionId, "1", "1.0"};

// Control requests are local and answered at once by a live extension; the
// limit only keeps a wedged one from hanging the tool.
constexpr int kControlTimeoutMs = 5000;
// Bringing a tunnel up resolves its servers (10 s at most) and sets up a
// device and routes; the tool's own watchdog (55 s) stays the outer limit.
constexpr int kReadyTimeoutMs = 40000;

PlatformError vpnError(std::int64_t code, std::string description) {
  return PlatformError{kVpnErrorDomain, code, std::move(description)};
}

// Identifiers become file names; anything else is treated as unsaved.
bool isSafeIdentifier(const std::string& identifier) {
  // At most 64 ASCII letters, digits and '-': the 32 hex digits of newIdentifier pass, while any
  // '/' or '.' makes the configuration count as unsaved.
  if (identifier.empty() || identifier.size() > 64) return false;
  for (char c : identifier) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Turns 16 random bytes into 32 lowercase hex digits, so byte 0xA7 becomes "a7"; a failure of
// fillRandom is passed on.
std::expected<std::string, PlatformError> newIdentifier() {
  std::array<std::uint8_t, 16> random{};
  if (auto error = fillRandom(random)) return std::unexpected(*error);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : random) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Looks for the extension beside the running executable: /a/b/tool gives
// /a/b/halvik-tunnel-extension; an unreadable link or a path without '/' gives an empty string.
std::string extensionExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the returned length is used, and one byte of the buffer is
  // kept spare.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string self(buffer, static_cast<std::size_t>(n));
  const auto slash = self.find_last_of('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + kExtensionExecutableName;
}

// ---------------------------------------------------------------------------

// Everything one platform instance shares with the objects it hands out.
struct Context {
  // The store and queue are built from the `settings` member, which is declared first and so is
  // already set.
  explicit Context(Settings s)
      : settings(std::move(s)), store(settings.stateDirectory), background(settings.faults.timeScale) {}

  Settings settings;
  PreferencesStore store;
  // Runs store work and late deliveries on a thread of the platform's own,
  // for the life of the process.
  EventQueue background;

  std::mutex callsMutex;
  // Call counts are keyed by the address of each fault record, which lives in `settings` for the
  // context's lifetime.
  std::map<const OperationFault*, std::int64_t> calls;

  const Faults& faults() const { return settings.faults; }

  // Counts a call of the operation and tells whether its fault applies.
  bool faulted(const OperationFault& fault) {
    std::lock_guard lock(callsMutex);
    // With succeedFirst 2 the first two calls are not faulted and every later one is.
    return ++calls[&fault] > fault.succeedFirst;
  }

  // A completion on a thread of the platform's choosing.
  void deliver(const Delivery& delivery, std::function<void()> work) {
    // A withheld delivery drops the work, so its completion never runs.
    if (delivery.never) return;
    if (delivery.delaySeconds > 0) {
      background.asyncAfter(delivery.delaySeconds, std::move(work));
      return;
    }
    // Without a delay the completion runs inline on the calling thread.
    work();
  }

  // A call on the queue the caller chose.
  static void deliverOn(DispatchQueue& queue, const Delivery& delivery, std::function<void()> work) {
    if (delivery.never) return;
    if (delivery.delaySeconds > 0) {
      queue.asyncAfter(delivery.delaySeconds, std::move(work));
    } else {
      // Even without a delay the call is queued rather than run inline.
      queue.async(std::move(work));
    }
  }

  static std::string tunnelFile(const std::string& identifier, const char* suffix) {
    // Identifier "ab12" and ".sock" give "tunnel-ab12.sock".
    return "tunnel-" + identifier + suffix;
  }

  // The state directory when it exists: -1 when it does not (nothing has
  // been stored, so no tunnel can run).
  std::expected<int, PlatformError> stateDirectory() const { return store.directoryFd(false); }

  // "Load, decide, save" of one command is one step for the store: the
  // lock taken to load every configuration is kept while the caller's
  // completion runs, and passes to a save the completion asks for, so that
  // racing commands cannot both decide on a store that is about to change
  // (two first starts would each add a configuration). Without a save it
  // is released when the completion returns.
  void openDecision(std::shared_ptr<StoreLock> lock) {
    // The thread id ties the lock to the completion now running, so only code on this thread can
    // join it.
    std::lock_guard guard(decisionMutex);
    decisionLock = std::move(lock);
    decisionThread = std::this_thread::get_id();
  }
  void closeDecision() {
    // `released` is declared before the guard, so the store lock is dropped after decisionMutex is
    // unlocked; a save that joined keeps its own reference until it writes.
    std::shared_ptr<StoreLock> released;
    std::lock_guard guard(decisionMutex);
    released = std::move(decisionLock);
    decisionThread = {};
  }
  // The lock of the decision under way on this thread, if any.
  std::shared_ptr<StoreLock> joinDecision() {
    std::lock_guard guard(decisionMutex);
    // A call from another thread, such as a save made after a hop to another queue, gets null and
    // saves without the decision's lock.
    if (decisionThread != std::this_thread::get_id()) return nullptr;
    return decisionLock;
  }

  std::mutex decisionMutex;
  std::shared_ptr<StoreLock> decisionLock;
  std::thread::id decisionThread;
};

Delivery combined(const Delivery& a, const Delivery& b) {
  // Never when either says never; delays add, so 0.5 s and 1 s give 1.5 s.
  return Delivery{a.never || b.never, a.delaySeconds + b.delaySeconds};
}

// The identifier a configuration has in the store, shared between the
// configuration object and its connection.
class Identity {
 public:
  // Guarded because the manager sets the identifier on the background thread while its connection
  // may read it from another thread.
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// ---------------------------------------------------------------------------
// Connections.

class ConnectionCore {
 public:
  ConnectionCore(std::shared_ptr<Context> context, std::shared_ptr<Identity> identity)
      : context_(std::move(context)), identity_(std::move(identity)) {}

  // An unsaved or unusable identifier means the connection has no tunnel.
  std::optional<std::string> savedIdentifier() const {
    auto identifier = identity_->get();
    if (!identifier || !isSafeIdentifier(*identifier)) return std::nullopt;
    return identifier;
  }

  VpnStatus status() const {
    // A status fault overrides everything with its raw number.
    if (context_->faults().status) return static_cast<VpnStatus>(*context_->faults().status);
    const auto identifier = savedIdentifier();
    if (!identifier) return VpnStatus::invalid;
    // A saved tunnel that is not answering on its socket reads as disconnected; an unsaved one
    // reads as invalid.
    return runningStatus(*identifier).value_or(VpnStatus::disconnected);
  }

  std::optional<VpnStatus> runningStatus(const std::string& identifier) const {
    auto directory = context_->stateDirectory();
    // A missing state directory (-1) means nothing was stored, so nothing runs.
    if (!directory || *directory < 0) return std::nullopt;
    return runningStatus(*directory, identifier);
  }

  std::optional<VpnStatus> runningStatus(int directory, const std::string& identifier) const {
    auto reply = tunnelipc::roundTrip(directory, Context::tunnelFile(identifier, ".sock"),
                                      tunnelipc::Bytes{tunnelipc::kOpStatus}, kControlTimeoutMs);
    // The status is 8 big-endian bytes: seven zero bytes and then 0x03 give 3; any other length,
    // or no answer, means not running.
    if (!reply || reply->size() != 8) return std::nullopt;
    std::uint64_t value = 0;
    for (auto byte : *reply) value = (value << 8) | byte;
    return static_cast<VpnStatus>(static_cast<std::int64_t>(value));
  }

  // Silent when unsaved, when no state directory exists or when nothing answers on the socket.
  void stop() const {
    const auto identifier = savedIdentifier();
    if (!identifier) return;
    auto directory = context_->stateDirectory();
    if (!directory || *directory < 0) return;
    // The stop is not awaited beyond the extension's acknowledgement, and
    // a tunnel that is not running has nothing to stop.
    (void)tunnelipc::roundTrip(*directory, Context::tunnelFile(*identifier, ".sock"),
                               tunnelipc::Bytes{tunnelipc::kOpStop}, kControlTimeoutMs);
  }

  std::optional<PlatformError> start(const TunnelProviderSession::Options& options);
  std::optional<PlatformError> send(Bytes message, TunnelProviderSession::ResponseHandler handler);

 private:
  // Called with the tunnel's launch lock held.
  std::optional<PlatformError> launch(int directory, const std::string& identifier, const Json& providerConfiguration,
                                      const TunnelProviderSession::Options& options);

  std::shared_ptr<Context> context_;
  std::shared_ptr<Identity> identity_;
};

std::optional<PlatformError> ConnectionCore::start(const TunnelProviderSession::Options& options) {
  // Checks run in this order: setup error, injected fault, saved identity, state directory, then
  // under the launch lock the stored entry, its enabled flag, its protocol and the installed
  // extension.
  if (context_->settings.setupError) return context_->settings.setupError;
  const auto& fault = context_->faults().startTunnel;
  if (fault.error && context_->faulted(fault)) return fault.error;

  const auto identifier = savedIdentifier();
  if (!identifier) return vpnError(kConfigurationInvalid, "The VPN configuration has not been saved");
  auto directory = context_->store.directoryFd(true);
  if (!directory) return directory.error();

  // One launcher at a time, so two starts cannot both find no tunnel and
  // start two extensions on one socket. The settings are read under the
  // lock too: of two starts that saved different settings, the one that
  // launches last has read the later ones.
  const std::string lockName = Context::tunnelFile(*identifier, ".lock");
  const std::string lockPath = context_->settings.stateDirectory + "/" + lockName;
  // One lock file per tunnel. The flock is held until `lock` closes when start returns, which is
  // after launch has seen the extension come up, so a second start then finds it running.
  UniqueFd lock(::openat(*directory, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!lock.valid()) return posixError(errno, "open " + lockPath);
  // Retried only when a signal interrupts the wait.
  while (::flock(lock.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return posixError(errno, "lock " + lockPath);
  }

  auto document = context_->store.read();
  if (!document) return document.error();
  const Json* entry = nullptr;
  // With duplicate identifiers the last matching entry wins.
  for (const auto& candidate : (*document)["configurations"]) {
    if (candidate.is_object() && candidate.value("identifier", Json()) == *identifier) entry = &candidate;
  }
  if (!entry) return vpnError(kConfigurationInvalid, "The VPN configuration is not in the store");
  // Only JSON true enables it; a missing flag or the string "true" does not.
  if (entry->value("enabled", Json()) != true)
    return vpnError(kConfigurationDisabled, "The VPN configuration is disabled");
  const Json protocol = entry->value("protocol", Json::object());
  const Json bundle = protocol.is_object() ? protocol.value("providerBundleIdentifier", Json()) : Json();
  if (!protocol.is_object() || protocol.value("type", Json()) != "tunnelProvider" || !bundle.is_string()) {
    return vpnError(kConfigurationInvalid, "The VPN configuration names no packet-tunnel provider");
  }
  // The bundle must have been recorded in the store by a successful activation.
  if (!(*document)["systemExtensions"].contains(bundle.get<std::string>())) {
    return vpnError(kConnectionFailed,
                    "The packet-tunnel extension " + bundle.get<std::string>() + " is not installed");
  }
  // A missing provider configuration is passed on as an empty object.
  return launch(*directory, *identifier, protocol.value("providerConfiguration", Json::object()), options);
}

namespace {

// A copy of `fd` at `lowest` or above, closed on exec: clear of the low
// numbers the child's file actions write to, so no action overwrites the
// source of a later one.
std::expected<UniqueFd, PlatformError> movedAbove(int fd, int lowest) {
  // The original descriptor stays open; the copy takes the lowest free number from `lowest` up.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
  if (!copy.valid()) return std::unexpected(posixError(errno, "dup"));
  return copy;
}

}  // namespace

namespace {

// Reads the extension's report: "ok", or "error: " and the reason.
std::optional<PlatformError> awaitReady(int fd) {
  // Collects the report until end of file, within 40 s overall; text is appended only while under
  // 4096 bytes, so at most 4096 + 1023 are kept.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return vpnError(kConnectionFailed, "The packet-tunnel extension did not come up in time");
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which then fails.
    if (polled <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the report.
    if (got <= 0) break;
    if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(got));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are stripped first, so "ok\n" succeeds.
  if (text == "ok") return std::nullopt;
  const std::string prefix = "error: ";
  // "error: no route" becomes the error "no route"; a bare "error: " or any other text gets the
  // generic ended-early message.
  if (text.starts_with(prefix) && text.size() > prefix.size()) {
    return vpnError(kConnectionFailed, text.substr(prefix.size()));
  }
  return vpnError(kConnectionFailed, "The packet-tunnel extension ended before the tunnel was up");
}

}  // namespace

std::optional<PlatformError> ConnectionCore::launch(int directory, const std::string& identifier,
                                                    const Json& providerConfiguration,
                                                    const TunnelProviderSession::Options& options) {
  // All of one tunnel's files share the identifier: tunnel-<id>.sock, .pid and .lock.
  const std::string socketName = Context::tunnelFile(identifier, ".sock");
  const std::string pidName = Context::tunnelFile(identifier, ".pid");
  const std::string where = context_->settings.stateDirectory + "/";

  // The access key travels through a pipe, never on the command line
  // where other users could read it.
  const Json handover = {
      {"identifier", identifier}, {"providerConfiguration", providerConfiguration}, {"options", options}};
  // Invalid UTF-8 in the settings is replaced rather than making dump throw.
  const std::string text = handover.dump(-1, ' ', false, Json::error_handler_t::replace);

  // A tunnel that is already answering is asked whether it runs with exactly this handover.
  if (runningStatus(directory, identifier)) {
    // The question is the op byte followed by the handover JSON; a one-byte reply of 1 means the
    // settings are the same.
    tunnelipc::Bytes question(1 + text.size());
    question[0] = tunnelipc::kOpSameConfiguration;
    std::copy(text.begin(), text.end(), question.begin() + 1);
    auto same = tunnelipc::roundTrip(directory, socketName, question, kControlTimeoutMs);
    if (same && same->size() == 1 && (*same)[0] == 1) return std::nullopt;  // already running as saved
    // Running with settings that are no longer the saved ones: the user
    // expects the new ones to take effect, so the tunnel restarts. The
    // old extension removes its socket before it acknowledges; should it
    // not answer, the new socket replaces its name and it ends on that.
    (void)tunnelipc::roundTrip(directory, socketName, tunnelipc::Bytes{tunnelipc::kOpStop}, kControlTimeoutMs);
  }

  const std::string executable = extensionExecutablePath();
  // Checked before the socket is created, so a missing executable leaves no socket behind.
  if (executable.empty() || ::access(executable.c_str(), X_OK) < 0) {
    return vpnError(kConnectionFailed, "The packet-tunnel extension executable was not found");
  }
  // The tool creates the listening socket itself and hands it down as descriptor 3, so the name
  // exists before the extension runs.
  auto listener = tunnelipc::listenAt(directory, socketName);
  if (!listener) return posixError(listener.error(), "listen on " + where + socketName);
  // Each descriptor meant for the child is first copied to 10 or above, out of the way of the dup2
  // targets 0 to 5.
  auto inheritedListener = movedAbove(listener->get(), 10);
  if (!inheritedListener) return inheritedListener.error();
  auto inheritedDirectory = movedAbove(directory, 10);
  if (!inheritedDirectory) return inheritedDirectory.error();
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) return posixError(errno, "pipe");
  UniqueFd pipeReader(pipeFds[0]);
  UniqueFd configWriter(pipeFds[1]);
  auto configReader = movedAbove(pipeReader.get(), 10);
  if (!configReader) return configReader.error();
  // The low-numbered original is closed at once; only the high copy goes to the child.
  pipeReader = UniqueFd();
  // The extension says on this pipe whether the tunnel came up, so that a
  // failure reaches the user as the answer to start.
  int readyFds[2];
  if (::pipe2(readyFds, O_CLOEXEC) < 0) return posixError(errno, "pipe");
  UniqueFd readyReader(readyFds[0]);
  UniqueFd readyPipeWriter(readyFds[1]);
  auto readyWriter = movedAbove(readyPipeWriter.get(), 10);
  if (!readyWriter) return readyWriter.error();
  readyPipeWriter = UniqueFd();

  // The child gets 0 for the configuration pipe, 1 and 2 for /dev/null, 3 for the listener, 4 for
  // the state directory and 5 for the ready pipe. dup2 clears close-on-exec on those targets, so
  // they survive exec while the close-on-exec sources do not.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, configReader->get(), 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, inheritedListener->get(), 3);
  ::posix_spawn_file_actions_adddup2(&actions, inheritedDirectory->get(), 4);
  ::posix_spawn_file_actions_adddup2(&actions, readyWriter->get(), 5);
  // Nothing else: a descriptor our caller left open without close-on-exec
  // (a front end's pipe) must not live on in the long-lived extension.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 6);
  // The child starts with no signals blocked and every signal at its default action, whatever the
  // tool had set.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  // Its own session: the tunnel outlives the tool and ignores the tool's terminal.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The arguments name the descriptor numbers set up above and the file names within the state
  // directory.
  std::vector<std::string> arguments = {executable, "--listen-fd", "3",     "--state-dir-fd", "4", "--socket-name",
                                        socketName, "--pid-name",  pidName, "--ready-fd",     "5"};
  if (context_->settings.standIn) arguments.push_back("--stand-in");
  std::vector<char*> argv;
  // The strings outlive the spawn, so pointing argv into them is enough.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  *configReader = UniqueFd();
  *readyWriter = UniqueFd();
  // The socket name made by listenAt is removed when no extension was started.
  if (spawned != 0) {
    ::unlinkat(directory, socketName.c_str(), 0);
    return posixError(spawned, "start " + executable);
  }

  // Written before the configuration, which the extension waits for, so
  // the file exists whenever the extension may remove it on exit.
  UniqueFd pidFile(
      ::openat(directory, pidName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  // The pid file is best effort; failing to open or write it does not stop the start.
  if (pidFile.valid()) {
    const std::string line = std::to_string(pid) + "\n";
    (void)!::write(pidFile.get(), line.data(), line.size());
  }
  std::size_t done = 0;
  // Short writes continue where they stopped, since the pipe may take less than the whole text at
  // once.
  while (done < text.size()) {
    const ssize_t written = ::write(configWriter.get(), text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // the extension died; it says so below
    done += static_cast<std::size_t>(written);
  }
  // Closing the write end gives the extension end of file on its standard input, which ends the
  // configuration.
  configWriter = UniqueFd();
  // The tool's copy of the ready pipe's write end was closed after the spawn, so end of file here
  // means the extension closed it or exited.
  return awaitReady(readyReader.get());
}

std::optional<PlatformError> ConnectionCore::send(Bytes message, TunnelProviderSession::ResponseHandler handler) {
  // A setup error refuses every message before any fault is counted.
  if (context_->settings.setupError) return context_->settings.setupError;
  Delivery delivery;
  const auto& fault = context_->faults().sendMessage;
  // The fault is counted only when it does something; an error refuses the send at once, while a
  // delay or withholding changes only the delivery.
  if ((fault.error || fault.delivery.never || fault.delivery.delaySeconds > 0) && context_->faulted(fault)) {
    if (fault.error) return fault.error;
    delivery = fault.delivery;
  }
  const std::string name(message.begin(), message.end());
  // A canned reply for this message text adds its delivery; when it replaces, the handler gets the
  // canned bytes without any tunnel being asked.
  if (auto it = context_->faults().replies.find(name); it != context_->faults().replies.end()) {
    delivery = combined(delivery, it->second.delivery);
    if (it->second.replaces) {
      context_->deliver(delivery, [handler = std::move(handler), reply = it->second.reply] { handler(reply); });
      return std::nullopt;
    }
  }
  const auto identifier = savedIdentifier();
  if (!identifier) return vpnError(kConnectionFailed, "The VPN session is not connected");
  auto directory = context_->stateDirectory();
  if (!directory) return directory.error();
  // No state directory means no tunnel can be connected.
  if (*directory < 0) return vpnError(kConnectionFailed, "The VPN session is not connected");
  auto connection = tunnelipc::connectTo(*directory, Context::tunnelFile(*identifier, ".sock"));
  if (!connection) return vpnError(kConnectionFailed, "The VPN session is not connected");

  // Replies may take their time and several may be outstanding, so each
  // waits on a thread of its own.
  std::thread([context = context_, fd = std::move(*connection), message = std::move(message),
               handler = std::move(handler), delivery]() mutable {
    // The request is the message op byte followed by the message as it came.
    tunnelipc::Bytes request(1 + message.size());
    request[0] = tunnelipc::kOpMessage;
    std::copy(message.begin(), message.end(), request.begin() + 1);
    std::optional<Bytes> reply;
    if (tunnelipc::writeFrame(fd.get(), request, kControlTimeoutMs)) {
      // The reply is awaited with no time limit, so this thread lives until the extension answers
      // or closes.
      auto frame = tunnelipc::readFrame(fd.get(), -1);
      // A first byte of 1 marks a reply, and the rest is its body; any other frame or failure
      // gives the handler no reply.
      if (frame && !frame->empty() && (*frame)[0] == 1) reply = Bytes(frame->begin() + 1, frame->end());
    }
    fd = UniqueFd();
    // The context is captured, so the handler can still be delivered after the session is gone.
    context->deliver(delivery, [handler = std::move(handler), reply = std::move(reply)] { handler(reply); });
  }).detach();
  return std::nullopt;
}

// Handed out only under the plainConnection fault; because it is not a TunnelProviderSession, the
// tool's session casts fail on it.
class PlainConnection final : public VpnConnection {
 public:
  explicit PlainConnection(ConnectionCore core) : core_(std::move(core)) {}
  VpnStatus status() override { return core_.status(); }
  void stopVPNTunnel() override { core_.stop(); }

 private:
  ConnectionCore core_;
};

class Session final : public TunnelProviderSession {
 public:
  explicit Session(ConnectionCore core) : core_(std::move(core)) {}
  VpnStatus status() override { return core_.status(); }
  void stopVPNTunnel() override { core_.stop(); }
  std::optional<PlatformError> startTunnel(const Options& options) override { return core_.start(options); }
  std::optional<PlatformError> sendProviderMessage(Bytes message, ResponseHandler responseHandler) override {
    return core_.send(std::move(message), std::move(responseHandler));
  }

 private:
  ConnectionCore core_;
};

// ---------------------------------------------------------------------------
// Configurations.

class Manager final : public TunnelProviderManager, public std::enable_shared_from_this<Manager> {
 public:
  // A new manager has no identifier until its first successful save.
  explicit Manager(std::shared_ptr<Context> context)
      : context_(std::move(context)), identity_(std::make_shared<Identity>()) {}

  static std::shared_ptr<Manager> fromEntry(std::shared_ptr<Context> context, const Json& entry) {
    auto manager = std::make_shared<Manager>(std::move(context));
    // A non-string identifier leaves the manager unsaved.
    if (auto id = entry.value("identifier", Json()); id.is_string()) manager->identity_->set(id.get<std::string>());
    manager->apply(entry);
    return manager;
  }

  void saveToPreferences(Completion completion) override {
    // The decision lock is looked up on the calling thread when the save is asked for, so only a
    // save called from inside a loadAll completion joins it.
    run(context_->faults().save, std::move(completion), [lock = context_->joinDecision()](Manager& self) mutable {
      auto result = self.saveNow(lock.get());
      lock.reset();  // the decision is written; others may go on
      return result;
    });
  }

  void loadFromPreferences(Completion completion) override {
    run(context_->faults().load, std::move(completion), [](Manager& self) { return self.loadNow(); });
  }

  // One connection per manager, made on first use and kept; its kind is fixed by the faults at
  // that moment, and it shares the manager's identity.
  std::shared_ptr<VpnConnection> connection() override {
    std::lock_guard lock(connectionMutex_);
    if (!connection_) {
      ConnectionCore core(context_, identity_);
      if (context_->faults().plainConnection) {
        connection_ = std::make_shared<PlainConnection>(std::move(core));
      } else {
        connection_ = std::make_shared<Session>(std::move(core));
      }
    }
    return connection_;
  }

 private:
  void run(const OperationFault& fault, Completion completion,
           std::function<std::optional<PlatformError>(Manager&)> operation) {
    // The queued work holds the manager, which keeps it alive until the operation has run.
    auto self = shared_from_this();
    context_->background.async(
        [self, &fault, completion = std::move(completion), operation = std::move(operation)]() mutable {
          std::optional<PlatformError> result;
          Delivery delivery;
          if (self->context_->settings.setupError) {
            result = self->context_->settings.setupError;
          } else if (self->context_->faulted(fault)) {
            delivery = fault.delivery;
            // A faulted call without an error still performs the operation; only its delivery
            // changes.
            result = fault.error ? fault.error : operation(*self);
          } else {
            result = operation(*self);
          }
          // Delivered inline on the background thread unless the fault delays or withholds it.
          self->context_->deliver(delivery, [completion, result] { completion(result); });
        });
  }

  // Reads the stored form of a configuration into the properties.
  void apply(const Json& entry) {
    const Json description = entry.value("localizedDescription", Json());
    // A non-string description reads as none.
    localizedDescription = description.is_string() ? std::optional(description.get<std::string>()) : std::nullopt;
    enabled = entry.value("enabled", Json()) == true;
    onDemandEnabled = entry.value("onDemandEnabled", Json()) == true;
    onDemandRules.clear();
    if (auto rules = entry.value("onDemandRules", Json()); rules.is_array()) {
      // Each rule is kept as its JSON text.
      for (const auto& rule : rules) onDemandRules.push_back(OnDemandRule{rule.dump()});
    }
    protocolConfiguration.reset();
    const Json protocol = entry.value("protocol", Json());
    if (!protocol.is_object()) return;
    std::shared_ptr<ProtocolConfiguration> made;
    if (protocol.value("type", Json()) == "tunnelProvider") {
      auto tunnel = std::make_shared<TunnelProviderProtocol>();
      if (auto bundle = protocol.value("providerBundleIdentifier", Json()); bundle.is_string()) {
        tunnel->providerBundleIdentifier = bundle.get<std::string>();
      }
      if (auto values = protocol.value("providerConfiguration", Json()); values.is_object()) {
        for (const auto& [key, value] : values.items()) {
          // Non-string values are kept as their JSON text: 5 becomes "5", and a later save writes
          // it back as the string "5".
          tunnel->providerConfiguration[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
      }
      made = tunnel;
    } else {
      // Other protocol types become a plain configuration that keeps only the server address.
      made = std::make_shared<ProtocolConfiguration>();
    }
    if (auto server = protocol.value("serverAddress", Json()); server.is_string()) {
      made->serverAddress = server.get<std::string>();
    }
    protocolConfiguration = std::move(made);
  }

  // Writes the properties into the stored form, keeping what this object
  // does not model (another kind of protocol's own settings).
  void store(Json& entry) const {
    // An absent description removes the stored one instead of writing null.
    if (localizedDescription) {
      entry["localizedDescription"] = *localizedDescription;
    } else {
      entry.erase("localizedDescription");
    }
    entry["enabled"] = enabled;
    entry["onDemandEnabled"] = onDemandEnabled;
    Json rules = Json::array();
    for (const auto& rule : onDemandRules) {
      Json parsed = Json::parse(rule.serialized, nullptr, /*allow_exceptions=*/false);
      // Rule text that does not parse is stored as a JSON string.
      rules.push_back(parsed.is_discarded() ? Json(rule.serialized) : parsed);
    }
    entry["onDemandRules"] = rules;
    if (!protocolConfiguration) {
      entry.erase("protocol");
      return;
    }
    if (auto tunnel = std::dynamic_pointer_cast<TunnelProviderProtocol>(protocolConfiguration)) {
      // A tunnel-provider protocol is rewritten whole from the object.
      Json protocol = {{"type", "tunnelProvider"}, {"providerConfiguration", tunnel->providerConfiguration}};
      if (tunnel->providerBundleIdentifier) protocol["providerBundleIdentifier"] = *tunnel->providerBundleIdentifier;
      if (tunnel->serverAddress) protocol["serverAddress"] = *tunnel->serverAddress;
      entry["protocol"] = std::move(protocol);
      return;
    }
    // Other kinds keep their stored protocol object and update only its server address; a missing
    // or non-object one starts as {"type":"other"}.
    if (!entry.contains("protocol") || !entry["protocol"].is_object()) entry["protocol"] = {{"type", "other"}};
    if (protocolConfiguration->serverAddress) {
      entry["protocol"]["serverAddress"] = *protocolConfiguration->serverAddress;
    } else {
      entry["protocol"].erase("serverAddress");
    }
  }

  std::optional<PlatformError> saveNow(const StoreLock* held) {
    // Validation happens before an identifier is made, so an invalid save leaves no trace.
    if (!protocolConfiguration) {
      return vpnError(kConfigurationInvalid, "The VPN configuration has no protocol configuration");
    }
    auto tunnel = std::dynamic_pointer_cast<TunnelProviderProtocol>(protocolConfiguration);
    if (tunnel && (!tunnel->providerBundleIdentifier || tunnel->providerBundleIdentifier->empty())) {
      return vpnError(kConfigurationInvalid, "The VPN configuration names no provider bundle identifier");
    }
    auto identifier = identity_->get();
    const bool isNew = !identifier;
    // A new identifier is adopted only after the write succeeds, so a failed first save leaves the
    // manager unsaved.
    if (isNew) {
      auto made = newIdentifier();
      if (!made) return made.error();
      identifier = *made;
    }
    // `held` is the decision's store lock when one was joined, and null otherwise.
    auto saved = context_->store.update(
        [&](Json& document) -> std::optional<PlatformError> {
          Json& list = document["configurations"];
          for (auto& entry : list) {
            // An existing entry is updated in place, keeping fields this object does not model.
            if (entry.is_object() && entry.value("identifier", Json()) == *identifier) {
              store(entry);
              return std::nullopt;
            }
          }
          // A saved manager whose entry has gone is not re-added; it must be loaded again.
          if (!isNew) {
            return vpnError(kConfigurationStale, "The VPN configuration was removed from the store; load it again");
          }
          Json entry = {{"identifier", *identifier}};
          store(entry);
          list.push_back(std::move(entry));
          return std::nullopt;
        },
        held);
    if (saved) return saved;
    if (isNew) identity_->set(*identifier);
    return std::nullopt;
  }

  std::optional<PlatformError> loadNow() {
    const auto identifier = identity_->get();
    // An unsaved manager has nothing to load.
    if (!identifier) return vpnError(kConfigurationInvalid, "The VPN configuration has not been saved");
    auto document = context_->store.read();
    if (!document) return document.error();
    for (const auto& entry : (*document)["configurations"]) {
      if (entry.is_object() && entry.value("identifier", Json()) == *identifier) {
        apply(entry);
        return std::nullopt;
      }
    }
    return vpnError(kConfigurationInvalid, "The VPN configuration is not in the store");
  }

  std::shared_ptr<Context> context_;
  std::shared_ptr<Identity> identity_;
  std::mutex connectionMutex_;
  std::shared_ptr<VpnConnection> connection_;
};

// ---------------------------------------------------------------------------
// System extensions.

class Request final : public SystemExtensionRequest {
 public:
  // The queue is held by reference and must outlive the request; activate delivers every delegate
  // call there.
  Request(std::string identifier, DispatchQueue& queue) : identifier_(std::move(identifier)), queue_(queue) {}

  const std::string& identifier() const override { return identifier_; }
  // Weak, so the request does not keep its delegate alive.
  void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<SystemExtensionRequestDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    // Null once the delegate is gone, in which case activate's delegate calls are dropped.
    return delegate_.lock();
  }
  DispatchQueue& queue() const { return queue_; }

 private:
  const std::string identifier_;
  DispatchQueue& queue_;
  mutable std::mutex mutex_;
  std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

ExtensionProperties propertiesFrom(const std::string& identifier, const Json& record) {
  // Versions missing from the stored record read as empty strings.
  ExtensionProperties properties{identifier, "", ""};
  if (record.is_object()) {
    if (auto v = record.value("bundleVersion", Json()); v.is_string()) properties.bundleVersion = v.get<std::string>();
    if (auto v = record.value("bundleShortVersion", Json()); v.is_string()) {
      properties.bundleShortVersion = v.get<std::string>();
    }
  }
  return properties;
}

void activate(const std::shared_ptr<Context>& context, const std::shared_ptr<Request>& request) {
  // Decides in this order: setup error, injected fault, unknown bundle or missing executable,
  // required approval, store read, then the replacement question and the record of the new
  // versions.
  const auto& fault = context->faults().activation;
  Delivery delivery;
  std::optional<PlatformError> failure = context->settings.setupError;
  if (!failure && context->faulted(fault)) {
    delivery = fault.delivery;
    failure = fault.error;
  }
  // Every delegate call goes to the request's queue with the fault's delay or withholding.
  auto call = [&](std::function<void(SystemExtensionRequestDelegate&)> work) {
    Context::deliverOn(request->queue(), delivery, [request, work = std::move(work)] {
      if (auto delegate = request->delegate()) work(*delegate);
    });
  };
  // Only the bundled identifier can be activated, and only while the executable beside the tool is
  // runnable.
  if (!failure &&
      (request->identifier() != kBundledExtensionId || ::access(extensionExecutablePath().c_str(), X_OK) < 0)) {
    failure = PlatformError{kExtensionErrorDomain, kExtensionNotFound,
                            "No system extension named " + request->identifier() + " was found"};
  }
  if (failure) {
    call([request, error = *failure](SystemExtensionRequestDelegate& d) { d.didFailWithError(*request, error); });
    return;
  }
  if (context->settings.requireApproval) {
    call([request](SystemExtensionRequestDelegate& d) { d.requestNeedsUserApproval(*request); });
    return;
  }
  auto document = context->store.read();
  if (!document) {
    call([request, error = document.error()](SystemExtensionRequestDelegate& d) {
      d.didFailWithError(*request, error);
    });
    return;
  }
  std::optional<ExtensionProperties> existing;
  if (auto it = (*document)["systemExtensions"].find(request->identifier());
      it != (*document)["systemExtensions"].end()) {
    existing = propertiesFrom(request->identifier(), *it);
  }
  // The replacement question and the store update run on the request's queue.
  call([context, request, existing](SystemExtensionRequestDelegate& d) {
    if (existing &&
        d.actionForReplacingExtension(*request, *existing, kBundledExtension) != ReplacementAction::replace) {
      d.didFailWithError(*request, PlatformError{kExtensionErrorDomain, kRequestCanceled, "The request was canceled"});
      return;
    }
    auto recorded = context->store.update([&](Json& doc) -> std::optional<PlatformError> {
      // The record is overwritten with the bundled versions either way.
      doc["systemExtensions"][request->identifier()] = {{"bundleVersion", kBundledExtension.bundleVersion},
                                                        {"bundleShortVersion", kBundledExtension.bundleShortVersion}};
      return std::nullopt;
    });
    if (recorded) {
      d.didFailWithError(*request, *recorded);
      return;
    }
    // The reported result comes from the fault settings.
    d.didFinishWithResult(*request, context->faults().activationResult);
  });
}

// ---------------------------------------------------------------------------

class LinuxApplication final : public Application {
 public:
  // The main queue uses the same time scale as the background queue.
  explicit LinuxApplication(double timeScale) : main_(timeScale) {}

  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  void finishLaunching() override { launched_ = true; }
  // Drains the main queue on the calling thread and never returns.
  void run() override { main_.runForever(); }
  DispatchQueue& mainQueue() override { return main_; }
  std::shared_ptr<Timer> makeRepeatingTimer(double intervalSeconds, std::function<void()> tick) override {
    return std::make_shared<RepeatingTimer>(intervalSeconds, std::move(tick));
  }
  void addTimerToMainRunLoop(std::shared_ptr<Timer> timer) override {
    // Only timers made by makeRepeatingTimer are scheduled; any other kind is ignored.
    if (auto repeating = std::dynamic_pointer_cast<RepeatingTimer>(timer)) main_.addTimer(std::move(repeating));
  }

 private:
  EventQueue main_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  bool launched_ = false;
};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(Settings settings) : context_(std::make_shared<Context>(std::move(settings))) {
    // The context lives as long as the process, since its thread does.
    std::thread([context = context_] { context->background.runForever(); }).detach();
  }

  Application& sharedApplication() override {
    // The application is created once, on first request, even under concurrent calls.
    std::call_once(appOnce_, [this] { app_ = std::make_unique<LinuxApplication>(context_->faults().timeScale); });
    return *app_;
  }

  void loadAllFromPreferences(
      std::function<void(Managers managers, std::optional<PlatformError> error)> completion) override {
    // Runs on the background thread: take the store lock, read every entry, then deliver.
    context_->background.async([context = context_, completion = std::move(completion)] {
      const auto& fault = context->faults().loadAll;
      Delivery delivery;
      std::optional<PlatformError> failure = context->settings.setupError;
      if (!failure && context->faulted(fault)) {
        delivery = fault.delivery;
        failure = fault.error;
      }
      Managers managers;
      std::shared_ptr<StoreLock> lock;
      if (!failure) {
        // The store lock is taken before the read and kept through the completion, so decisions
        // rest on what was read.
        auto locked = context->store.lock();
        if (locked) {
          lock = std::make_shared<StoreLock>(std::move(*locked));
        } else {
          failure = locked.error();
        }
      }
      if (!failure) {
        auto document = context->store.read();
        if (document) {
          for (const auto& entry : (*document)["configurations"]) {
            // Non-object entries are skipped.
            if (entry.is_object()) managers.push_back(Manager::fromEntry(context, entry));
          }
        } else {
          failure = document.error();
        }
      }
      // On failure the lock is released before delivery; a delayed success keeps the store locked
      // through the delay.
      if (failure) lock.reset();
      context->deliver(
          delivery, [context, completion, managers = std::move(managers), failure, lock = std::move(lock)]() mutable {
            if (failure) {
              completion({}, failure);
              return;
            }
            // Runs on the background thread whether or not the delivery is delayed, so the
            // decision belongs to that thread while the completion runs.
            context->openDecision(std::move(lock));
            completion(std::move(managers), std::nullopt);
            // Drops the context's reference; a save started in the completion keeps the store
            // locked until it has written.
            context->closeDecision();
          });
    });
  }

  std::shared_ptr<TunnelProviderManager> makeTunnelProviderManager() override {
    // Unsaved until its first save.
    return std::make_shared<Manager>(context_);
  }

  std::shared_ptr<SystemExtensionRequest> activationRequestForExtension(const std::string& identifier,
                                                                        DispatchQueue& queue) override {
    return std::make_shared<Request>(identifier, queue);
  }

  void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override {
    auto ours = std::dynamic_pointer_cast<Request>(request);
    // A request of another platform is ignored and never answered.
    if (!ours) return;
    // Activation runs on the background thread; its delegate calls then go to the request's queue.
    context_->background.async([context = context_, ours] { activate(context, ours); });
  }

 private:
  std::shared_ptr<Context> context_;
  std::once_flag appOnce_;
  std::unique_ptr<LinuxApplication> app_;
};

}  // namespace
}  // namespace linux_impl

std::unique_ptr<Platform> makeLinuxPlatform() {
  // Settings, including faults and the state directory, come from the environment.
  return std::make_unique<linux_impl::LinuxPlatform>(linux_impl::settingsFromEnvironment());
}

}  // namespace halvik::platform
